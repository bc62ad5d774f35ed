// The model's arithmetic: per-step densities, one series' E-step through the library's four
// routines into its statistics vector, the M-step (closed forms, and the t null's conditional
// maximisations) and the deterministic start.
#include "mathcore.h"
#include "model.h"
#include "study.h"

#include "quorvel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qfit {

namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178; // log(sqrt(2 pi))
constexpr double kLogPi = 1.14472988584940017414;      // log(pi)
constexpr std::size_t kBlock = 2048;                   // steps per density block
// Moves per library call. The recursions restart each window from the last row of the one
// before, which gives the bits of one call over the whole series (every step is the same
// formula), while the transitions, beta, gamma and xi need only one window of storage.
constexpr std::int64_t kWindow = 4096;

double median(std::vector<double> &v) {
    const std::size_t h = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(h), v.end());
    double m = v[h];
    if (v.size() % 2 == 0)
        m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + std::ptrdiff_t(h)));
    return m;
}

// sum(shift) - sum(log(scale)), with one log per 16 steps: the scale factors are multiplied in
// blocks of 16, and frexp splits off the exponent after every product, so that the running
// mantissa stays in [0.5, 1) and no product can overflow or underflow.
double log_likelihood(const double *scale, std::int64_t n, double sum_shift) {
    double sum_log = 0;
    long long exponent = 0;
    for (std::int64_t t = 0; t < n; t += 16) {
        double prod = 1;
        for (std::int64_t i = t; i < std::min(n, t + 16); ++i) {
            int e;
            prod = split_exponent(prod * scale[i], e);
            exponent += e;
        }
        // (a scale factor that is 0, infinite or NaN makes the log-likelihood so, for the
        // caller's check)
        sum_log += prod > 0 && prod < 1 ? log1(prod) : log_any(prod);
    }
    return sum_shift - (sum_log + double(exponent) * 0.69314718055994530942);
}

// Per window partial sums, four interleaved lanes (lane t % 4; windows start at multiples of
// 4, so the lane of a step is the same as in one pass over the series): the t null's sums,
// weight, weight * d, weight * d^2 for each component, and the moves in two lanes (t % 2).
struct Partial {
    double init[2];
    double moves[2][4];
    double ng[2][4];                       // the t null's sum g: its AR form, its stationary form
    double tn[kMaxTrials][kNullPer][4];    // the t null's sums at each trial df
    double mom[QUORVEL_MAX_COMPONENTS][3][4];
    double rate[kRateStats][4];            // spacing by position: the rates' sums
};

// One trial df of the t null: 1 / df, a1 = (df + 1) / df and log a1 (u = a1 / q).
struct Trial {
    double inu, a1, la1;
};

// The null's constants in a density block: the normal's, or the t's with its scale on the steps
// after the first sd sqrt(1 - rho^2) and on the first sd, and log c(df) = lgamma((df + 1) / 2) -
// lgamma(df / 2) - log(df pi) / 2.
double log_t_constant(double nu) {
    return (lgamma_pos(0.5 * (nu + 1.0)) - lgamma_pos(0.5 * nu)) - 0.5 * (log1(nu) + kLogPi);
}

void null_terms(const quorvel_params &p, DensityBlock &b) {
    b.mu0 = p.null_mean;
    if (!t_null(p)) {
        b.c0 = -log1(p.null_sd) - kHalfLog2Pi;
        b.isd0 = 1.0 / p.null_sd;
        return;
    }
    const double nu = p.null_df, rho = p.null_rho;
    const double inner = p.null_sd * std::sqrt(1.0 - rho * rho);
    const double lc = log_t_constant(nu);
    b.tnull = true;
    b.c0 = lc - log1(inner);
    b.isd0 = 1.0 / inner;
    b.c0f = lc - log1(p.null_sd);
    b.isd0f = 1.0 / p.null_sd;
    b.rho = rho;
    b.hp = 0.5 * (nu + 1.0);
    b.inu = 1.0 / nu;
}

// A series' first step in the t null's sums at one trial df (lane 0, the stationary form): y its
// z about the centre, g its weight, q and lq its q and log q.
void first_step_sums(double y, double g, double q, double lq, const Trial &tr, double (&a)[kNullPer][4]) {
    const double u = tr.a1 / q, v = (tr.la1 - lq) - u, wt = g * u;
    a[kNullFirstW][0] += wt;
    a[kNullFirstWY][0] += wt * y;
    a[kNullFirstWYY][0] += wt * y * y;
    a[kNullLogU][0] += g * v;
    a[kNullLogQ][0] += g * lq;
}

// Every step's d^2 of the t null over rows 0 .. m-1 from step s (the AR form, the stationary
// form on the series' first step), exactly as the density block forms them: the E-step keeps
// no d^2 per step but forms them again where the sums need them.
void form_d2(const double *zs, std::int64_t s, std::int64_t m, const DensityBlock &nb, double *d2) {
    const double mu0 = nb.mu0;
    for (std::int64_t r = s == 0 ? 1 : 0; r < m; ++r) {
        const double d = ((zs[r] - mu0) - nb.rho * (zs[r - 1] - mu0)) * nb.isd0;
        d2[r] = d * d;
    }
    if (s == 0 && m > 0) {
        const double d = (zs[0] - mu0) * nb.isd0f;
        d2[0] = d * d;
    }
}

// The t null's sums of the no-signal model (every step null, weight 1) over rows 0 .. rows-1 of
// a stretch of a series that starts at step s (row 0 is then the series' first step), zs its
// z-values (zs[-1] the step before when s > 0), into lanes r % 4 (s is a multiple of 4). d^2, q
// and log q are formed here at each trial df, as the density block forms them; the first
// trial's (the E-step's own df) also give every step's log density, the shift of the density
// block, into shift's lanes r % 4 in step order, so that the no-signal model needs no density
// block.
void null_sums(const double *zs, std::int64_t s, std::int64_t rows, const Trial *trials, int count,
               const DensityBlock &nb, Workspace &w, double (&ng)[2][4], double (&tn)[kMaxTrials][kNullPer][4],
               double (&shift)[4]) {
    const double mu0 = nb.mu0;
    const std::int64_t r0 = s == 0 ? 1 : 0;
    if (s == 0)
        ng[1][0] += 1.0;
    // each lane's count of rows at once: whole numbers below 2^53 add exactly, so this is the
    // sum of one 1.0 a row
    for (std::int64_t k = 0; k < 4; ++k) {
        const std::int64_t from = r0 + ((k - r0) & 3); // the first row of lane k
        if (from < rows)
            ng[0][k] += double((rows - 1 - from) / 4 + 1);
    }
    const std::size_t M = std::size_t(rows);
    w.d2.resize(std::max(w.d2.size(), M));
    form_d2(zs, s, rows, nb, w.d2.data());
    const double *d2 = w.d2.data();
    w.tq.resize(std::max(w.tq.size(), M));
    w.tlq.resize(std::max(w.tlq.size(), M));
    for (int c = 0; c < count; ++c) {
        const Trial &tr = trials[c];
        double *q = w.tq.data();
        for (std::int64_t r = 0; r < rows; ++r)
            q[r] = 1.0 + d2[r] * tr.inu;
        log_positive(q, w.tlq.data(), rows);
        const double *lq = w.tlq.data();
        double(&a)[kNullPer][4] = tn[c];
        double *sh = c == 0 ? shift : nullptr; // (trial 0's df is the density's: the same q)
        if (s == 0) {
            first_step_sums(zs[0] - mu0, 1.0, q[0], lq[0], tr, a);
            if (sh)
                sh[0] += (nb.c0f - nb.hp * lq[0]) + 0.0 * q[0];
        }
        // (zs[-1] is the step before the stretch) the first three alone, then in lanes of four
        const NullFreeRows fr{zs, q, lq, tr.a1, tr.la1, mu0, nb.c0, nb.hp};
        if (s == 0) {
            null_free_rows_path(ExpPath::Auto, fr, 1, std::min<std::int64_t>(4, rows), a, sh);
            if (rows > 4)
                null_free_rows_path(ExpPath::Auto, fr, 4, rows, a, sh);
        } else {
            null_free_rows_path(ExpPath::Auto, fr, 0, rows, a, sh);
        }
    }
}

