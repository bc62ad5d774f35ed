// The model's arithmetic: per-step densities, one series' E-step through the library's four
// routines into its statistics vector, the closed-form M-step and the deterministic start.
#include "model.h"

#include "quorvel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qfit {

namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178; // log(sqrt(2 pi))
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
            prod = std::frexp(prod * scale[i], &e);
            exponent += e;
        }
        sum_log += std::log(prod);
    }
    return sum_shift - (sum_log + double(exponent) * 0.69314718055994530942);
}

// Per window partial sums, four interleaved lanes (lane t % 4; windows start at multiples of
// 4, so the lane of a step is the same as in one pass over the series): weight, weight * d,
// weight * d^2 for the null and each component, and the moves in two lanes (t % 2).
struct Partial {
    double init[2];
    double moves[2][4];
    double mom[1 + QUORVEL_MAX_COMPONENTS][3][4];
};

} // namespace

double estep(const double *z, std::int64_t n, const quorvel_params &p, bool empirical, Workspace &w,
             double *stats, double *lfdr_out, const std::int64_t *scatter) {
    const std::size_t N = std::size_t(n);
    const int L = p.components;
    w.f0.resize(N);
    w.f1.resize(N);
    w.scale.resize(N);
    w.comp.resize(std::size_t(L) * N);
    const std::size_t stride = std::min(N, kBlock);
    w.work.resize(std::size_t(L + 2) * stride); // log terms of the null and each component, shifts

    // Densities are formed as logs and shifted per step by their largest term m_t before the
    // exponential: a z far from every component would otherwise give f0 = f1 = 0 and turn the
    // whole pass into NaN. A common factor per step leaves every posterior unchanged and adds
    // sum(m_t) to the log-likelihood, which is -sum(log(scale)) + sum(m_t).
    double cl[QUORVEL_MAX_COMPONENTS], mu[QUORVEL_MAX_COMPONENTS], isd[QUORVEL_MAX_COMPONENTS];
    for (int l = 0; l < L; ++l) {
        cl[l] = std::log(p.weight[l]) - std::log(p.sd[l]) - kHalfLog2Pi;
        mu[l] = p.mean[l];
        isd[l] = 1.0 / p.sd[l];
    }
    const double c0 = -std::log(p.null_sd) - kHalfLog2Pi, mu0 = p.null_mean, isd0 = 1.0 / p.null_sd;
    double shift_acc[4] = {0, 0, 0, 0}; // sum(m_t) in four lanes, (s0 + s1) + (s2 + s3)
    double *terms[QUORVEL_MAX_COMPONENTS];
    for (std::size_t b0 = 0; b0 < N; b0 += kBlock) {
        const std::size_t m = std::min(kBlock, N - b0);
        for (int l = 0; l < L; ++l)
            terms[l] = w.comp.data() + std::size_t(l) * N + b0; // each component's share of f1, kept for the M-step
        const DensityBlock blk{z + b0, std::int64_t(m), stride, L, c0, mu0, isd0, cl, mu, isd,
                               w.work.data(), w.f0.data() + b0, w.f1.data() + b0, terms, shift_acc};
        density_block(blk);
    }
    const double sum_shift = (shift_acc[0] + shift_acc[1]) + (shift_acc[2] + shift_acc[3]);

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
    const double *f0 = w.f0.data(), *f1 = w.f1.data(), *tr = w.trans.data();
    double *scale = w.scale.data();
    auto window_rows = [&](std::int64_t j) { return std::min(n - 1, (j + 1) * W) - j * W + 1; };
    for (std::int64_t j = 0; j < windows; ++j) {
        const std::int64_t s = j * W;
        const int m = int(window_rows(j));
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
        const double *g0 = g, *g1 = g + m, *zs = z + s;
        // Weighted moments about the current means (close to the new ones, so that the
        // shifted second moment loses no precision).
        auto moments = [&](auto weight, double c, double (&acc)[3][4]) {
            std::int64_t r = 0;
            for (; r + 4 <= rows; r += 4)
                for (int k = 0; k < 4; ++k) {
                    const double wt = weight(r + k), d = zs[r + k] - c;
                    acc[0][k] += wt;
                    acc[1][k] += wt * d;
                    acc[2][k] += wt * d * d;
                }
            for (; r < rows; ++r) {
                const double wt = weight(r), d = zs[r] - c;
                acc[0][r % 4] += wt;
                acc[1][r % 4] += wt * d;
                acc[2][r % 4] += wt * d * d;
            }
        };
        if (empirical)
            moments([g0](std::int64_t r) { return g0[r]; }, p.null_mean, P.mom[0]);
        const double *f1s = f1 + s;
        for (int l = 0; l < L; ++l) {
            const double *term = comp + std::size_t(l) * N + std::size_t(s);
            // The component's responsibility; f1 = 0 only where the signal posterior is 0 too.
            auto resp = [=](std::int64_t r) { return f1s[r] > 0 ? g1[r] * (term[r] / f1s[r]) : 0.0; };
            moments(resp, p.mean[l], P.mom[1 + l]);
        }
    }

    // Window partial sums in window order, then the lanes as (l0 + l1) + (l2 + l3).
    Partial T = parts[0];
    for (std::int64_t j = 1; j < windows; ++j) {
        const Partial &P = parts[j];
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 4; ++i)
                T.moves[h][i] += P.moves[h][i];
        for (int c = 0; c <= L; ++c)
            for (int q = 0; q < 3; ++q)
                for (int k = 0; k < 4; ++k)
                    T.mom[c][q][k] += P.mom[c][q][k];
    }
    stats[kStatInit] = T.init[0];
    stats[kStatInit + 1] = T.init[1];
    for (int i = 0; i < 4; ++i)
        stats[kStatTrans + i] = T.moves[0][i] + T.moves[1][i];
    for (int c = 0; c <= L; ++c)
        for (int q = 0; q < 3; ++q) {
            const double *a = T.mom[c][q];
            stats[kStatNull + 3 * c + q] = (a[0] + a[1]) + (a[2] + a[3]);
        }
    stats[stat_loglik(L)] = loglik;
    return loglik;
}

