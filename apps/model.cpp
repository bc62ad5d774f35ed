// EM for quorvel-lfdr: densities, the E-step through the library's four routines, the
// closed-form M-step, and the decision rules (LIS, and Benjamini-Hochberg for comparison).
#include "model.h"

#include "quorvel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace qapp {

namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178; // log(sqrt(2 pi))
constexpr double kInitFloor = 0.01;
constexpr std::size_t kBlock = 2048;

// A sum in four interleaved partial sums, combined as (s0 + s1) + (s2 + s3): a fixed order,
// the same on every machine, that the compiler can vectorise (a single running sum cannot be).
double sum4(const double *x, std::size_t n) {
    double a[4] = {0, 0, 0, 0};
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4)
        for (std::size_t k = 0; k < 4; ++k)
            a[k] += x[t + k];
    for (; t < n; ++t)
        a[t % 4] += x[t];
    return (a[0] + a[1]) + (a[2] + a[3]);
}

double median(std::vector<double> v) {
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
double log_likelihood(const std::vector<double> &scale, const std::vector<double> &shift) {
    double sum_log = 0;
    long exponent = 0;
    const std::size_t n = scale.size();
    const double sum_shift = sum4(shift.data(), n);
    for (std::size_t t = 0; t < n; t += 16) {
        double prod = 1;
        for (std::size_t i = t; i < std::min(n, t + 16); ++i) {
            int e;
            prod = std::frexp(prod * scale[i], &e); // in [0.5, 1): the next product stays in range
            exponent += e;
        }
        sum_log += std::log(prod);
    }
    return sum_shift - (sum_log + double(exponent) * 0.69314718055994530942);
}

} // namespace

// exp(x), x <= 0: x = k ln2 + r with |r| <= ln2/2, exp(r) from its Taylor series to r^12
// (truncation below 2^-53 relative), and 2^k applied in two halves so that results in
// the subnormal range round once. k is found with the 1.5 * 2^52 rounding trick and 2^k made
// from its bits, so the loop has no branches or conversions and vectorises.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
// Both clones do the same operations lane by lane (and no fused multiply-add), so the AVX2 one
// gives the bits of the SSE2 one, only faster. (Not under a sanitizer: the clone's resolver runs
// during relocation, before the sanitizer's runtime is up.)
__attribute__((target_clones("avx2", "default")))
#endif
void exp_nonpositive(const double *__restrict x, double *__restrict out, std::int64_t n) {
    const double kMagic = 0x1.8p52;
    const double kInvLn2 = 1.4426950408889634;
    const double kLn2Hi = 6.93147180369123816490e-01; // high bits of ln 2: k * kLn2Hi is exact
    const double kLn2Lo = 1.90821492927058770002e-10;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i] < -745.2 ? -745.2 : x[i];
        const double k = (v * kInvLn2 + kMagic) - kMagic;
        const double r = (v - k * kLn2Hi) - k * kLn2Lo;
        // Estrin's scheme: the same polynomial in a shallow tree, so that the latency of one
        // value does not serialise the loop.
        const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
        const double q01 = 1.0 + r, q23 = 0.5 + r * (1.0 / 6), q45 = 1.0 / 24 + r * (1.0 / 120);
        const double q67 = 1.0 / 720 + r * (1.0 / 5040), q89 = 1.0 / 40320 + r * (1.0 / 362880);
        const double qab = 1.0 / 3628800 + r * (1.0 / 39916800), qc = 1.0 / 479001600;
        const double p = (q01 + r2 * q23) + r4 * (q45 + r2 * q67) + r8 * ((q89 + r2 * qab) + r4 * qc);
        const double k1 = (k * 0.5 + kMagic) - kMagic; // k1 and k - k1 both lie in [-538, 0]
        const double k2 = k - k1;
        std::uint64_t b1, b2;
        const double m1 = k1 + kMagic, m2 = k2 + kMagic;
        std::memcpy(&b1, &m1, 8);
        std::memcpy(&b2, &m2, 8);
        b1 = (b1 + 1023) << 52; // the low bits of k + 1.5 * 2^52 hold k; shifted into the exponent
        b2 = (b2 + 1023) << 52;
        double s1, s2;
        std::memcpy(&s1, &b1, 8);
        std::memcpy(&s2, &b2, 8);
        out[i] = p * s1 * s2;
    }
}

