// The study's layout: the steps grouped by series in code order, within a series in position
// order (ties in input order); and the parallel scans that the layout and the checks share.
#ifndef QUORVEL_ENGINE_STUDY_H
#define QUORVEL_ENGINE_STUDY_H

#include "quorvel_fit.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qfit {

struct Study {
    const double *z = nullptr;
    std::int64_t n = 0;
    std::int32_t S = 0;
    std::vector<std::int64_t> begin;        // S + 1 offsets into order
    std::unique_ptr<std::int64_t[]> order; // input index of every step, series by series
    // per series: the input index of its first step when its steps are rows of the input one
    // after the other (index(s) = from, from + 1, ...), so that its z-values can be read in place;
    // else -1
    std::vector<std::int64_t> straight;
    std::int64_t steps(std::int32_t s) const { return begin[std::size_t(s) + 1] - begin[std::size_t(s)]; }
    const std::int64_t *index(std::int32_t s) const { return order.get() + begin[std::size_t(s)]; }
    // Series s's z-values in step order.
    void gather(std::int32_t s, std::vector<double> &out) const {
        const std::int64_t m = steps(s), *ix = index(s);
        out.resize(std::size_t(m));
        for (std::int64_t t = 0; t < m; ++t)
            out[std::size_t(t)] = z[ix[t]];
    }
    void gather(std::int32_t s, double *out) const {
        const std::int64_t m = steps(s), *ix = index(s);
        for (std::int64_t t = 0; t < m; ++t)
            out[t] = z[ix[t]];
    }
};

// Checks the series codes (0 .. S-1, every one used) and the series' lengths (at most 2^31 - 1),
// and lays the study out on k threads. z and position must have been checked.
// The positions of the steps: doubles, 64-bit integers, or neither (input order).
struct Positions {
    const double *real = nullptr;
    const std::int64_t *whole = nullptr;
};

int build_study(const double *z, std::int64_t n, const std::int32_t *series, Positions position, int k,
                Study &st, quorvel_error *err);

// Runs f(lo, hi, worker) over contiguous chunks of 0 .. n-1 at once: chunk_count(k, n) of them,
// at most k, and one per 65536 steps.
inline int chunk_count(int k, std::int64_t n) {
    return int(std::max<std::int64_t>(1, std::min<std::int64_t>(k, n >> 16)));
}
void chunks(int k, std::int64_t n, const std::function<void(std::int64_t, std::int64_t, int)> &f);
// Runs f(0) .. f(count-1) on at most k workers at once, each task once.
void tasks(int k, std::int64_t count, const std::function<void(std::int64_t)> &f);
// The first index in 0 .. n-1 at which bad(i) holds, or -1; the chunks search at once.
std::int64_t first_bad(int k, std::int64_t n, const std::function<bool(std::int64_t)> &bad);
// The gaps of data spaced by position: given, finite and >= 0 (each series' first is not read);
// the first bad one named, found on k workers.
int check_gaps(const double *gap, std::int64_t n, int k, quorvel_error *err);

} // namespace qfit

#endif