// The t null's sums of one window of a series with a signal state (rows 0 .. m-1 from step
// s, moves r-1 -> r in xi): every step after the series' first is counted by the move into it,
// as the AR form with the weight xi(0, 0) and as the stationary form, with the first step's
// sums, with the weight xi(1, 0); the series' first step with its state-0 posterior g[0]. So
// the windows, which share their edge rows, count each step once, and the M-step's "first"
// sums are those of every step in the stationary form.
void null_sums_pair(const double *zs, const double *g, const double *xi, std::int64_t s,
                    std::int64_t m, const Trial *trials, int count, const DensityBlock &nb, Workspace &w,
                    double (&ng)[2][4], double (&tn)[kMaxTrials][kNullPer][4]) {
    const double mu0 = nb.mu0, isd0f = nb.isd0f;
    if (s == 0)
        ng[1][0] += g[0];
    for (std::int64_t r = 1; r < m; ++r) {
        ng[0][r & 3] += xi[4 * (r - 1)];
        ng[1][r & 3] += xi[4 * (r - 1) + 1];
    }
    const std::size_t M = std::size_t(m);
    w.d2.resize(std::max(w.d2.size(), M));
    double *d2 = w.d2.data();
    form_d2(zs, s, m, nb, d2);
    w.tq.resize(M);
    w.tlq.resize(M);
    w.tqm.resize(M);
    w.tlqm.resize(M);
    for (int c = 0; c < count; ++c) {
        const Trial &tr = trials[c];
        double *q = w.tq.data(), *qm = w.tqm.data();
        for (std::int64_t r = 0; r < m; ++r) {
            q[r] = 1.0 + d2[r] * tr.inu;
            const double d = (zs[r] - mu0) * isd0f;
            qm[r] = 1.0 + (d * d) * tr.inu;
        }
        log_positive(q, w.tlq.data(), m);
        const double *lq = w.tlq.data();
        log_positive(qm, w.tlqm.data(), m);
        const double *lqm = w.tlqm.data();
        double(&a)[kNullPer][4] = tn[c];
        if (s == 0)
            first_step_sums(zs[0] - mu0, g[0], q[0], lq[0], tr, a);
        // rows 1 .. m-1: the first three alone, then from row 4 on in lanes of four
        const NullPairRows rows{zs, xi, q, lq, qm, lqm, tr.a1, tr.la1, mu0};
        null_pair_rows_path(ExpPath::Auto, rows, 1, std::min<std::int64_t>(4, m), a);
        if (m > 4)
            null_pair_rows_path(ExpPath::Auto, rows, 4, m, a);
    }
}

int trials_of(const quorvel_params &p, Trial (&out)[kMaxTrials]) {
    double df[kMaxTrials];
    const int count = trial_dfs(p, df);
    for (int c = 0; c < count; ++c) {
        out[c].inu = 1.0 / df[c];
        out[c].a1 = (df[c] + 1.0) / df[c];
        out[c].la1 = log1(out[c].a1);
    }
    return count;
}

// The t null's sums from their lanes into the statistics.
void null_stats_out(const double (&ng)[2][4], const double (&tn)[kMaxTrials][kNullPer][4], int count, double *stats) {
    double *S = stats + kStatNull;
    S[kNullG] = (ng[0][0] + ng[0][1]) + (ng[0][2] + ng[0][3]);
    S[kNullFirstG] = (ng[1][0] + ng[1][1]) + (ng[1][2] + ng[1][3]);
    for (int c = 0; c < count; ++c)
        for (int i = 0; i < kNullPer; ++i) {
            const double *a = tn[c][i];
            S[kNullTrials + kNullPer * c + i] = (a[0] + a[1]) + (a[2] + a[3]);
        }
}

// Lanes to statistics: (l0 + l1) + (l2 + l3).
inline double lanes(const double (&a)[4]) { return (a[0] + a[1]) + (a[2] + a[3]); }

// --- steps beyond the null's reach ------------------------------------------------------------
// Far out, a normal signal component falls off faster than the null: a Student t null always
// has the heavier tails, and a normal null does too against a component narrower than it. The
// fitted model then calls the most extreme z-values null (a z of 30 got lfdr 1 under an
// estimated null of 1000 df), although the fitted null itself could hardly have given a value
// that far out. Such an lfdr rests on the two densities' tails alone, far beyond the values that
// informed them. So for the lfdr (not for the fit) a step beyond the null's reach, where the
// fitted null's own chance of one value as far out in a series of n steps is below kReachLevel,
// takes the signal's likelihood ratio against the null at least at its largest between the
// centre and the step's z: the ratio made non-decreasing outwards, the monotone likelihood ratio
// that the lfdr's decisions assume (Sun & Cai 2007, JASA 102: 901-912). Under the fitted null
// such a step turns up in fewer than one series in a hundred, so the FDR is not moved by it.
constexpr double kReachLevel = 0.01;
constexpr int kReachGrid = 1024;

// log f0 of the null's stationary law at the standardised distance x from its centre (lc its
// constant: the t's log c(df), or the normal's), and log P(X > x) bounded by its tail's leading
// term f(x) (df + x^2) / ((df - 1) x) (the t's; the normal's f(x) / x), which falls with x >= 1.
double reach_constant(const quorvel_params &p) { return t_null(p) ? log_t_constant(p.null_df) : -kHalfLog2Pi; }
double reach_log_density(const quorvel_params &p, double lc, double x) {
    if (!t_null(p))
        return lc - 0.5 * x * x;
    const double nu = p.null_df;
    return lc - 0.5 * (nu + 1.0) * log1(1.0 + x * x / nu);
}
double reach_log_tail(const quorvel_params &p, double lc, double x) {
    const double lf = reach_log_density(p, lc, x);
    if (!t_null(p))
        return lf - log1(x);
    const double nu = p.null_df;
    return (lf + log1(nu + x * x)) - log1((nu - 1.0) * x);
}

// log f1(z) - log f0(z), f0 the null's stationary law (the t, or normal, of scale sd).
double reach_log_ratio(const quorvel_params &p, double lc, double z) {
    const int L = p.components;
    double terms[QUORVEL_MAX_COMPONENTS], top = -INFINITY;
    for (int l = 0; l < L; ++l) {
        const double u = (z - p.mean[l]) / p.sd[l];
        terms[l] = (log1(p.weight[l]) - log1(p.sd[l])) - 0.5 * u * u;
        top = std::max(top, terms[l]);
    }
    double sum = 0;
    for (int l = 0; l < L; ++l)
        sum += exp_any(terms[l] - top);
    const double x = std::fabs(z - p.null_mean) / p.null_sd;
    return ((top + log1(sum)) - kHalfLog2Pi) - (reach_log_density(p, lc, x) - log1(p.null_sd));
}

// Where on one side (dir +1 or -1) the log ratio can still rise: past every component's Y_l,
// where its own log ratio to the null falls, the mixture's falls too. With a the component's
// mean along the side and s its sd, against a t null of scale s0, whose log density's slope is at
// most (df + 1) / (2 sqrt(df) s0), Y_l = a + s^2 (df + 1) / (2 sqrt(df) s0); against a normal null,
// whose slope is y / s0^2, Y_l = a s0^2 / (s0^2 - s^2) for s < s0 and a > 0 (0 for a <= 0), and
// none for s >= s0 (the ratio then rises without end and needs no holding far out).
double reach_rise_bound(const quorvel_params &p, double dir) {
    double bound = 0;
    const double s0 = p.null_sd;
    for (int l = 0; l < p.components; ++l) {
        const double a = dir * (p.mean[l] - p.null_mean), s = p.sd[l];
        double y;
        if (t_null(p)) {
            const double nu = p.null_df;
            y = a + s * s * (nu + 1.0) / (2.0 * std::sqrt(nu) * s0);
        } else if (s < s0) {
            y = a > 0 ? a * (s0 * s0) / (s0 * s0 - s * s) : 0.0;
        } else {
            continue;
        }
        bound = std::max(bound, y);
    }
    return bound;
}

// The running largest log ratio outwards on one side from the centre to the distance span, on a
// fixed grid of kReachGrid + 1 points (entry k: the largest at or inside span * k / kReachGrid).
void reach_running_max(const quorvel_params &p, double lc, double dir, double span, double *out) {
    double top = -INFINITY;
    for (int k = 0; k <= kReachGrid; ++k) {
        const double y = span * (double(k) / kReachGrid);
        top = std::max(top, reach_log_ratio(p, lc, p.null_mean + dir * y));
        out[k] = top;
    }
}

} // namespace