// The start, fixed so that fits are reproducible:
//  - initial probabilities (0.9, 0.1); transitions 0->1 = 0.05 and 1->0 = 0.2;
//  - the null N(0, 1), or for an estimated null the median of z and 1.4826 times the median
//    absolute deviation (at least the variance floor);
//  - the signal components from the tenth of the z-values farthest from the null's centre
//    (at least L of them), sorted and cut into L groups of equal size: each component starts at
//    its group's mean with sd 1 and weight 1/L.
Params start(const std::vector<double> &z, const Options &opt) {
    Params p;
    p.init[0] = 0.9;
    p.init[1] = 0.1;
    p.trans[0][0] = 0.95;
    p.trans[0][1] = 0.05;
    p.trans[1][0] = 0.2;
    p.trans[1][1] = 0.8;
    p.null = {0.0, 1.0};
    if (opt.empirical_null) {
        const double m = median(z);
        std::vector<double> dev(z.size());
        for (std::size_t i = 0; i < z.size(); ++i)
            dev[i] = std::fabs(z[i] - m);
        p.null = {m, std::max(1.4826 * median(dev), std::sqrt(opt.var_floor))};
    }
    const std::size_t L = std::size_t(opt.components);
    std::vector<double> far(z);
    const double c = p.null.mean;
    const std::size_t keep = std::min(z.size(), std::max(L, (z.size() + 9) / 10));
    std::partial_sort(far.begin(), far.begin() + std::ptrdiff_t(keep), far.end(),
                      [c](double a, double b) { return std::fabs(a - c) > std::fabs(b - c); });
    far.resize(keep);
    std::sort(far.begin(), far.end());
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t lo = l * keep / L, hi = std::max(lo + 1, (l + 1) * keep / L);
        double s = 0;
        for (std::size_t i = lo; i < hi && i < keep; ++i)
            s += far[i];
        p.comp.push_back({s / double(std::min(hi, keep) - lo), 1.0});
        p.weight.push_back(1.0 / double(L));
    }
    return p;
}

