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

namespace {

struct Rec {
    std::uint64_t key; // the bits of the lfdr (a non-negative double orders as its bits do)
    std::uint64_t index;
};

bool before(const Rec &a, const Rec &b) { return a.key < b.key || (a.key == b.key && a.index < b.index); }

// Sorts by (lfdr, index): a total order, so any correct sort gives the one stable order of the
// lfdr, whatever the number of workers. A sample sort: splitters from an evenly spaced sample,
// every worker counts and then scatters its contiguous chunk into the buckets, and the buckets
// (each small enough for the cache) are sorted on their own, in parallel.
// Arrays left uninitialised: their first writes come from the workers, in parallel.
template <class T> using Buffer = std::unique_ptr<T[]>;

std::size_t sort_workers(std::size_t n, int workers) {
    return std::max<std::size_t>(1, std::min<std::size_t>(std::size_t(workers), n >> 16));
}

void parallel_sort(Buffer<Rec> &a, std::size_t n, int workers) {
    const std::size_t k = sort_workers(n, workers);
    if (k == 1) {
        std::sort(a.get(), a.get() + n, before);
        return;
    }
    const std::size_t B = 1024; // buckets
    const std::size_t m = std::min(n, B * 16);
    std::vector<std::uint64_t> sample(m);
    for (std::size_t i = 0; i < m; ++i)
        sample[i] = a[i * (n / m)].key;
    std::sort(sample.begin(), sample.end());
    std::vector<std::uint64_t> split(B - 1);
    for (std::size_t j = 0; j + 1 < B; ++j)
        split[j] = sample[(j + 1) * m / B];
    // the bucket of a key: how many splitters lie below it (a branch-free binary search)
    auto bucket = [&](std::uint64_t key) {
        std::size_t lo = 0, len = B - 1;
        while (len > 0) {
            const std::size_t half = len / 2;
            const bool right = split[lo + half] < key;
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
    run_workers(int(k), [&](int w) {
        std::size_t lo, hi;
        chunk(std::size_t(w), lo, hi);
        std::size_t *c = count.data() + std::size_t(w) * B;
        for (std::size_t i = lo; i < hi; ++i)
            ++c[bucket(a[i].key)];
    });
    std::vector<std::size_t> start(B + 1, 0);
    std::size_t pos = 0;
    for (std::size_t b = 0; b < B; ++b) {
        start[b] = pos;
        for (std::size_t w = 0; w < k; ++w) {
            std::size_t &c = count[w * B + b];
            const std::size_t cnt = c;
            c = pos;
            pos += cnt;
        }
    }
    start[B] = n;
    Buffer<Rec> out(new Rec[n]);
    run_workers(int(k), [&](int w) {
        std::size_t lo, hi;
        chunk(std::size_t(w), lo, hi);
        std::size_t *c = count.data() + std::size_t(w) * B;
        for (std::size_t i = lo; i < hi; ++i)
            out[c[bucket(a[i].key)]++] = a[i];
    });
    a.reset();
    std::atomic<std::size_t> next(0);
    run_workers(int(k), [&](int) {
        for (std::size_t b; (b = next.fetch_add(1)) < B;)
            std::sort(out.get() + start[b], out.get() + start[b + 1], before);
    });
    a.swap(out);
}

} // namespace

void decide(const double *lfdr, std::int64_t n, double q, double *qvalue, std::uint8_t *reject, int workers) {
    const std::size_t N = std::size_t(n);
    const std::size_t k = sort_workers(N, workers);
    auto chunks = [&](const std::function<void(std::size_t, std::size_t)> &f) {
        run_workers(int(k), [&](int w) { f(N * std::size_t(w) / k, N * std::size_t(w + 1) / k); });
    };
    Buffer<Rec> r(new Rec[N]);
    chunks([&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const double v = lfdr[i] + 0.0; // -0 sorts (and adds) as +0
            std::memcpy(&r[i].key, &v, 8);
            r[i].index = i;
        }
    });
    parallel_sort(r, N, workers);
    // Running means in sorted order, in plain sequential sums (the keys hold the values); each
    // key is replaced by its mean, and the top bit of the index marks "tied with the next".
    constexpr std::uint64_t kTied = std::uint64_t(1) << 63;
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t key = r[i].key;
        double v;
        std::memcpy(&v, &key, 8);
        sum += v;
        const double mean = sum / double(i + 1);
        std::memcpy(&r[i].key, &mean, 8);
        if (i + 1 < N && r[i + 1].key == key)
            r[i].index |= kTied;
    }
    // From the top: the suffix minimum, and for a tie group the value at its end.
    double suffix = 0, group = 0;
    for (std::size_t i = N; i-- > 0;) {
        double mean;
        std::memcpy(&mean, &r[i].key, 8);
        suffix = (i + 1 == N || mean < suffix) ? mean : suffix;
        if (!(r[i].index & kTied))
            group = suffix;
        std::memcpy(&r[i].key, &group, 8);
    }
    chunks([&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t at = std::size_t(r[i].index & ~kTied);
            double g;
            std::memcpy(&g, &r[i].key, 8);
            if (qvalue)
                qvalue[at] = g;
            if (reject)
                reject[at] = g <= q ? 1 : 0;
        }
    });
}

} // namespace qfit