bool tail_reach(const quorvel_params &p, std::int64_t n, TailReach &out, double farthest) {
    if (p.components < 1 || n < 1)
        return false;
    // the reach: 2 n P(X > x) = kReachLevel, by bisection on a fixed sequence (the tail falls
    // with x from 1 on; within 1 nothing is beyond reach); none when the farthest step is within
    // (at x = 1 the tail is above 0.2 for the normal and every df >= 2, far above the target)
    const double target = log1(kReachLevel / (2.0 * double(n))), lc = reach_constant(p);
    double lo = 1.0, hi = 1e8;
    const double xf = farthest / p.null_sd;
    if (!(xf > lo) || reach_log_tail(p, lc, xf) > target)
        return false;
    for (int i = 0; i < 200 && hi - lo > 1e-9 * hi; ++i) {
        const double mid = 0.5 * (lo + hi);
        (reach_log_tail(p, lc, mid) > target ? lo : hi) = mid;
    }
    const double reach = hi * p.null_sd;
    out.lo = p.null_mean - reach;
    out.hi = p.null_mean + reach;
    return std::isfinite(out.lo) && std::isfinite(out.hi);
}

namespace {

// Sets f1 / f0 of every step beyond the reach to at least the largest ratio between the centre
// and its z (rescaling the two by a common factor, which leaves the posteriors alone). Each
// side's grid spans the centre to a little past where the ratio can still rise (within 1000 null
// sds), whatever the data, so that the held ratio never falls outwards; beyond the grid the
// largest is the grid's.
void hold_beyond_reach(const double *z, std::size_t n, const quorvel_params &p, const TailReach &r, double *f0,
                       double *f1) {
    bool any[2] = {false, false};
    for (std::size_t t = 0; t < n; ++t) {
        any[0] = any[0] || z[t] > r.hi;
        any[1] = any[1] || z[t] < r.lo;
    }
    double span[2] = {0, 0};
    const double lc = reach_constant(p);
    std::vector<double> run(2 * std::size_t(kReachGrid + 1));
    for (int side = 0; side < 2; ++side) {
        if (!any[side])
            continue;
        const double dir = side == 0 ? 1.0 : -1.0;
        const double reach = side == 0 ? r.hi - p.null_mean : p.null_mean - r.lo;
        const double rise = std::max(reach, reach_rise_bound(p, dir));
        span[side] = std::min(1.25 * rise + p.null_sd, 1000.0 * p.null_sd);
        reach_running_max(p, lc, dir, span[side], run.data() + std::size_t(side) * (kReachGrid + 1));
    }
    for (std::size_t t = 0; t < n; ++t) {
        const int side = z[t] > r.hi ? 0 : z[t] < r.lo ? 1 : -1;
        if (side < 0 || !(f0[t] > 0))
            continue;
        const double d = side == 0 ? z[t] - p.null_mean : p.null_mean - z[t];
        const double pos = d >= span[side] ? double(kReachGrid) : d / span[side] * kReachGrid;
        const int k = std::min(kReachGrid, std::max(0, int(pos)));
        const double top = run[std::size_t(side) * (kReachGrid + 1) + std::size_t(k)];
        // Only past the ratio's peak: the step's own ratio (under the null's law at this step,
        // which with lag-1 dependence is not the stationary one) is raised by the stationary
        // ratio's fall from its largest value. Where the ratio still rises nothing changes.
        const double own = reach_log_ratio(p, lc, z[t]);
        if (!(top > own))
            continue;
        const double lr = std::min(f1[t] > 0 ? (log1(f1[t]) - log1(f0[t])) + (top - own) : top, 700.0);
        // (a ratio of exp(700) gives lfdr 0 beside any prior already; larger would overflow)
        if (!(f1[t] >= f0[t] * exp_any(lr))) { // f1 = 1, f0 = exp(-lr): the ratio exp(lr)
            f1[t] = 1.0;
            f0[t] = exp_any(-lr);
        }
    }
}

double estep_pass(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *stats,
                  double *lfdr_out, const std::int64_t *scatter, const double *gap, const GapSlots *slots,
                  const TailReach *hold) {
    const std::size_t N = std::size_t(n);
    const int L = p.components;
    const bool tn = t_null(p);
    // (the no-signal model keeps no densities: its posteriors are all 1)
    if (L > 0) {
        w.f0.resize(N);
        w.f1.resize(N);
        w.comp.resize(std::size_t(L) * N);
    }
    const std::size_t stride = std::min(N, kBlock);
    // A t null with a signal state: the null's law depends on the state the step is entered
    // from (the pair factors, see density_loop, kept per step in w.pf). The t null's d^2 and
    // log q are not kept per step: the density block forms them for its own steps, and the
    // null's sums again for each window (a few operations and a logarithm a step), which
    // leaves room for the pair factors.
    const bool pair = tn && L > 0;
    if (tn) {
        w.d2.resize(stride);
        w.lq.resize(stride);
    }
    if (pair)
        w.pf.resize(N);
    // log terms of the null and each component, shifts, q (and the stationary law's q)
    w.work.resize(std::size_t(L + (pair ? 4 : 3)) * stride);

    // Densities are formed as logs and shifted per step by their largest term m_t before the
    // exponential: a z far from every component would otherwise give f0 = f1 = 0 and turn the
    // whole pass into NaN. A common factor per step leaves every posterior unchanged and adds
    // sum(m_t) to the log-likelihood, which is -sum(log(scale)) + sum(m_t).
    double cl[QUORVEL_MAX_COMPONENTS], mu[QUORVEL_MAX_COMPONENTS], isd[QUORVEL_MAX_COMPONENTS];
    for (int l = 0; l < L; ++l) {
        cl[l] = log1(p.weight[l]) - log1(p.sd[l]) - kHalfLog2Pi;
        mu[l] = p.mean[l];
        isd[l] = 1.0 / p.sd[l];
    }
    double shift_acc[4] = {0, 0, 0, 0}; // sum(m_t) in four lanes, (s0 + s1) + (s2 + s3)
    double *terms[QUORVEL_MAX_COMPONENTS];
    DensityBlock blk{z, 0, stride, L, 0.0, 0.0, 0.0, cl, mu, isd, w.work.data(), nullptr, nullptr, terms, shift_acc};
    null_terms(p, blk);
    // The no-signal model's t null forms its log densities with its sums (null_sums) instead.
    const bool blocks = L > 0 || !tn;
    for (std::size_t b0 = 0; blocks && b0 < N; b0 += kBlock) {
        const std::size_t m = std::min(kBlock, N - b0);
        for (int l = 0; l < L; ++l)
            terms[l] = w.comp.data() + std::size_t(l) * N + b0; // each component's share of f1, kept for the M-step
        blk.z = z + b0;
        blk.m = std::int64_t(m);
        blk.f0 = L > 0 ? w.f0.data() + b0 : nullptr;
        blk.f1 = L > 0 ? w.f1.data() + b0 : nullptr;
        blk.first = b0 == 0;
        if (tn) {
            blk.d2 = w.d2.data();
            blk.lq = w.lq.data();
        }
        if (pair) {
            blk.pair = true;
            blk.pf = w.pf.data() + b0;
        }
        density_block(blk);
    }
    if (hold) // (only with a signal state: the densities are there)
        hold_beyond_reach(z, N, p, *hold, w.f0.data(), w.f1.data());
    const int C = stat_comp(p);
    Trial trials[kMaxTrials];
    const int count = tn ? trials_of(p, trials) : 0;

    if (L == 0) {
        // No signal state: every step is null (posterior 1) and has lfdr 1; the log-likelihood
        // is the sum of the null's log densities, which are the shifts.
        stats[kStatInit] = 1.0;
        stats[kStatInit + 1] = 0.0;
        stats[kStatTrans] = double(n - 1);
        for (int i = 1; i < 4; ++i)
            stats[kStatTrans + i] = 0.0;
        if (tn) {
            double ng[2][4] = {}, tsum[kMaxTrials][kNullPer][4] = {};
            for (std::int64_t s = 0; s < n; s += kWindow)
                null_sums(z + s, s, std::min(kWindow, n - s), trials, count, blk, w, ng, tsum, shift_acc);
            null_stats_out(ng, tsum, count, stats);
        }
        const double sum_shift = lanes(shift_acc);
        stats[stat_loglik(p)] = sum_shift;
        if (lfdr_out)
            for (std::size_t t = 0; t < N; ++t)
                lfdr_out[scatter ? scatter[t] : std::int64_t(t)] = 1.0;
        return sum_shift;
    }
    const double sum_shift = lanes(shift_acc);
    w.scale.resize(N);

    // Forward, window by window: window j covers rows j*W .. min(n-1, (j+1)*W), its alpha in
    // its own state-column block of 2*(W+1) doubles. A one-step series is one window of one row:
    // its emission under the initial distribution, no move (the routines return at once for
    // n = 1 but calLfdr, which gives the step's lfdr from row 0 and beta = (1, 1)).
    const std::int64_t W = kWindow, windows = std::max<std::int64_t>(1, (n - 1 + W - 1) / W);
    const std::size_t wsize = std::size_t(2 * (W + 1));
    w.alpha.resize(std::size_t(windows) * wsize);
    w.trans.resize(std::size_t(4 * W));
    for (std::int64_t t = 0; t < W; ++t) {
        w.trans[std::size_t(4 * t)] = p.trans[0][0];
        w.trans[std::size_t(4 * t + 1)] = p.trans[1][0];
        w.trans[std::size_t(4 * t + 2)] = p.trans[0][1];
        w.trans[std::size_t(4 * t + 3)] = p.trans[1][1];
    }
    // Spacing by position: each move's decay factors are formed once, with its window's
    // matrices before the window's forward pass, and kept for the whole series (16 bytes a
    // step), so that the backward pass forms the window's matrices again and the rates' sums
    // from them without a second exponential. The matrices themselves (32 bytes a move) are
    // not kept: formed per window, they stay in cache. With a table of the fit's distinct gaps
    // each move's matrix is copied from the table's by its slot, in both passes, and in the
    // backward one its decay factors as well, into one window's room: nothing is kept per move.
    const bool sp = spaced(p), tab = sp && slots;
    const double ra = p.rate[0], rb = p.rate[1];
    if (sp) {
        const std::size_t moves = N > 0 ? N - 1 : 0, room = tab ? std::min(moves, std::size_t(W)) : moves;
        w.ge.resize(room);
        w.gm.resize(room);
    }
    // The pair factors of a window's moves: P00 and P10 of the move into step t times the
    // ratios of the null's AR and stationary laws at t to the larger of the two (one of them
    // is 1), from the base matrices (the window's own under spacing, else the parameters').
    // (which of the two is 1 is chosen by the factor's sign bit as a mask, not a branch: the
    // sign changes from step to step with the data, and a mispredicted branch a step cost more
    // than the rest of this loop)
    auto pair_trans = [&](std::int64_t s, int m) {
        const double *pf = w.pf.data() + s + 1;
        double *tr = w.trans.data();
        constexpr std::uint64_t kSign = std::uint64_t(1) << 63, kOne = 0x3FF0000000000000u; // 1.0
        for (std::int64_t i = 0; i + 1 < m; ++i) {
            std::uint64_t f;
            std::memcpy(&f, pf + i, sizeof f);
            const std::uint64_t a = f & ~kSign, neg = std::uint64_t(0) - (f >> 63); // all ones: signbit set
            const std::uint64_t rc_bits = (a & neg) | (kOne & ~neg), rm_bits = (kOne & neg) | (a & ~neg);
            double rc, rm;
            std::memcpy(&rc, &rc_bits, sizeof rc);
            std::memcpy(&rm, &rm_bits, sizeof rm);
            const double b00 = sp ? tr[4 * i] : p.trans[0][0], b10 = sp ? tr[4 * i + 1] : p.trans[1][0];
            tr[4 * i] = b00 * rc;
            tr[4 * i + 1] = b10 * rm;
        }
    };
    const double *f0 = w.f0.data(), *f1 = w.f1.data(), *tr = w.trans.data();
    double *scale = w.scale.data();
    auto window_rows = [&](std::int64_t j) { return std::min(n - 1, (j + 1) * W) - j * W + 1; };
    for (std::int64_t j = 0; j < windows; ++j) {
        const std::int64_t s = j * W;
        const int m = int(window_rows(j));
        if (tab)
            slot_matrices(ra, rb, slots->slot + s + 1, slots->rec, m - 1, w.trans.data());
        else if (sp)
            decay_moves(ra, rb, gap + s + 1, m - 1, w.ge.data() + s, w.gm.data() + s, w.trans.data());
        if (pair)
            pair_trans(s, m);
        double *a = w.alpha.data() + std::size_t(j) * wsize;
        if (j == 0) {
            const double u0 = p.init[0] * f0[0], u1 = p.init[1] * f1[0];
            scale[0] = 1.0 / (u0 + u1);
            a[0] = u0 * scale[0];
            a[m] = u1 * scale[0];
        } else {
            const double *prev = a - wsize;
            const std::int64_t pm = W + 1;
            a[0] = prev[pm - 1];
            a[m] = prev[2 * pm - 1];
        }
        calAlpha(a, scale + s, tr, f0 + s, f1 + s, &m);
    }
    const double loglik = log_likelihood(scale, n, sum_shift);

    // Backward, window by window from the end, each window's posteriors reduced to its partial
    // sums at once; the partial sums are then added in window order.
    w.beta.resize(wsize);
    w.gamma.resize(wsize);
    w.xi.resize(std::size_t(4 * W));
    w.lfdr.resize(std::size_t(W + 1));
    w.part.resize(std::size_t(windows) * (sizeof(Partial) / sizeof(double)));
    Partial *parts = reinterpret_cast<Partial *>(w.part.data());
    const double *comp = w.comp.data();
    double next0 = 1.0, next1 = 1.0;
    for (std::int64_t j = windows - 1; j >= 0; --j) {
        const std::int64_t s = j * W;
        const int m = int(window_rows(j));
        const bool last = j == windows - 1;
        const double *a = w.alpha.data() + std::size_t(j) * wsize;
        double *b = w.beta.data(), *g = w.gamma.data(), *xi = w.xi.data(), *lf = w.lfdr.data();
        b[m - 1] = next0;
        b[2 * m - 1] = next1;
        if (sp && j > 0) {
            // The windows run backwards, each read forwards: the hardware's prefetch meets the
            // next window's decay factors and gaps only after its first misses, so they are
            // asked for here, a window ahead.
            const std::int64_t ps = s - W;
            for (std::int64_t i = 0; i < W; i += 8) {
                if (tab) {
                    if (i % 16 == 0)
                        __builtin_prefetch(slots->slot + ps + 1 + i);
                } else {
                    __builtin_prefetch(w.ge.data() + ps + i);
                    __builtin_prefetch(w.gm.data() + ps + i);
                }
                __builtin_prefetch(gap + ps + 1 + i);
            }
        }
        // (the window's decay factors: kept per move, or from the table into the window's room)
        double *ge = w.ge.data() + (tab ? 0 : s), *gm = w.gm.data() + (tab ? 0 : s);
        if (tab)
            slot_moves(ra, rb, slots->slot + s + 1, slots->rec, m - 1, ge, gm, w.trans.data());
        else if (sp)
            move_matrices(ra, rb, ge, gm, m - 1, w.trans.data());
        if (pair)
            pair_trans(s, m);
        calBeta(b, scale + s, tr, f0 + s, f1 + s, &m);
        next0 = b[0];
        next1 = b[m];
        calGamma(a, b, tr, f0 + s, f1 + s, g, xi, &m);
        calLfdr(a, b, lf, &m);
        // There is no move out of the last step: its posterior is the lfdr.
        const std::int64_t rows = last ? m : m - 1;
        if (last) {
            g[m - 1] = lf[m - 1];
            g[2 * m - 1] = 1.0 - lf[m - 1];
        }
        if (lfdr_out) {
            if (scatter)
                for (std::int64_t r = 0; r < rows; ++r)
                    lfdr_out[scatter[s + r]] = lf[r];
            else
                std::memcpy(lfdr_out + s, lf, std::size_t(rows) * sizeof(double));
        }
        Partial &P = parts[j];
        std::memset(&P, 0, sizeof P);
        P.init[0] = g[0];
        P.init[1] = g[m];
        for (std::int64_t r = 0; r + 1 < m; ++r)
            for (int i = 0; i < 4; ++i)
                P.moves[r % 2][i] += xi[4 * r + i];
        if (sp)
            rate_sums(ra, rb, gap + s + 1, ge, gm, xi, m - 1, P.rate);
        const double *g0 = g, *g1 = g + m, *zs = z + s;
        if (tn) // (pair: a signal state is there)
            null_sums_pair(zs, g0, xi, s, m, trials, count, blk, w, P.ng, P.tn);
        // Weighted moments about the current means (close to the new ones, so that the
        // shifted second moment loses no precision), each component's in a loop compiled per
        // path.
        const double *f1s = f1 + s;
        for (int l = 0; l < L; ++l)
            moment_sums(zs, g1, comp + std::size_t(l) * N + std::size_t(s), f1s, p.mean[l], rows, P.mom[l]);
    }

    // Window partial sums in window order, then the lanes as (l0 + l1) + (l2 + l3).
    Partial T = parts[0];
    for (std::int64_t j = 1; j < windows; ++j) {
        const Partial &P = parts[j];
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 4; ++i)
                T.moves[h][i] += P.moves[h][i];
        for (int k = 0; k < 4; ++k) {
            T.ng[0][k] += P.ng[0][k];
            T.ng[1][k] += P.ng[1][k];
        }
        for (int c = 0; c < count; ++c)
            for (int q = 0; q < kNullPer; ++q)
                for (int k = 0; k < 4; ++k)
                    T.tn[c][q][k] += P.tn[c][q][k];
        for (int c = 0; c < L; ++c)
            for (int q = 0; q < 3; ++q)
                for (int k = 0; k < 4; ++k)
                    T.mom[c][q][k] += P.mom[c][q][k];
        if (sp)
            for (int q = 0; q < kRateStats; ++q)
                for (int k = 0; k < 4; ++k)
                    T.rate[q][k] += P.rate[q][k];
    }
    stats[kStatInit] = T.init[0];
    stats[kStatInit + 1] = T.init[1];
    for (int i = 0; i < 4; ++i)
        stats[kStatTrans + i] = T.moves[0][i] + T.moves[1][i];
    if (tn)
        null_stats_out(T.ng, T.tn, count, stats);
    for (int c = 0; c < L; ++c)
        for (int q = 0; q < 3; ++q)
            stats[C + 3 * c + q] = lanes(T.mom[c][q]);
    if (sp)
        for (int q = 0; q < kRateStats; ++q)
            stats[stat_rate(p) + q] = lanes(T.rate[q]);
    stats[stat_loglik(p)] = loglik;
    return loglik;
}

