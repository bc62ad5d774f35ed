// Study-wide decisions: lfdr sorted ascending (stable), running means in plain sequential
// sums, q-values as their suffix minimum with one q-value per tie group, reject = q-value <= q.
#include "model.h"

#include <cstring>
#include <vector>

namespace qfit {

namespace {

struct Rec {
    std::uint64_t key; // the bits of a non-negative double order as the doubles do
    std::uint64_t index;
};

// Stable LSD radix sort on the keys, one byte per pass; passes in which every key has the same
// byte are skipped (lfdr values in [0, 1] share their top bits). Written here because the
// standard library has no stable sort that runs in linear time on 10^7 keys.
void radix_sort(std::vector<Rec> &a) {
    std::vector<Rec> b(a.size());
    const std::size_t n = a.size();
    for (int pass = 0; pass < 8; ++pass) {
        const int sh = 8 * pass;
        std::size_t count[256];
        std::memset(count, 0, sizeof count);
        for (std::size_t i = 0; i < n; ++i)
            ++count[(a[i].key >> sh) & 0xff];
        bool trivial = false;
        for (std::size_t c : count)
            if (c == n)
                trivial = true;
        if (trivial)
            continue;
        std::size_t pos = 0;
        for (std::size_t &c : count) {
            const std::size_t k = c;
            c = pos;
            pos += k;
        }
        for (std::size_t i = 0; i < n; ++i)
            b[count[(a[i].key >> sh) & 0xff]++] = a[i];
        a.swap(b);
    }
}

} // namespace

void decide(const double *lfdr, std::int64_t n, double q, double *qvalue, std::uint8_t *reject) {
    const std::size_t N = std::size_t(n);
    std::vector<Rec> r(N);
    for (std::size_t i = 0; i < N; ++i) {
        const double v = lfdr[i] + 0.0; // -0 sorts with +0
        std::memcpy(&r[i].key, &v, 8);
        r[i].index = i;
    }
    radix_sort(r);
    std::vector<double> own;
    if (!qvalue) {
        own.resize(N);
        qvalue = own.data();
    }
    // Running means, parked in qvalue until the backward pass replaces them.
    double sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
        sum += lfdr[r[i].index];
        qvalue[r[i].index] = sum / double(i + 1);
    }
    // From the top: the suffix minimum, and for a tie group the value at its end.
    double suffix = 0, group = 0;
    for (std::size_t i = N; i-- > 0;) {
        const double mean = qvalue[r[i].index];
        suffix = (i + 1 == N || mean < suffix) ? mean : suffix;
        if (i + 1 == N || r[i].key != r[i + 1].key)
            group = suffix;
        qvalue[r[i].index] = group;
    }
    if (reject)
        for (std::size_t i = 0; i < N; ++i)
            reject[i] = qvalue[i] <= q ? 1 : 0;
}

} // namespace qfit
