// The chain along the positions, its scalar parts: the move over one gap in closed form, the
// table of a fit's distinct gaps, the safeguarded Newton step of the rates' M-step, and the
// gaps' summary that sets the rates' start and bounds. The loops over moves (decay factors, matrices, the rates' sums) are in
// kernel_loops.h, compiled for every vector path.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace qfit {

void transition_at(double a, double b, double d, double (&trans)[2][2]) {
    const double x = decay_argument(a + b, d);
    double e, m, P[4];
    decay(&x, 1, &e, &m);
    move_matrices(a, b, &e, &m, 1, P);
    trans[0][0] = P[0];
    trans[1][0] = P[1];
    trans[0][1] = P[2];
    trans[1][1] = P[3];
}

void GapTable::prepare(double a, double b) {
    if (std::memcmp(prepared, &a, 8) == 0 && std::memcmp(prepared + 1, &b, 8) == 0)
        return;
    const double r = a + b;
    const std::size_t D = gap.size();
    if (room.size() < 4 * D + 8) {
        room.assign(4 * D + 8, 0.0);
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(room.data());
        rec = room.data() + ((64 - at % 64) % 64) / 8;
    }
    constexpr std::size_t kChunk = 512;
    double x[kChunk], e[kChunk], m[kChunk], P[4 * kChunk];
    for (std::size_t c0 = 0; c0 < D; c0 += kChunk) {
        const std::size_t len = std::min(kChunk, D - c0);
        for (std::size_t i = 0; i < len; ++i)
            x[i] = decay_argument(r, gap[c0 + i]);
        decay(x, std::int64_t(len), e, m);
        move_matrices(a, b, e, m, std::int64_t(len), P);
        for (std::size_t i = 0; i < len; ++i) {
            double *q = rec + 4 * (c0 + i);
            q[0] = P[4 * i];
            q[1] = P[4 * i + 3];
            q[2] = e[i];
            q[3] = m[i];
        }
    }
    prepared[0] = a;
    prepared[1] = b;
}

bool gap_table(const double *const *gaps, const std::int64_t *steps, std::size_t members, std::int64_t limit,
               GapTable &out) {
    out = GapTable();
    limit = std::min<std::int64_t>(limit, std::int64_t(UINT32_MAX) - 1);
    if (limit < 1)
        return false;
    // Open addressing on the gaps' bits (so that -0 and +0, which decay alike anyway, are two
    // entries): key and entry + 1 (0: free), at most half full, doubled as it fills. The first
    // pass finds the distinct gaps (and gives up past the limit, before the slots take any
    // memory), the second every step's slot.
    int bits = 10;
    std::vector<std::uint64_t> key(std::size_t(1) << bits);
    std::vector<std::uint32_t> val(key.size(), 0);
    auto home = [&](std::uint64_t k) { return std::size_t((k * 0x9e3779b97f4a7c15ull) >> (64 - bits)); };
    auto find = [&](std::uint64_t k) {
        std::size_t h = home(k);
        while (val[h] != 0 && key[h] != k)
            h = (h + 1) & (key.size() - 1);
        return h;
    };
    GapTable t;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < members; ++i) {
        const double *g = gaps[i];
        total += steps[i];
        for (std::int64_t s = 1; s < steps[i]; ++s) {
            std::uint64_t kb;
            std::memcpy(&kb, g + s, 8);
            const std::size_t h = find(kb);
            if (val[h] != 0)
                continue;
            if (std::int64_t(t.gap.size()) >= limit)
                return false;
            t.gap.push_back(g[s]);
            key[h] = kb;
            val[h] = std::uint32_t(t.gap.size());
            if (2 * t.gap.size() > key.size()) { // rehash into twice the room
                std::vector<std::uint64_t> k2(2 * key.size());
                std::vector<std::uint32_t> v2(k2.size(), 0);
                ++bits;
                for (std::size_t q = 0; q < key.size(); ++q)
                    if (val[q] != 0) {
                        std::size_t r = home(key[q]);
                        while (v2[r] != 0)
                            r = (r + 1) & (k2.size() - 1);
                        k2[r] = key[q];
                        v2[r] = val[q];
                    }
                key.swap(k2);
                val.swap(v2);
            }
        }
    }
    if (t.gap.empty())
        return false;
    t.slot.resize(std::size_t(total));
    std::int64_t at = 0;
    for (std::size_t i = 0; i < members; ++i) {
        const double *g = gaps[i];
        std::uint32_t *slot = t.slot.data() + at;
        if (steps[i] > 0)
            slot[0] = 0;
        for (std::int64_t s = 1; s < steps[i]; ++s) {
            std::uint64_t kb;
            std::memcpy(&kb, g + s, 8);
            slot[s] = val[find(kb)] - 1;
        }
        at += steps[i];
    }
    out = std::move(t);
    return true;
}