// Whether any step of the series lies beyond the null's reach (r: the reach), with a signal
// state to hold its ratio against. (the reach is sought only when the farthest step might lie
// beyond it: one look at the tail)
bool beyond_reach(const double *z, std::int64_t n, const quorvel_params &p, TailReach &r) {
    if (p.components < 1)
        return false;
    double far = 0;
    for (std::int64_t t = 0; t < n; ++t)
        far = std::max(far, std::fabs(z[t] - p.null_mean));
    return tail_reach(p, n, r, far);
}

// The lfdr alone of an E-step under p, the ratios beyond the reach held when it is given.
void lfdr_pass(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *lfdr_out,
               const std::int64_t *scatter, const double *gap, const GapSlots *slots, const TailReach *hold) {
    std::vector<double> scratch(std::size_t(stats_length(p)));
    estep_pass(z, n, p, w, scratch.data(), lfdr_out, scatter, gap, slots, hold);
}

} // namespace

double estep(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *stats,
             double *lfdr_out, const std::int64_t *scatter, const double *gap, const GapSlots *slots,
             bool *held_later) {
    // The lfdr of a series with steps beyond the null's reach comes from a second pass with
    // their ratio held; the statistics and the log-likelihood stay the model's own.
    TailReach r;
    if (lfdr_out) {
        const bool beyond = beyond_reach(z, n, p, r);
        if (held_later)
            *held_later = beyond;
        else if (beyond) {
            const double ll = estep_pass(z, n, p, w, stats, nullptr, scatter, gap, slots, nullptr);
            lfdr_pass(z, n, p, w, lfdr_out, scatter, gap, slots, &r);
            return ll;
        }
    }
    return estep_pass(z, n, p, w, stats, lfdr_out, scatter, gap, slots, nullptr);
}

