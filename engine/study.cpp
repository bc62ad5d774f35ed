// The study's layout by series and position: counts per chunk and series, a scatter that
// keeps input order within a series, then a stable sort by position of each series that is
// not yet in order. The series codes and lengths are checked on the way.
#include "study.h"
#include "model.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>

namespace qfit {
using qcommon::run_workers;

// Neighbouring chunks share a bound, so together they cover 0 .. n-1 once: n = 200000 and k = 8
// give w = 3 and bounds 0, 66666, 133333, 200000. The split depends on k and n alone, which
// build_study's two passes rely on.
void chunks(int k, std::int64_t n, const std::function<void(std::int64_t, std::int64_t, int)> &f) {
    const int w = chunk_count(k, n);
    run_workers(w, [&](int i) { f(n * i / w, n * (i + 1) / w, i); });
}

// Workers draw indices from one shared counter, so uneven tasks balance out and no index is run
// twice. A count of 0 still starts one worker, which finds nothing to do.
void tasks(int k, std::int64_t count, const std::function<void(std::int64_t)> &f) {
    std::atomic<std::int64_t> next(0);
    run_workers(int(std::max<std::int64_t>(1, std::min<std::int64_t>(k, count))), [&](int) {
        for (std::int64_t t; (t = next.fetch_add(1)) < count;)
            f(t);
    });
}

// Each chunk stops at its own first hit, and the chunks ascend with the worker number, so the
// first entry of found that is not -1 is the smallest bad index. bad is called from several
// threads at once.
std::int64_t first_bad(int k, std::int64_t n, const std::function<bool(std::int64_t)> &bad) {
    std::vector<std::int64_t> found(std::size_t(std::max(k, 1)), -1);
    chunks(k, n, [&](std::int64_t lo, std::int64_t hi, int w) {
        for (std::int64_t i = lo; i < hi; ++i)
            if (bad(i)) {
                found[std::size_t(w)] = i;
                return;
            }
    });
    for (std::int64_t f : found)
        if (f >= 0)
            return f;
    return -1;
}

int check_gaps(const double *gap, std::int64_t n, int workers, quorvel_error *err) {
    if (!gap)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "spacing by position needs the gaps between the steps");
    // The negated test also catches NaN, which fails both comparisons; the upper bound is the
    // largest finite double, so infinity is refused too.
    const std::int64_t bad =
        first_bad(workers, n, [gap](std::int64_t i) { return !(gap[i] >= 0 && gap[i] <= 1.7976931348623157e308); });
    if (bad >= 0)
        return fail(err, QUORVEL_E_INPUT, bad, -1,
                    "gap " + std::to_string(bad) + " is " + num(gap[bad]) + ": a gap must be finite and >= 0");
    return QUORVEL_OK;
}

namespace {

// Orders each series' steps by position on k threads (a stable sort of those not yet in order).
template <class T> void sort_by(Study &st, const T *position, int k) {
    // Each series owns a separate range of order, so the workers sort in place without locks.
    std::int64_t *order = st.order.get();
    std::atomic<std::int32_t> next(0);
    run_workers(std::max(1, std::min(k, st.S)), [&](int) {
        for (std::int32_t s; (s = next.fetch_add(1)) < st.S;) {
            std::int64_t *b = order + st.begin[std::size_t(s)], *e = order + st.begin[std::size_t(s) + 1];
            auto by_position = [position](std::int64_t a, std::int64_t c) { return position[a] < position[c]; };
            // Ties keep input order because the steps arrive in ascending input index and the sort
            // is stable.
            if (!std::is_sorted(b, e, by_position))
                std::stable_sort(b, e, by_position);
        }
    });
}

} // namespace

