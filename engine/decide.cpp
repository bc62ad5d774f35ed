// Study-wide decisions: lfdr sorted ascending (stable), running means in plain sequential
// sums, q-values as their suffix minimum with one q-value per tie group, reject = q-value <= q.
#include "model.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace qfit {
using qcommon::available_cpus;
using qcommon::run_workers;


namespace {

struct Rec {
    std::uint64_t key; // the bits of the lfdr (a non-negative double orders as its bits do)
    std::uint64_t index;
};

// (a type of its own, so that the sorts inline it; the order is total, so that every sort gives
// the one result)
struct Before {
    bool operator()(const Rec &a, const Rec &b) const { return a.key < b.key || (a.key == b.key && a.index < b.index); }
};
constexpr Before before{};

double as_double(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
std::uint64_t as_bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// Arrays left uninitialised: their first writes come from the workers, in parallel.
template <class T> using Buffer = std::unique_ptr<T[]>;

// The steps in buckets of increasing lfdr, each bucket sorted by (lfdr, index). That is a total
// order, so the result is the one stable order of the lfdr whatever the number of workers, and
// equal lfdr values always share a bucket. A sample sort: splitters from an evenly spaced
// sample; every worker counts and then scatters its contiguous chunk into the buckets; the
// buckets, small enough for the cache, are sorted on their own.
struct Buckets {
    Buffer<Rec> rec;
    std::vector<std::size_t> start; // B + 1 offsets
};

void bucket_sort(Buffer<Rec> &a, std::size_t n, std::size_t k, Buckets &out,
                 const std::function<void(std::size_t)> &after_bucket) {
    const std::size_t B = k == 1 ? 1 : 256; // few enough for the scatter to stream into
    out.start.assign(B + 1, 0);
    out.start[B] = n;
    if (B == 1) {
        std::sort(a.get(), a.get() + n, before);
        out.rec.swap(a);
        after_bucket(0);
        return;
    }
    const std::size_t m = std::min(n, B * 16);
    std::vector<std::uint64_t> sample(m);
    for (std::size_t i = 0; i < m; ++i)
        sample[i] = a[i * (n / m)].key;
    std::sort(sample.begin(), sample.end());
    std::vector<std::uint64_t> split(B - 1);
    for (std::size_t j = 0; j + 1 < B; ++j)
        split[j] = sample[(j + 1) * m / B];
    // the bucket of a key: how many splitters lie below it (a branch-free binary search)
    const std::uint64_t *sp = split.data();
    auto bucket = [sp, B](std::uint64_t key) {
        std::size_t lo = 0, len = B - 1;
        while (len > 0) {
            const std::size_t half = len / 2;
            const bool right = sp[lo + half] < key;
            lo = right ? lo + half + 1 : lo;
            len = right ? len - half - 1 : half;
        }
        return lo;
    };
    std::vector<std::size_t> count(k * B, 0);
    auto chunk = [&](std::size_t w, std::size_t &lo, std::size_t &hi) {
        lo = n * w / k;
        hi = n * (w + 1) / k;
    };
    Buffer<std::uint16_t> which(new std::uint16_t[n]); // every step's bucket, found once
    run_workers(int(k), [&](int w) {
        std::size_t lo, hi;
        chunk(std::size_t(w), lo, hi);
        std::size_t *c = count.data() + std::size_t(w) * B;
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t b = bucket(a[i].key);
            which[i] = std::uint16_t(b);
            ++c[b];
        }
    });
    std::size_t pos = 0;
    for (std::size_t b = 0; b < B; ++b) {
        out.start[b] = pos;
        for (std::size_t w = 0; w < k; ++w) {
            std::size_t &c = count[w * B + b];
            const std::size_t cnt = c;
            c = pos;
            pos += cnt;
        }
    }
    out.rec.reset(new Rec[n]);
    Rec *dst = out.rec.get();
    run_workers(int(k), [&](int w) {
        std::size_t lo, hi;
        chunk(std::size_t(w), lo, hi);
        std::size_t *c = count.data() + std::size_t(w) * B;
        for (std::size_t i = lo; i < hi; ++i)
            dst[c[which[i]]++] = a[i];
    });
    // Workers 1 .. k-1 sort the buckets in order; worker 0 follows them, handing each sorted
    // bucket in turn to after_bucket (the running sums, which must go in order). The last
    // worker first frees the records and buckets read above, beside the others' sorting.
    std::unique_ptr<std::atomic<bool>[]> sorted(new std::atomic<bool>[B]);
    for (std::size_t b = 0; b < B; ++b)
        sorted[b].store(false, std::memory_order_relaxed);
    std::atomic<std::size_t> next(0);
    run_workers(int(k), [&](int w) {
        if (w == 0) {
            for (std::size_t b = 0; b < B; ++b) {
                while (!sorted[b].load(std::memory_order_acquire)) {
                    // sort a bucket ourselves rather than wait
                    const std::size_t c = next.fetch_add(1);
                    if (c < B) {
                        std::sort(dst + out.start[c], dst + out.start[c + 1], before);
                        sorted[c].store(true, std::memory_order_release);
                    }
                }
                after_bucket(b);
            }
            return;
        }
        if (std::size_t(w) + 1 == k) {
            a.reset();
            which.reset();
        }
        for (std::size_t c; (c = next.fetch_add(1)) < B;) {
            std::sort(dst + out.start[c], dst + out.start[c + 1], before);
            sorted[c].store(true, std::memory_order_release);
        }
    });
}

} // namespace