void held_lfdr(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *lfdr_out,
               const std::int64_t *scatter, const double *gap, const GapSlots *slots) {
    TailReach r;
    lfdr_pass(z, n, p, w, lfdr_out, scatter, gap, slots, beyond_reach(z, n, p, r) ? &r : nullptr);
}

int trial_dfs(const quorvel_params &p, double (&df)[kMaxTrials]) {
    df[0] = p.null_df;
    if (!(p.null_df_step > 1))
        return 1;
    df[1] = std::max(p.null_df / p.null_df_step, kDfMin);
    df[2] = std::min(p.null_df * p.null_df_step, kDfMax);
    return 3;
}

namespace {

// Bisection for the root of a function that is positive at lo and negative at hi, to the last
// bit or for `cap` halvings: a fixed, deterministic sequence of evaluations.
template <class F> double bisect(F f, double lo, double hi, double width, int cap) {
    for (int i = 0; i < cap && hi - lo > width; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi)
            break;
        (f(mid) > 0 ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
}

// The t null's M-step. Q_S, the expected log-likelihood given the states' posteriors g, is
// raised in two moves, so that the likelihood never falls:
//  0. df alone: the trial df (the E-step's df and df / step, df * step) with the largest
//     Q_S = G log c(df) - (df + 1) / 2 sum g log q (the scale's terms are common to all); the
//     step doubles (at most 16) when a trial beside df wins and shrinks to its square root (at
//     least 1.001) when df does, a pattern search that finds df in a few iterations where the
//     latent weights' update alone crawls;
//  then, with the latent weights u of that df (ECM: each block the exact maximiser of the
//  expected complete log-likelihood Q given the others), with w = g u, x and y the previous and
//  the current z about the centre, G the null's mass and Gf its share in the stationary form
//  (the first steps, and the steps entered from signal):
//  1. the centre, given rho and sd: weighted least squares of z_t - rho z_(t-1) on 1 - rho over
//     the steps in AR form (weight w / (1 - rho^2)) and of z on 1 in the stationary form (weight w);
//  2. rho, given the centre and the innovation variance s2 = sd^2 (1 - rho^2): the maximiser of
//     2 r Sxy - r^2 Sxx + Gf s2 log(1 - r^2) - (1 - r^2) Syy_first on [-0.95, 0.95] (a root of
//     its derivative by bisection; the old rho is kept if it is no worse, so that Q never falls
//     where the function is not concave, and where move 3 meets a bound of sd, if the new rho
//     with its bounded sd is no better than the old with its);
//  3. sd, given both: sd^2 = (sum w (y - rho x)^2 / (1 - rho^2) + Syy_first) / G, within
//     [0.1, sd_max] (sd_max: twice the smallest signal sd, which keeps every signal sd on or
//     above its floor without moving it; reaching it is the signal's floor);
//  4. df: the root of log(df/2) + 1 - digamma(df/2) + sum g (log u - u) / G + digamma((df0 +
//     1)/2) - log((df0 + 1)/2), df0 the old df, within [2, 1000] (Q is concave in df there: the
//     left side falls with df).
// With joint (accelerated EM), move 0 also moves the scale. Every q (AR form 1 + (y - rho x)^2 /
// (sd^2 (1 - rho^2) df), stationary form 1 + y^2 / (sd^2 df)) depends on sd and df only through
// P = sd^2 df, so the E-step's sums of g log q at the trials are Q_S's exact sums on the three
// curves P_c = sd^2 df_c, and on each curve, with sd = sqrt(P_c / df),
//   Q_S(df) = G (lgamma((df + 1) / 2) - lgamma(df / 2)) - G log(P_c) / 2 - (df + 1) / 2 sum g log q
// (the constants of all curves dropped), concave in df, its maximiser the root of digamma((df + 1)
// / 2) - digamma(df / 2) = sum g log q / G, kept within df's bounds and within those that keep sd
// in [0.1, sd_max]. The best point of the three curves (the trial itself where the curve's
// maximiser is no better) is at least the pattern search's, so the likelihood still cannot fall;
// there the latent weights are the trial's times a1(df) / a1(df_c) (q unchanged), so moves 1 to 4
// start from its sums, rescaled. It maximises the expected log density itself rather than the
// latent weights' complete-data form, as ECME does for the t's df (Liu & Rubin 1994, Biometrika
// 81: 633-648), and across the ridge where df and the scale trade off, which the moves of df
// alone and of the scale alone cross in small steps: the no-signal model of bench/em_steps.py's
// ordinary study (a t null with df near 9 holding the signal in its tails) took 31 E-steps plain
// and 32 accelerated, 23 accelerated with this move, and the extrapolation, which cannot follow
// the pattern search's jumps, ended below plain EM on two of that benchmark's six studies, on
// none with it. Plain EM keeps its M-step, bit for bit.
void null_step(const double *S, quorvel_params &p, double sd_max, MstepInfo &info, bool joint) {
    const double G = S[kNullG] + S[kNullFirstG];
    if (!(G > 1e-8)) { // the null lost all its mass: keep it
        info.collapsed = true;
        return;
    }
    double df[kMaxTrials];
    const int count = trial_dfs(p, df);
    int best = 0;
    double qbest = 0;
    auto logq = [&](int c) { return S[kNullTrials + kNullPer * c + kNullLogQ]; }; // trial c's sum g log q
    for (int c = 0; c < count; ++c) {
        const double q = G * log_t_constant(df[c]) - 0.5 * (df[c] + 1.0) * logq(c);
        if (c == 0 || q > qbest) {
            best = c;
            qbest = q;
        }
    }
    double nu_j = df[best], sd_j = p.null_sd;
    if (joint) {
        // every curve's maximiser against the pattern search's winner, on the curves' scale
        const double sd0 = p.null_sd;
        auto curve = [&](double nu, double P, double lq) {
            return G * (lgamma_pos(0.5 * (nu + 1.0)) - lgamma_pos(0.5 * nu)) - 0.5 * G * log1(P) - 0.5 * (nu + 1.0) * lq;
        };
        double qj = curve(df[best], sd0 * sd0 * df[best], logq(best));
        for (int c = 0; c < count; ++c) {
            const double lq = logq(c), P = sd0 * sd0 * df[c];
            const double lo = std::max(kDfMin, P / (sd_max * sd_max)), hi = std::min(kDfMax, P / (kNullSdMin * kNullSdMin));
            if (!(lq > 0) || !(lo <= df[c] && df[c] <= hi))
                continue;
            const double target = lq / G;
            auto slope = [&](double nu) { return (digamma_pos(0.5 * (nu + 1.0)) - digamma_pos(0.5 * nu)) - target; };
            const double nu = !(slope(lo) > 0) ? lo : !(slope(hi) < 0) ? hi : bisect(slope, lo, hi, 1e-12, 100);
            const double q = curve(nu, P, lq);
            if (q > qj) {
                qj = q;
                best = c;
                nu_j = nu;
                sd_j = std::sqrt(P / nu);
            }
        }
    }
    if (count > 1)
        p.null_df_step = best == 0 ? std::max(std::sqrt(p.null_df_step), kDfStepMin)
                                   : std::min(2.0 * p.null_df_step, kDfStepMax);
    const double *T = S + kNullTrials + kNullPer * best; // the winner's sums
    double moved[kNullPer];
    if (joint && !(nu_j == df[best] && sd_j == p.null_sd)) {
        // the latent weights at (nu_j, sd_j): the trial's times f (the sums of w), sum g (log u -
        // u) by G log f less (f - 1) sum g u
        const double f = ((nu_j + 1.0) / nu_j) / ((df[best] + 1.0) / df[best]);
        for (int i = 0; i < kNullPer; ++i)
            moved[i] = T[i] * f;
        moved[kNullLogQ] = T[kNullLogQ];
        moved[kNullLogU] = T[kNullLogU] + G * log1(f) - (f - 1.0) * (T[kNullW] + T[kNullFirstW]);
        T = moved;
        p.null_sd = sd_j;
    }
    const double rho0 = p.null_rho, sd0 = p.null_sd, nu0 = nu_j;
    const double sw = T[kNullW], swx = T[kNullWX], swy = T[kNullWY], fw = T[kNullFirstW], fwy = T[kNullFirstWY];
    const double den = sw * ((1.0 - rho0) / (1.0 + rho0)) + fw;
    const double delta = den > 0 ? ((swy - rho0 * swx) / (1.0 + rho0) + fwy) / den : 0.0;
    // the sums about the new centre
    const double sxx = T[kNullWXX] - 2.0 * delta * swx + delta * delta * sw;
    const double sxy = T[kNullWXY] - delta * (swx + swy) + delta * delta * sw;
    const double syy = T[kNullWYY] - 2.0 * delta * swy + delta * delta * sw;
    const double fyy = std::max(T[kNullFirstWYY] - 2.0 * delta * fwy + delta * delta * fw, 0.0);
    p.null_mean = p.null_mean + delta;

    const double s2 = sd0 * sd0 * (1.0 - rho0 * rho0), gf = S[kNullFirstG];
    auto h = [&](double r) {
        return (2.0 * r * sxy - r * r * sxx) + gf * s2 * log1(1.0 - r * r) - (1.0 - r * r) * fyy;
    };
    auto dh = [&](double r) { return ((sxy - r * sxx) - gf * s2 * r / (1.0 - r * r)) + r * fyy; };
    double rho;
    if (!(dh(-kRhoMax) > 0))
        rho = -kRhoMax;
    else if (!(dh(kRhoMax) < 0))
        rho = kRhoMax;
    else
        rho = bisect(dh, -kRhoMax, kRhoMax, 1e-15, 100);
    if (!(h(rho) >= h(rho0)))
        rho = rho0;

    auto spread = [&](double r) { // sum w (y - r x)^2 / (1 - r^2) + Syy_first
        const double rss = std::max(syy - 2.0 * r * sxy + r * r * sxx, 0.0);
        return rss / (1.0 - r * r) + fyy;
    };
    auto free_sd = [&](double r) { return std::sqrt(spread(r) / G); }; // move 3's sd, before its bounds
    double sd = free_sd(rho);
    if (rho != rho0 && !(sd >= kNullSdMin && sd <= sd_max)) {
        // Move 2 held s2, so it moved sd to sqrt(s2 / (1 - rho^2)); where move 3 then meets a
        // bound of sd, the pair (rho, bounded sd) can be below where it started (at the floor 0.1
        // with rho falling in size, Q fell by 0.2 a step and the likelihood with it). So rho is
        // kept only if its pair beats the old rho's: Q's terms in rho and sd, -G log sd -
        // G_AR log(1 - rho^2) / 2 - (rss / (1 - rho^2) + Syy_first) / (2 sd^2), G_AR the AR
        // form's share of G; the old rho's pair is move 3 from the start, no lower than it.
        auto bounded = [&](double s) { return std::max(std::min(s, sd_max), kNullSdMin); };
        auto q = [&](double r, double s) {
            return -(G * log1(s) + 0.5 * S[kNullG] * log1(1.0 - r * r)) - 0.5 * (spread(r) / (s * s));
        };
        const double sd_old = free_sd(rho0);
        if (!(q(rho, bounded(sd)) >= q(rho0, bounded(sd_old)))) {
            rho = rho0;
            sd = sd_old;
        }
    }
    p.null_rho = rho;
    if (sd > sd_max) {
        sd = sd_max;
        info.sd_floor = true;
    }
    p.null_sd = std::max(sd, kNullSdMin);

    const double k = T[kNullLogU] / G + (digamma_pos(0.5 * (nu0 + 1.0)) - log1(0.5 * (nu0 + 1.0)));
    auto score = [&](double nu) { return ((log1(0.5 * nu) + 1.0) - digamma_pos(0.5 * nu)) + k; };
    if (!(score(kDfMin) > 0))
        p.null_df = kDfMin;
    else if (!(score(kDfMax) < 0))
        p.null_df = kDfMax;
    else
        p.null_df = bisect(score, kDfMin, kDfMax, 1e-12, 100);
}

} // namespace

quorvel_params mstep(const quorvel_params &old, const double *st, MstepInfo *info, bool joint) {
    quorvel_params p = old;
    MstepInfo local;
    const int L = old.components;
    if (L > 0) {
        // One series says little about its first state: unconstrained, the estimate collapses
        // to (1, 0) or (0, 1) and pins step 1's lfdr to 1 or 0 whatever its z. It is kept
        // within [kInitFloor, 1 - kInitFloor]; the clamp is the exact maximiser within those
        // bounds, so EM stays monotone.
        const double s0 = st[kStatInit] + st[kStatInit + 1];
        if (s0 > 0) {
            const double raw = st[kStatInit] / s0;
            const double p0 = std::min(std::max(raw, kInitFloor), 1.0 - kInitFloor);
            local.init_bound = p0 != raw;
            p.init[0] = p0;
            p.init[1] = 1.0 - p0;
        }
        for (int j = 0; j < 2; ++j) {
            const double n0 = st[kStatTrans + j], n1 = st[kStatTrans + j + 2];
            const double den = n0 + n1;
            if (den > 1e-300) { // a state never visited keeps its row
                p.trans[j][0] = n0 / den;
                p.trans[j][1] = n1 / den;
            }
        }
    }
    if (t_null(old)) {
        double sd_max = INFINITY;
        for (int l = 0; l < L; ++l)
            sd_max = std::min(sd_max, old.sd[l] / kSignalSdFloor);
        null_step(st + kStatNull, p, sd_max, local, joint);
    }
    // mean = c + sum(w d) / sum(w) and variance = sum(w d^2) / sum(w) - (mean - c)^2, c the
    // previous mean, the sd at least half the (new) null's. With |z| <= 1e100 and n < 2^31
    // every sum stays below 1e211.
    const double floor2 = (kSignalSdFloor * p.null_sd) * (kSignalSdFloor * p.null_sd);
    const int C = stat_comp(old);
    double all = 0;
    for (int l = 0; l < L; ++l) {
        const double *m = st + C + 3 * l;
        all += m[0];
        const double sw = m[0], swd = m[1], swdd = m[2];
        if (!(sw > 1e-8)) { // collapsed: too little mass to place a normal; keep the old one
            local.collapsed = true;
            continue;
        }
        const double shift = swd / sw;
        const double var = swdd / sw - shift * shift;
        if (!(var > floor2))
            local.sd_floor = true;
        p.mean[l] = p.mean[l] + shift;
        p.sd[l] = std::sqrt(std::max(var, floor2));
    }
    if (all > 1e-8)
        for (int l = 0; l < L; ++l)
            p.weight[l] = st[C + 3 * l] / all;
    if (info)
        *info = local;
    return p;
}

// The start, fixed so that fits are reproducible:
//  - initial probabilities (0.9, 0.1); transitions 0->1 = 0.05 and 1->0 = 0.2;
//  - the null N(0, 1), or for an estimated null the t with 30 degrees of freedom, no lag-1
//    dependence, centre the median of z and scale 1.4826 times the median absolute deviation
//    (at least 0.1);
//  - the signal components from the tenth of the z-values farthest from the null's centre
//    (of equal distances the larger value first), sorted and cut into L groups of equal size:
//    each component starts at its group's mean with weight 1/L and sd the larger of 1 and the
//    null's;
//  - the no-signal model (L = 0): the null alone.
namespace {

// --- the start's order statistics on threads ----------------------------------------------------
// With no -0 among the values, values that are equal have equal bits, so an order statistic,
// the set of the `keep` first values in a strict weak order whose ties are equal values, and
// that set sorted are each one sequence of bits however they are found: these give the serial
// search's bits on every number of threads.

// Values 0 .. n-1 (get(i)) in the order `less`: mid gets those between two splitters from an
// evenly spaced sample, which bracket ranks lo .. hi (lo <= hi < n), and before (when given)
// those ahead of the lower splitter; `ahead` is their count. False when the sample's bracket
// misses those ranks (the caller then searches in one piece).
template <class Get, class Less>
bool bracket(std::int64_t n, std::int64_t lo, std::int64_t hi, const Get &get, const Less &less, int k,
             std::vector<double> &mid, std::vector<double> *before, std::int64_t &ahead) {
    const std::int64_t S = std::min<std::int64_t>(n, 16384), margin = 192;
    std::vector<double> sample(static_cast<std::size_t>(S));
    for (std::int64_t i = 0; i < S; ++i)
        sample[std::size_t(i)] = get(i * (n / S));
    std::sort(sample.begin(), sample.end(), less);
    const std::int64_t ja = lo * S / n - margin, jb = hi * S / n + margin;
    const bool has_a = ja >= 0, has_b = jb < S;
    const double a = has_a ? sample[std::size_t(ja)] : 0.0, b = has_b ? sample[std::size_t(jb)] : 0.0;
    // (both sides formed, no branch: for a median each side is a coin toss)
    auto ahead_of = [&](double x) { return has_a & less(x, a); };
    auto behind = [&](double x) { return has_b & less(b, x); };
    // one pass: each chunk keeps its own values between the splitters (and ahead of them, when
    // wanted), then the chunks' in chunk order
    const int w = chunk_count(k, n);
    std::vector<std::vector<double>> cm(static_cast<std::size_t>(w)), ca(static_cast<std::size_t>(w));
    std::vector<std::int64_t> na(std::size_t(w), 0);
    chunks(k, n, [&](std::int64_t from, std::int64_t to, int c) {
        std::vector<double> &m = cm[std::size_t(c)], &f = ca[std::size_t(c)];
        std::int64_t x0 = 0;
        for (std::int64_t i = from; i < to; ++i) {
            const double x = get(i);
            const bool in_a = ahead_of(x), in_b = behind(x);
            x0 += in_a;
            if (!(in_a | in_b)) // (the few between the splitters)
                m.push_back(x);
            else if (before && in_a)
                f.push_back(x);
        }
        na[std::size_t(c)] = x0;
    });
    std::int64_t A = 0, M = 0;
    for (int c = 0; c < w; ++c) {
        A += na[std::size_t(c)];
        M += std::int64_t(cm[std::size_t(c)].size());
    }
    if (!(A <= lo && hi < A + M))
        return false;
    mid.clear();
    mid.reserve(std::size_t(M));
    for (std::vector<double> &m : cm) {
        mid.insert(mid.end(), m.begin(), m.end());
        std::vector<double>().swap(m);
    }
    if (before) {
        before->clear();
        before->reserve(std::size_t(A));
        for (std::vector<double> &f : ca) {
            before->insert(before->end(), f.begin(), f.end());
            std::vector<double>().swap(f);
        }
    }
    ahead = A;
    return true;
}

// The median of get(0 .. n-1) as median() above finds it (the mean of the two middle values
// for an even count), or NaN when the bracket fails.
template <class Get> double median_on(std::int64_t n, const Get &get, int k) {
    const std::int64_t h = n / 2, lo = n % 2 == 0 ? h - 1 : h;
    std::vector<double> mid;
    std::int64_t ahead = 0;
    if (!bracket(n, lo, h, get, std::less<double>(), k, mid, nullptr, ahead))
        return NAN;
    const auto at = mid.begin() + std::ptrdiff_t(h - ahead);
    std::nth_element(mid.begin(), at, mid.end());
    double m = *at;
    if (n % 2 == 0)
        m = 0.5 * (m + *std::max_element(mid.begin(), at));
    return m;
}

// Sorts v ascending: chunks on threads, then merged pairwise.
void sort_on(std::vector<double> &v, int k) {
    const std::int64_t n = std::int64_t(v.size());
    const int w = chunk_count(k, n);
    std::vector<std::int64_t> at(std::size_t(w) + 1);
    for (int c = 0; c <= w; ++c)
        at[std::size_t(c)] = n * c / w;
    chunks(k, n, [&](std::int64_t from, std::int64_t to, int) { std::sort(v.begin() + from, v.begin() + to); });
    std::vector<double> tmp(v.size());
    for (std::size_t width = 1; width < std::size_t(w); width *= 2) {
        const std::size_t pairs = (std::size_t(w) + 2 * width - 1) / (2 * width);
        tasks(k, std::int64_t(pairs), [&](std::int64_t q) {
            const std::size_t c0 = 2 * width * std::size_t(q), c1 = std::min(c0 + width, std::size_t(w)),
                              c2 = std::min(c0 + 2 * width, std::size_t(w));
            std::merge(v.begin() + at[c0], v.begin() + at[c1], v.begin() + at[c1], v.begin() + at[c2],
                       tmp.begin() + at[c0]);
        });
        v.swap(tmp);
    }
}

// The start's statistics on k threads; false (nothing set) where the serial search must run.
bool start_on(const double *z, std::int64_t n, int k, int max_components, StartData &d) {
    if (k < 2 || n < (std::int64_t(1) << 17))
        return false;
    const int w = chunk_count(k, n);
    std::vector<char> negzero(std::size_t(w), 0);
    chunks(k, n, [&](std::int64_t from, std::int64_t to, int c) {
        bool any = false;
        for (std::int64_t i = from; i < to; ++i)
            any |= z[i] == 0.0 && std::signbit(z[i]);
        negzero[std::size_t(c)] = any;
    });
    for (char c : negzero)
        if (c)
            return false;
    StartData r = d;
    if (r.estimated) {
        const double m = median_on(n, [z](std::int64_t i) { return z[i]; }, k);
        if (std::isnan(m))
            return false;
        const double mad = median_on(n, [z, m](std::int64_t i) { return std::fabs(z[i] - m); }, k);
        if (std::isnan(mad))
            return false;
        r.null_mean = m;
        r.null_sd = std::max(1.4826 * mad, kNullSdMin);
    }
    const std::size_t N = std::size_t(n);
    const std::int64_t keep = std::int64_t(std::min(N, std::max(std::size_t(std::max(max_components, 1)), (N + 9) / 10)));
    const double c = r.null_mean;
    auto farther = [c](double a, double b) { // (the serial search's order, without a branch)
        const double da = std::fabs(a - c), db = std::fabs(b - c);
        return (da > db) | ((da == db) & (a > b));
    };
    std::vector<double> mid, tails;
    std::int64_t ahead = 0;
    if (!bracket(n, keep - 1, keep - 1, [z](std::int64_t i) { return z[i]; }, farther, k, mid, &tails, ahead))
        return false;
    std::nth_element(mid.begin(), mid.begin() + std::ptrdiff_t(keep - 1 - ahead), mid.end(), farther);
    tails.insert(tails.end(), mid.begin(), mid.begin() + std::ptrdiff_t(keep - ahead));
    std::vector<double>().swap(mid);
    sort_on(tails, k);
    r.far.swap(tails);
    d = std::move(r);
    return true;
}

} // namespace

StartData start_data(const double *z, std::int64_t n, bool empirical, int max_components, int workers) {
    StartData d;
    d.null_mean = 0.0;
    d.null_sd = 1.0;
    d.estimated = empirical;
    if (start_on(z, n, workers, max_components, d))
        return d;
    const std::size_t N = std::size_t(n);
    std::vector<double> v(z, z + N);
    if (empirical) {
        const double m = median(v);
        for (std::size_t i = 0; i < N; ++i)
            v[i] = std::fabs(z[i] - m);
        d.null_mean = m;
        d.null_sd = std::max(1.4826 * median(v), kNullSdMin);
        v.assign(z, z + N);
    }
    // the tenth of the values farthest from the null's centre, at least one per component (a
    // fit has at least 10 steps per free parameter, so there a tenth is always enough)
    const std::size_t keep = std::min(N, std::max(std::size_t(std::max(max_components, 1)), (N + 9) / 10));
    const double c = d.null_mean;
    auto farther = [c](double a, double b) {
        const double da = std::fabs(a - c), db = std::fabs(b - c);
        return da > db || (da == db && a > b);
    };
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(keep - 1), v.end(), farther);
    v.resize(keep);
    std::sort(v.begin(), v.end());
    d.far.swap(v);
    return d;
}

