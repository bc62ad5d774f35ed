// The chain along the positions: a two-state continuous-time Markov chain whose move over a gap
// d has a closed form in exp(-(a + b) d), its decay factors formed with the engine's own exp
// (and 1 - exp(-x) by its series where the subtraction would cancel), the sums of the rates'
// expected complete log-likelihood's gradient and Hessian in the log-rates, the safeguarded
// Newton step of the M-step, and the gaps' summary that sets the rates' start and bounds.
#include "model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qfit {

namespace {

// Below it 1 - exp(-x) comes from its series: there exp(-x) >= 0.6 and 1 - exp(-x), formed by
// subtraction, would keep only the absolute accuracy of exp(-x).
constexpr double kSeriesMax = 0.5;

// 1 - exp(-x) = x (1 - x/2 (1 - x/3 (1 - ... (1 - x/16)))) for 0 <= x < 0.5: the first term
// left out, x^16 / 17!, is below 2^-56 of the sum there; every factor lies in (0.6, 1], so the
// nesting loses nothing. The 1/k are rounded once, as constants.
inline double decay_series(double x) {
    static constexpr double kInv[17] = {0,          0,          1.0 / 2,    1.0 / 3,    1.0 / 4,    1.0 / 5,
                                        1.0 / 6,    1.0 / 7,    1.0 / 8,    1.0 / 9,    1.0 / 10,   1.0 / 11,
                                        1.0 / 12,   1.0 / 13,   1.0 / 14,   1.0 / 15,   1.0 / 16};
    double t = 1.0;
    for (int k = 16; k >= 2; --k)
        t = 1.0 - (x * kInv[k]) * t;
    return x * t;
}

} // namespace

void decay(const double *x, std::int64_t count, double *e, double *m) {
    // m first holds -x for the exponential (which must not write over its input)
    for (std::int64_t t = 0; t < count; ++t)
        m[t] = -x[t];
    exp_nonpositive(m, e, count);
    for (std::int64_t t = 0; t < count; ++t) {
        const double xt = x[t];
        if (xt < kSeriesMax) {
            m[t] = decay_series(xt);
            e[t] = 1.0 - m[t];
        } else {
            m[t] = 1.0 - e[t];
        }
    }
}

void move_matrix(double a, double b, double e, double m, double *out) {
    const double r = a + b, pi0 = b / r, pi1 = a / r;
    // a gap of 0 keeps the state exactly; elsewhere the stay probabilities are sums of positive
    // terms (accurate to a few units in the last place), kept at most 1
    out[0] = m == 0 ? 1.0 : std::min(1.0, pi0 + pi1 * e); // 0 -> 0
    out[1] = pi0 * m;                                     // 1 -> 0
    out[2] = pi1 * m;                                     // 0 -> 1
    out[3] = m == 0 ? 1.0 : std::min(1.0, pi1 + pi0 * e); // 1 -> 1
}

void transition_at(double a, double b, double d, double (&trans)[2][2]) {
    const double x = decay_argument(a + b, d);
    double e, m, P[4];
    decay(&x, 1, &e, &m);
    move_matrix(a, b, e, m, P);
    trans[0][0] = P[0];
    trans[1][0] = P[1];
    trans[0][1] = P[2];
    trans[1][1] = P[3];
}