void decide(const double *lfdr, std::int64_t n, double q, double *qvalue, std::uint8_t *reject, int workers) {
    const std::size_t N = std::size_t(n);
    const std::size_t k = std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(workers), N >> 16));
    Buffer<Rec> r(new Rec[N]);
    run_workers(int(k), [&](int w) {
        for (std::size_t i = N * std::size_t(w) / k, hi = N * std::size_t(w + 1) / k; i < hi; ++i) {
            r[i].key = as_bits(lfdr[i] + 0.0); // -0 sorts (and adds) as +0
            r[i].index = i;
        }
    });
    // Running means in sorted order, in plain sequential sums (the keys hold the values); each
    // key is replaced by its mean, and the top bit of the index marks "tied with the next".
    // Every bucket's smallest mean is kept for the suffix minima below.
    constexpr std::uint64_t kTied = std::uint64_t(1) << 63;
    Buckets bk;
    std::vector<double> low;
    double sum = 0;
    std::size_t i = 0;
    bucket_sort(r, N, k, bk, [&](std::size_t b) {
        Rec *x = bk.rec.get();
        const std::size_t end = bk.start[b + 1];
        double least = 0;
        for (; i < end; ++i) {
            const std::uint64_t key = x[i].key;
            sum += as_double(key);
            const double mean = sum / double(i + 1);
            least = i == bk.start[b] || mean < least ? mean : least;
            x[i].key = as_bits(mean);
            if (i + 1 < end && x[i + 1].key == key) // equal values never straddle buckets
                x[i].index |= kTied;
        }
        low.push_back(least);
    });
    // From the top: the suffix minimum (carried into each bucket from the ones above it), and
    // for a tie group the value at its end; then the q-values and decisions in input order.
    const std::size_t B = bk.start.size() - 1;
    std::vector<char> above_has(B);
    std::vector<double> above_min(B);
    bool has = false;
    double least = 0;
    for (std::size_t b = B; b-- > 0;) {
        above_has[b] = has;
        above_min[b] = least;
        if (bk.start[b] != bk.start[b + 1]) {
            least = !has || low[b] < least ? low[b] : least;
            has = true;
        }
    }
    std::atomic<std::size_t> next(0);
    run_workers(int(k), [&](int) {
        Rec *x = bk.rec.get();
        for (std::size_t b; (b = next.fetch_add(1)) < B;) {
            bool have = above_has[b] != 0;
            double suffix = above_min[b], group = 0;
            for (std::size_t j = bk.start[b + 1]; j-- > bk.start[b];) {
                const double mean = as_double(x[j].key);
                suffix = !have || mean < suffix ? mean : suffix;
                have = true;
                if (!(x[j].index & kTied))
                    group = suffix;
                const std::size_t at = std::size_t(x[j].index & ~kTied);
                if (qvalue)
                    qvalue[at] = group;
                if (reject)
                    reject[at] = group <= q ? 1 : 0;
            }
        }
    });
}

} // namespace qfit