quorvel_params start(const StartData &d, int L) {
    quorvel_params p;
    std::memset(&p, 0, sizeof p);
    p.null_mean = d.null_mean;
    p.null_sd = d.null_sd;
    p.null_df = d.estimated ? kDfStart : 0.0;
    p.null_df_step = d.estimated ? kDfStepStart : 0.0;
    p.null_rho = 0.0;
    p.components = L;
    if (L == 0) {
        p.init[0] = 1.0;
        p.trans[0][0] = 1.0;
        p.trans[1][1] = 1.0;
        return p;
    }
    p.init[0] = 0.9;
    p.init[1] = 0.1;
    p.trans[0][0] = 0.95;
    p.trans[0][1] = 0.05;
    p.trans[1][0] = 0.2;
    p.trans[1][1] = 0.8;
    const std::size_t keep = std::max(d.far.size(), std::size_t(1));
    for (int l = 0; l < L; ++l) {
        const std::size_t lo = std::size_t(l) * keep / std::size_t(L);
        const std::size_t hi = std::max(lo + 1, std::size_t(l + 1) * keep / std::size_t(L));
        double s = 0;
        for (std::size_t i = lo; i < hi && i < d.far.size(); ++i)
            s += d.far[i];
        p.mean[l] = s / double(std::min(hi, d.far.size()) - lo);
        p.sd[l] = std::max(1.0, d.null_sd);
        p.weight[l] = 1.0 / double(L);
    }
    return p;
}