int build_study(const double *z, std::int64_t n, const std::int32_t *series, Positions position, int k,
                Study &st, quorvel_error *err) {
    st.z = z;
    st.n = n;
    if (!series) {
        st.S = 1;
    } else {
        // Negative codes must be ruled out first, since the codes index the count table below.
        const std::int64_t neg = first_bad(k, n, [series](std::int64_t i) { return series[i] < 0; });
        if (neg >= 0)
            return fail(err, QUORVEL_E_INPUT, neg, series[neg],
                        "series code " + std::to_string(series[neg]) + " of step " + std::to_string(neg) +
                            " is negative (codes run 0 .. S-1)");
        std::int32_t mx = *std::max_element(series, series + n);
        // S codes that are all used need at least S steps; refusing more here also bounds the
        // tables sized by S. The sum is taken in 64 bits so that the largest code cannot overflow
        // it.
        if (std::int64_t(mx) + 1 > n)
            return fail(err, QUORVEL_E_INPUT, -1, mx,
                        "series code " + std::to_string(mx) +
                            " is more than the number of steps allows (codes run 0 .. S-1, every one used)");
        st.S = mx + 1;
    }
    const std::size_t S = std::size_t(st.S);
    // Counts per chunk and series; each chunk then scatters its steps to its own offsets
    // (series by series, chunk by chunk), which keeps input order within a series.
    // (one chunk when there are very many series, so that the counts stay small beside n)
    const int kc = std::int64_t(S) > n / 64 ? 1 : k;
    const int w = chunk_count(kc, n);
    // One row of S counts per chunk, so that no two threads share a counter.
    std::vector<std::int64_t> count(series ? std::size_t(w) * S : 0, 0);
    if (series)
        chunks(kc, n, [&](std::int64_t lo, std::int64_t hi, int c) {
            std::int64_t *cnt = count.data() + std::size_t(c) * S;
            for (std::int64_t i = lo; i < hi; ++i)
                ++cnt[series[i]];
        });
    // Until the running sum further down, begin[s + 1] holds the number of steps of series s, and
    // the two checks in between read it as such.
    st.begin.assign(S + 1, 0);
    if (series)
        for (std::size_t s = 0; s < S; ++s)
            for (int c = 0; c < w; ++c)
                st.begin[s + 1] += count[std::size_t(c) * S + s];
    else
        st.begin[1] = n;
    for (std::int32_t s = 0; s < st.S; ++s) {
        const std::int64_t m = st.begin[std::size_t(s) + 1];
        if (m == 0)
            return fail(err, QUORVEL_E_INPUT, -1, s,
                        "series code " + std::to_string(s) + " is not used (codes run 0 .. S-1, every one used)");
    }
    for (std::int32_t s = 0; s < st.S; ++s) {
        const std::int64_t m = st.begin[std::size_t(s) + 1];
        const std::string name = st.S > 1 ? "series " + std::to_string(s) : std::string("the series");
        if (m > INT32_MAX)
            return fail(err, QUORVEL_E_INPUT, -1, st.S > 1 ? s : -1,
                        name + " has " + std::to_string(m) + " steps, more than 2^31 - 1");
    }
    // Counts become offsets: counts 3 and 2 turn begin from 0, 3, 2 into 0, 3, 5.
    for (std::size_t s = 0; s < S; ++s)
        st.begin[s + 1] += st.begin[s];
    st.order.reset(new std::int64_t[std::size_t(n)]);
    std::int64_t *order = st.order.get();
    if (series) {
        // Each count is replaced by the place where that chunk's steps of that series start. With
        // counts 2, 1 in chunk 0 and 1, 3 in chunk 1, series 0 starts at 0 and 2, series 1 at 3
        // and 4.
        std::int64_t at = 0;
        for (std::size_t s = 0; s < S; ++s)
            for (int c = 0; c < w; ++c) {
                std::int64_t &cnt = count[std::size_t(c) * S + s];
                const std::int64_t m = cnt;
                cnt = at;
                at += m;
            }
        // This must split the steps with the same kc and n as the counting pass, or the offsets
        // would not fit the chunks.
        chunks(kc, n, [&](std::int64_t lo, std::int64_t hi, int c) {
            std::int64_t *pos = count.data() + std::size_t(c) * S;
            for (std::int64_t i = lo; i < hi; ++i)
                order[pos[series[i]]++] = i;
        });
    } else {
        chunks(k, n, [&](std::int64_t lo, std::int64_t hi, int) { std::iota(order + lo, order + hi, lo); });
    }
    if (position.real)
        sort_by(st, position.real, k);
    else if (position.whole)
        sort_by(st, position.whole, k);
    // Runs after the sort, since it describes the final order: indices 5, 6, 7 give 5, while 5, 7
    // leave -1. ix[0] exists because empty series were refused above.
    st.straight.assign(S, -1);
    tasks(k, st.S, [&](std::int64_t q) {
        const std::int32_t s = std::int32_t(q);
        const std::int64_t *ix = st.index(s), m = st.steps(s);
        std::int64_t t = 1;
        while (t < m && ix[t] == ix[0] + t)
            ++t;
        if (t == m)
            st.straight[std::size_t(s)] = ix[0];
    });
    return QUORVEL_OK;
}

} // namespace qfit