// Per move, with x = r d, e = exp(-x), m = 1 - e, kappa = x e / m (d log m / d log r) and omega
// = kappa x / m, A = P00 = pi0 + pi1 e and B = P11 = pi1 + pi0 e, the derivatives of the log
// transition probabilities in (u, v) = (log a, log b):
//   log P01 = u + log m - log r: d_u = pi0 + pi1 kappa, d_v = -pi0 (1 - kappa);
//   log P10 = v + log m - log r: d_u = -pi1 (1 - kappa), d_v = pi1 + pi0 kappa;
//   their second derivatives alike: uu pi1 kappa - pi1^2 omega - pi0 pi1, uv pi0 pi1 (1 - omega),
//   vv pi0 kappa - pi0^2 omega - pi0 pi1;
//   log P00 = log(b + a e) - log r: d_u = -pi1 (pi0 m + pi1 x e) / A, d_v = pi0 pi1 h / A with
//   h = m - x e; second derivatives from A_uu / A - (A_u / A)^2 and so on, where A_u / A =
//   pi1 e (1 - pi1 x) / A, A_v / A = pi0 (1 - pi1 x e) / A, A_uu / A = pi1 e ((1 - pi1 x)^2 -
//   pi1 x) / A, A_uv / A = -pi0 pi1 x e (1 - pi1 x) / A, A_vv / A = pi0 ((1 - pi1 x e) + pi0 pi1
//   x^2 e) / A, minus log r's pi0 pi1 (uu, vv) and plus it (uv);
//   log P11 the same with a and b (u and v, pi0 and pi1) exchanged.
// Each first derivative is written without the cancellation of its two halves. Moves over a
// gap of 0 are skipped: their off-diagonal posteriors are 0 and their diagonal probabilities 1.
void rate_sums(double a, double b, const double *gap, const double *e, const double *m, const double *xi,
               std::int64_t moves, double (&acc)[kRateStats][4]) {
    const double r = a + b, pi0 = b / r, pi1 = a / r, p01 = pi0 * pi1;
    for (std::int64_t t = 0; t < moves; ++t) {
        const double mt = m[t];
        if (mt == 0)
            continue;
        const int k = int(t & 3);
        const double et = e[t], x = decay_argument(r, gap[t]);
        const double x00 = xi[4 * t], x10 = xi[4 * t + 1], x01 = xi[4 * t + 2], x11 = xi[4 * t + 3];
        const double kappa = x * et / mt, omega = kappa * x / mt, xe = x * et, h = mt - xe;
        const double iA = 1.0 / (pi0 + pi1 * et), iB = 1.0 / (pi1 + pi0 * et);
        // first derivatives
        const double a_u = -pi1 * (pi0 * mt + pi1 * xe) * iA, a_v = p01 * h * iA;
        const double b_v = -pi0 * (pi1 * mt + pi0 * xe) * iB, b_u = p01 * h * iB;
        const double o01_u = pi0 + pi1 * kappa, o01_v = -pi0 * (1.0 - kappa);
        const double o10_u = -pi1 * (1.0 - kappa), o10_v = pi1 + pi0 * kappa;
        acc[0][k] += ((x00 * a_u + x11 * b_u) + (x01 * o01_u + x10 * o10_u));
        acc[1][k] += ((x00 * a_v + x11 * b_v) + (x01 * o01_v + x10 * o10_v));
        // second derivatives
        const double Au = pi1 * et * (1.0 - pi1 * x) * iA, Av = pi0 * (1.0 - pi1 * xe) * iA;
        const double Auu = pi1 * et * ((1.0 - pi1 * x) * (1.0 - pi1 * x) - pi1 * x) * iA;
        const double Auv = -p01 * xe * (1.0 - pi1 * x) * iA;
        const double Avv = pi0 * ((1.0 - pi1 * xe) + p01 * x * xe) * iA;
        const double Bv = pi0 * et * (1.0 - pi0 * x) * iB, Bu = pi1 * (1.0 - pi0 * xe) * iB;
        const double Bvv = pi0 * et * ((1.0 - pi0 * x) * (1.0 - pi0 * x) - pi0 * x) * iB;
        const double Buv = -p01 * xe * (1.0 - pi0 * x) * iB;
        const double Buu = pi1 * ((1.0 - pi0 * xe) + p01 * x * xe) * iB;
        const double off = x01 + x10, all = (x00 + x11) + off;
        acc[2][k] += ((x00 * (Auu - Au * Au) + x11 * (Buu - Bu * Bu)) + off * (pi1 * kappa - pi1 * pi1 * omega)) -
                     all * p01;
        acc[3][k] += ((x00 * (Auv - Au * Av) + x11 * (Buv - Bu * Bv)) - off * (p01 * omega)) + all * p01;
        acc[4][k] += ((x00 * (Avv - Av * Av) + x11 * (Bvv - Bv * Bv)) + off * (pi0 * kappa - pi0 * pi0 * omega)) -
                     all * p01;
    }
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

double exp_signed(double x) {
    double y = -std::fabs(x), e;
    exp_nonpositive(&y, &e, 1);
    return x > 0 ? 1.0 / e : e;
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