quorvel_params start(const double *z, std::int64_t n, bool empirical, int L) {
    return start(start_data(z, n, empirical, L), L);
}

quorvel_params split_start(const quorvel_params &p) {
    quorvel_params s = p;
    const int L = p.components;
    int w = 0;
    for (int l = 1; l < L; ++l)
        if (p.weight[l] * p.sd[l] * p.sd[l] > p.weight[w] * p.sd[w] * p.sd[w])
            w = l;
    for (int l = L; l > w + 1; --l) {
        s.weight[l] = p.weight[l - 1];
        s.mean[l] = p.mean[l - 1];
        s.sd[l] = p.sd[l - 1];
    }
    const double half = 0.5 * p.sd[w];
    const double sd = std::max(0.8660254037844386 * p.sd[w], kSignalSdFloor * p.null_sd); // sqrt(3) / 2
    for (int k = 0; k < 2; ++k) {
        s.weight[w + k] = 0.5 * p.weight[w];
        s.mean[w + k] = k == 0 ? p.mean[w] - half : p.mean[w] + half;
        s.sd[w + k] = sd;
    }
    s.components = L + 1;
    s.null_df_step = t_null(p) ? kDfStepStart : 0.0; // the df search starts afresh
    return s;
}

int free_parameters(bool empirical, int L) { return (empirical ? 4 : 0) + (L > 0 ? 3 + 3 * L - 1 : 0); }