// Densities are formed as logs and shifted per step by their largest term m_t before the
// exponential: a z far from every component would otherwise give f0 = f1 = 0 and turn the
// whole pass into NaN. A common factor per step leaves every posterior unchanged and adds
// sum(m_t) to the log-likelihood, which is -sum(log(scale)) + sum(m_t).
void e_step(const std::vector<double> &z, const Params &p, Estep &e) {
    const std::size_t n = z.size(), L = p.comp.size();
    // Buffers keep their size from one iteration to the next: no allocation, no clearing.
    e.f0.resize(n);
    e.f1.resize(n);
    e.shift.resize(n);
    const std::size_t stride = std::min(n, kBlock);
    e.work.resize((L + 1) * stride);
    e.comp_terms.resize(L);
    for (auto &c : e.comp_terms)
        c.resize(n);
    // Block by block, so that the log terms, the shift and the exponentials stay in cache
    // and only f0, f1 and the component terms go to memory.
    std::vector<double> cl(L), mu(L), isd(L);
    for (std::size_t l = 0; l < L; ++l) {
        cl[l] = std::log(p.weight[l]) - std::log(p.comp[l].sd) - kHalfLog2Pi;
        mu[l] = p.comp[l].mean;
        isd[l] = 1.0 / p.comp[l].sd;
    }
    const double c0 = -std::log(p.null.sd) - kHalfLog2Pi, mu0 = p.null.mean, isd0 = 1.0 / p.null.sd;
    double *l0 = e.work.data();
    for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
        const std::size_t m = std::min(kBlock, n - b0);
        const double *zb = z.data() + b0;
        double *shift = e.shift.data() + b0, *f0 = e.f0.data() + b0, *f1 = e.f1.data() + b0;
        for (std::size_t t = 0; t < m; ++t) {
            const double u = (zb[t] - mu0) * isd0;
            l0[t] = c0 - 0.5 * u * u;
            shift[t] = l0[t];
        }
        for (std::size_t l = 0; l < L; ++l) {
            double *out = l0 + (l + 1) * stride;
            for (std::size_t t = 0; t < m; ++t) {
                const double u = (zb[t] - mu[l]) * isd[l];
                out[t] = cl[l] - 0.5 * u * u;
                shift[t] = std::max(shift[t], out[t]);
            }
        }
        for (std::size_t t = 0; t < m; ++t)
            l0[t] -= shift[t];
        exp_nonpositive(l0, f0, std::int64_t(m));
        for (std::size_t l = 0; l < L; ++l) {
            double *lw = l0 + (l + 1) * stride, *term = e.comp_terms[l].data() + b0;
            for (std::size_t t = 0; t < m; ++t)
                lw[t] -= shift[t];
            exp_nonpositive(lw, term, std::int64_t(m)); // each component's share of f1, kept for the M-step
            if (l == 0)
                std::copy(term, term + m, f1);
            else
                for (std::size_t t = 0; t < m; ++t)
                    f1[t] += term[t];
        }
    }

    // The library's pass.
    const int N = int(n);
    e.trans.resize(4 * (n - 1));
    for (std::size_t t = 0; t + 1 < n; ++t) {
        e.trans[4 * t] = p.trans[0][0];
        e.trans[4 * t + 1] = p.trans[1][0];
        e.trans[4 * t + 2] = p.trans[0][1];
        e.trans[4 * t + 3] = p.trans[1][1];
    }
    e.alpha.resize(2 * n);
    e.scale.resize(n);
    const double u0 = p.init[0] * e.f0[0], u1 = p.init[1] * e.f1[0];
    e.scale[0] = 1.0 / (u0 + u1);
    e.alpha[0] = u0 * e.scale[0];
    e.alpha[n] = u1 * e.scale[0];
    calAlpha(e.alpha.data(), e.scale.data(), e.trans.data(), e.f0.data(), e.f1.data(), &N);
    e.beta.resize(2 * n);
    e.beta[n - 1] = e.beta[2 * n - 1] = 1.0;
    calBeta(e.beta.data(), e.scale.data(), e.trans.data(), e.f0.data(), e.f1.data(), &N);
    e.lfdr.resize(n);
    calLfdr(e.alpha.data(), e.beta.data(), e.lfdr.data(), &N);
    e.gamma.resize(2 * n);
    e.xi.resize(4 * (n - 1));
    calGamma(e.alpha.data(), e.beta.data(), e.trans.data(), e.f0.data(), e.f1.data(),
             e.gamma.data(), e.xi.data(), &N);
    // There is no move out of the last step: its posterior is the lfdr.
    e.gamma[n - 1] = e.lfdr[n - 1];
    e.gamma[2 * n - 1] = 1.0 - e.lfdr[n - 1];
    e.loglik = log_likelihood(e.scale, e.shift);
}

