// The chain along the positions, its scalar parts: the move over one gap in closed form, the
// safeguarded Newton step of the rates' M-step, and the gaps' summary that sets the rates'
// start and bounds. The loops over moves (decay factors, matrices, the rates' sums) are in
// kernel_loops.h, compiled for every vector path.
#include "model.h"

#include <algorithm>
#include <cmath>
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