std::int64_t min_steps(bool empirical, int L) { return 10 * std::int64_t(free_parameters(empirical, std::max(L, 1))); }

bool params_finite(const quorvel_params &p) {
    bool ok = std::isfinite(p.init[0]) && std::isfinite(p.init[1]) && std::isfinite(p.null_mean) &&
              std::isfinite(p.null_sd) && std::isfinite(p.null_df) && std::isfinite(p.null_rho) &&
              std::isfinite(p.null_df_step) && std::isfinite(p.rate[0]) && std::isfinite(p.rate[1]);
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k)
            ok = ok && std::isfinite(p.trans[j][k]);
    for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
        ok = ok && std::isfinite(p.weight[l]) && std::isfinite(p.mean[l]) && std::isfinite(p.sd[l]);
    return ok;
}

bool signal_at_centre(const quorvel_params &p) {
    const int L = p.components;
    if (L == 0)
        return false;
    // logs of f0(c) and f1(c) at the centre c, the null's the t (or normal) of scale sd
    const double c = p.null_mean;
    const double l0 = (t_null(p) ? log_t_constant(p.null_df) : -kHalfLog2Pi) - log1(p.null_sd);
    double terms[QUORVEL_MAX_COMPONENTS], top = -INFINITY;
    for (int l = 0; l < L; ++l) {
        const double u = (c - p.mean[l]) / p.sd[l];
        terms[l] = (log1(p.weight[l]) - log1(p.sd[l]) - kHalfLog2Pi) - 0.5 * u * u;
        top = std::max(top, terms[l]);
    }
    for (int l = 0; l < L; ++l)
        terms[l] -= top;
    double e[QUORVEL_MAX_COMPONENTS], sum = 0;
    exp_nonpositive(terms, e, L);
    for (int l = 0; l < L; ++l)
        sum += e[l];
    return top + log1(sum) > l0;
}

bool null_not_standard(double mean, double sd, double df, double rho) {
    return std::fabs(mean) > 0.05 || std::fabs(sd - 1.0) > 0.05 || df < 30.0 || std::fabs(rho) > 0.05;
}

unsigned param_notes(const quorvel_params &p) {
    unsigned notes = 0;
    if (p.components == 0) {
        notes |= QUORVEL_NOTE_NO_SIGNAL;
    } else {
        if (p.init[0] <= kInitFloor || p.init[0] >= 1.0 - kInitFloor)
            notes |= QUORVEL_NOTE_INIT_BOUND;
        if (p.trans[0][0] < kStayFloor || p.trans[1][1] < kStayFloor)
            notes |= QUORVEL_NOTE_TRANS_BOUND;
    }
    if (t_null(p)) {
        if (p.null_sd <= kNullSdMin || p.null_df <= kDfMin || std::fabs(p.null_rho) >= kRhoMax)
            notes |= QUORVEL_NOTE_NULL_BOUND;
        if (null_not_standard(p.null_mean, p.null_sd, p.null_df, p.null_rho))
            notes |= QUORVEL_NOTE_NULL_NOT_STANDARD;
    }
    return notes;
}

} // namespace qfit