Params m_step(const std::vector<double> &z, const Params &old, const Estep &e, const Options &opt) {
    const std::size_t n = z.size(), L = old.comp.size();
    const double *g0 = e.gamma.data(), *g1 = e.gamma.data() + n;
    Params p = old;
    // One series says little about its first state: unconstrained, the estimate collapses to
    // (1, 0) or (0, 1) and pins step 1's lfdr to 1 or 0 whatever its z. It is kept within
    // [kInitFloor, 1 - kInitFloor]; the clamp is the exact maximiser within those bounds, so
    // EM stays monotone.
    const double s0 = g0[0] + g1[0];
    if (s0 > 0) {
        const double p0 = std::min(std::max(g0[0] / s0, kInitFloor), 1.0 - kInitFloor);
        p.init[0] = p0;
        p.init[1] = 1.0 - p0;
    }
    // Expected transition counts: one pass over xi, the blocks of even and odd moves summed
    // apart (two vector chains) and then added.
    double acc[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    const double *xi = e.xi.data();
    for (std::size_t t = 0; t + 1 < n; ++t)
        for (std::size_t i = 0; i < 4; ++i)
            acc[t % 2][i] += xi[4 * t + i];
    double num[2][2];
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k)
            num[j][k] = acc[0][j + 2 * k] + acc[1][j + 2 * k];
    for (int j = 0; j < 2; ++j) {
        const double den = num[j][0] + num[j][1];
        if (den > 1e-300) { // a state never visited keeps its row
            p.trans[j][0] = num[j][0] / den;
            p.trans[j][1] = num[j][1] / den;
        }
    }
    // Weighted moments in one pass, taken about the previous mean c (close to the new one, so
    // that the shifted second moment loses no precision): with d = z - c,
    // mean = c + sum(w d) / sum(w) and variance = sum(w d^2) / sum(w) - (mean - c)^2.
    auto moments = [&](auto weight, Normal prev, double &total) {
        const double c = prev.mean;
        double a[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
        std::size_t t = 0;
        for (; t + 4 <= n; t += 4)
            for (std::size_t k = 0; k < 4; ++k) {
                const double w = weight(t + k), d = z[t + k] - c;
                a[0][k] += w;
                a[1][k] += w * d;
                a[2][k] += w * d * d;
            }
        for (; t < n; ++t) {
            const double w = weight(t), d = z[t] - c;
            a[0][t % 4] += w;
            a[1][t % 4] += w * d;
            a[2][t % 4] += w * d * d;
        }
        const double sw = (a[0][0] + a[0][1]) + (a[0][2] + a[0][3]);
        const double swd = (a[1][0] + a[1][1]) + (a[1][2] + a[1][3]);
        const double swdd = (a[2][0] + a[2][1]) + (a[2][2] + a[2][3]);
        total = sw;
        if (!(sw > 1e-8)) // collapsed: too little mass to place a normal; keep the old one
            return prev;
        const double shift = swd / sw;
        const double var = swdd / sw - shift * shift;
        return Normal{c + shift, std::sqrt(std::max(var, opt.var_floor))};
    };
    if (opt.empirical_null) {
        double total;
        p.null = moments([g0](std::size_t t) { return g0[t]; }, old.null, total);
    }
    std::vector<double> mass(L, 0.0);
    const double *f1 = e.f1.data();
    for (std::size_t l = 0; l < L; ++l) {
        const double *term = e.comp_terms[l].data();
        // The component's responsibility; f1 = 0 only where the signal posterior is 0 too.
        auto resp = [=](std::size_t t) { return f1[t] > 0 ? g1[t] * (term[t] / f1[t]) : 0.0; };
        p.comp[l] = moments(resp, old.comp[l], mass[l]);
    }
    const double all = std::accumulate(mass.begin(), mass.end(), 0.0);
    if (all > 1e-8)
        for (std::size_t l = 0; l < L; ++l)
            p.weight[l] = mass[l] / all;
    return p;
}

Fit fit(const std::vector<double> &z, const Options &opt,
        const std::function<void(int, double)> &progress) {
    Fit f;
    f.params = start(z, opt);
    Estep e;
    e_step(z, f.params, e);
    f.loglik_trace.push_back(e.loglik);
    for (int it = 1; it <= opt.max_iter; ++it) {
        const double before = e.loglik;
        f.params = m_step(z, f.params, e, opt);
        e_step(z, f.params, e);
        f.loglik_trace.push_back(e.loglik);
        f.iterations = it;
        if (progress)
            progress(it, e.loglik);
        if (std::fabs(e.loglik - before) <= opt.tol * std::fabs(e.loglik)) {
            f.converged = true;
            break;
        }
    }
    f.loglik = e.loglik;
    f.lfdr = e.lfdr;
    return f;
}

std::vector<int> lis(const std::vector<double> &lfdr, double q) {
    std::vector<std::size_t> order(lfdr.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lfdr[a] < lfdr[b]; });
    std::size_t k = 0;
    double sum = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        sum += lfdr[order[i]];
        if (sum / double(i + 1) <= q)
            k = i + 1;
    }
    std::vector<int> reject(lfdr.size(), 0);
    for (std::size_t i = 0; i < k; ++i)
        reject[order[i]] = 1;
    return reject;
}

std::vector<int> benjamini_hochberg(const std::vector<double> &z, double q) {
    const std::size_t n = z.size();
    std::vector<double> p(n);
    for (std::size_t i = 0; i < n; ++i)
        p[i] = std::erfc(std::fabs(z[i]) / std::sqrt(2.0));
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (p[order[i]] <= double(i + 1) * q / double(n))
            k = i + 1;
    std::vector<int> reject(n, 0);
    for (std::size_t i = 0; i < k; ++i)
        reject[order[i]] = 1;
    return reject;
}

} // namespace qapp