std::int64_t gap_table_limit(const std::int64_t *steps, std::size_t members, int workers) {
    std::vector<std::int64_t> moves(members);
    std::int64_t total = 0, all_moves = 0;
    for (std::size_t i = 0; i < members; ++i) {
        moves[i] = std::max<std::int64_t>(steps[i] - 1, 0);
        total += steps[i];
        all_moves += moves[i];
    }
    const std::size_t k = std::min(members, std::size_t(std::max(workers, 1)));
    std::partial_sort(moves.begin(), moves.begin() + std::ptrdiff_t(k), moves.end(), std::greater<std::int64_t>());
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < k; ++i)
        longest += moves[i];
    const std::int64_t room = (16 * longest - 4 * total) / 40;
    return std::max<std::int64_t>(0, std::min(all_moves / 4, room));
}

bool gap_summary(const double *gap, std::int64_t n, GapSummary &out) {
    std::vector<double> pos;
    double span = 0;
    for (std::int64_t t = 0; t < n; ++t) {
        span += gap[t];
        if (gap[t] > 0)
            pos.push_back(gap[t]);
    }
    if (pos.empty())
        return false;
    const std::size_t h = (pos.size() - 1) / 2; // the lower median: one of the gaps, exactly
    std::nth_element(pos.begin(), pos.begin() + std::ptrdiff_t(h), pos.end());
    out.median = pos[h];
    out.smallest = *std::min_element(pos.begin(), pos.end());
    out.span = span;
    // (1 / span first, so that a span near the largest double does not overflow; the top kept
    // finite for subnormal gaps)
    out.rate_min = (1.0 / span) / kRunSpans;
    out.rate_max = std::min(1.0 / out.smallest, 0x1p1000);
    return true;
}

// A Newton step for the maximum of Q in the log-rates from its gradient g and Hessian H at the
// current rates: H is first made negative definite (shifted by its largest eigenvalue plus a
// thousandth of its scale when that eigenvalue is not below minus that), so that the step rises
// along Q for short enough lengths, then the step is cut to at most kMaxLogStep in each
// log-rate. No information (H and g 0) gives no step.
void rate_newton(const double *sums, double (&step)[2]) {
    const double gu = sums[0], gv = sums[1], huu = sums[2], huv = sums[3], hvv = sums[4];
    step[0] = step[1] = 0.0;
    const double scale = std::max(std::max(std::fabs(huu), std::fabs(hvv)), std::fabs(huv));
    if (!(scale > 0) || !(std::fabs(gu) + std::fabs(gv) > 0))
        return;
    const double half = 0.5 * (huu - hvv);
    const double top = 0.5 * (huu + hvv) + std::sqrt(half * half + huv * huv); // the largest eigenvalue
    const double margin = 1e-3 * scale;
    const double shift = top > -margin ? top + margin : 0.0;
    const double puu = huu - shift, pvv = hvv - shift;
    const double det = puu * pvv - huv * huv;
    if (!(det > 0))
        return;
    double du = -(pvv * gu - huv * gv) / det, dv = -(puu * gv - huv * gu) / det;
    const double big = std::max(std::fabs(du), std::fabs(dv));
    if (big > kMaxLogStep) {
        du *= kMaxLogStep / big;
        dv *= kMaxLogStep / big;
    }
    step[0] = du;
    step[1] = dv;
}

} // namespace qfit