quorvel_params mstep(const quorvel_params &old, const double *st, bool empirical, MstepInfo *info) {
    quorvel_params p = old;
    MstepInfo local;
    // One series says little about its first state: unconstrained, the estimate collapses to
    // (1, 0) or (0, 1) and pins step 1's lfdr to 1 or 0 whatever its z. It is kept within
    // [kInitFloor, 1 - kInitFloor]; the clamp is the exact maximiser within those bounds, so
    // EM stays monotone.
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
    // mean = c + sum(w d) / sum(w) and variance = sum(w d^2) / sum(w) - (mean - c)^2, c the
    // previous mean. With |z| <= 1e100 and n < 2^31 every sum stays below 1e211.
    auto moments = [&](const double *m, double &mean, double &sd) {
        const double sw = m[0], swd = m[1], swdd = m[2];
        if (!(sw > 1e-8)) { // collapsed: too little mass to place a normal; keep the old one
            local.collapsed = true;
            return;
        }
        const double shift = swd / sw;
        const double var = swdd / sw - shift * shift;
        if (!(var > kVarFloor))
            local.var_floor = true;
        mean = mean + shift;
        sd = std::sqrt(std::max(var, kVarFloor));
    };
    if (empirical)
        moments(st + kStatNull, p.null_mean, p.null_sd);
    const int L = old.components;
    double all = 0;
    for (int l = 0; l < L; ++l) {
        const double *m = st + kStatComp + 3 * l;
        moments(m, p.mean[l], p.sd[l]);
        all += m[0];
    }
    if (all > 1e-8)
        for (int l = 0; l < L; ++l)
            p.weight[l] = st[kStatComp + 3 * l] / all;
    if (info)
        *info = local;
    return p;
}

// The start, fixed so that fits are reproducible:
//  - initial probabilities (0.9, 0.1); transitions 0->1 = 0.05 and 1->0 = 0.2;
//  - the null N(0, 1), or for an estimated null the median of z and 1.4826 times the median
//    absolute deviation (at least the square root of the variance floor);
//  - the signal components from the tenth of the z-values farthest from the null's centre
//    (of equal distances the larger value first), sorted and cut into L groups of equal size:
//    each component starts at its group's mean with sd 1 and weight 1/L.
StartData start_data(const double *z, std::int64_t n, bool empirical, int max_components) {
    StartData d;
    d.null_mean = 0.0;
    d.null_sd = 1.0;
    const std::size_t N = std::size_t(n);
    std::vector<double> v(z, z + N);
    if (empirical) {
        const double m = median(v);
        for (std::size_t i = 0; i < N; ++i)
            v[i] = std::fabs(z[i] - m);
        d.null_mean = m;
        d.null_sd = std::max(1.4826 * median(v), std::sqrt(kVarFloor));
        v.assign(z, z + N);
    }
    // the tenth of the values farthest from the null's centre, at least one per component (a
    // fit has at least 10 steps per free parameter, so there a tenth is always enough)
    const std::size_t keep = std::min(N, std::max(std::size_t(max_components), (N + 9) / 10));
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
    p.init[0] = 0.9;
    p.init[1] = 0.1;
    p.trans[0][0] = 0.95;
    p.trans[0][1] = 0.05;
    p.trans[1][0] = 0.2;
    p.trans[1][1] = 0.8;
    p.null_mean = d.null_mean;
    p.null_sd = d.null_sd;
    p.components = L;
    const std::size_t keep = std::max(d.far.size(), std::size_t(1));
    for (int l = 0; l < L; ++l) {
        const std::size_t lo = std::size_t(l) * keep / std::size_t(L);
        const std::size_t hi = std::max(lo + 1, std::size_t(l + 1) * keep / std::size_t(L));
        double s = 0;
        for (std::size_t i = lo; i < hi && i < d.far.size(); ++i)
            s += d.far[i];
        p.mean[l] = s / double(std::min(hi, d.far.size()) - lo);
        p.sd[l] = 1.0;
        p.weight[l] = 1.0 / double(L);
    }
    return p;
}

quorvel_params start(const double *z, std::int64_t n, bool empirical, int L) {
    return start(start_data(z, n, empirical, L), L);
}

int free_parameters(bool empirical, int L) { return 3 + 3 * L - 1 + (empirical ? 2 : 0); }

std::int64_t min_steps(bool empirical, int L) { return 10 * std::int64_t(free_parameters(empirical, L)); }

bool params_finite(const quorvel_params &p) {
    bool ok = std::isfinite(p.init[0]) && std::isfinite(p.init[1]) && std::isfinite(p.null_mean) &&
              std::isfinite(p.null_sd);
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k)
            ok = ok && std::isfinite(p.trans[j][k]);
    for (int l = 0; l < p.components; ++l)
        ok = ok && std::isfinite(p.weight[l]) && std::isfinite(p.mean[l]) && std::isfinite(p.sd[l]);
    return ok;
}

unsigned param_notes(const quorvel_params &p) {
    unsigned notes = 0;
    if (p.init[0] <= kInitFloor || p.init[0] >= 1.0 - kInitFloor)
        notes |= QUORVEL_NOTE_INIT_BOUND;
    if (p.trans[0][0] < kStayFloor || p.trans[1][1] < kStayFloor)
        notes |= QUORVEL_NOTE_TRANS_BOUND;
    return notes;
}

} // namespace qfit
