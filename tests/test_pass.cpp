// A full pass over a realistic series with per-step transitions, checked against an unscaled
// forward-backward pass in long double, and loaded the way a host loads it (dlopen by path).
#include "quorvel.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// A simulated series: hidden states from a chain whose switching probabilities drift along
// the series, z-values N(0,1) under state 0 and N(2.5, 1) under state 1.
struct Simulated {
    int n;
    std::vector<double> f0, f1, trans;
    double pi[2] = {0.8, 0.2};
    explicit Simulated(int n_) : n(n_), f0(n_), f1(n_), trans(4 * (n_ - 1)) {
        qt::Rng rng(2024);
        auto normal = [&] { // Box-Muller
            const double u = rng.uniform() + 0x1p-54, v = rng.uniform();
            return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
        };
        int state = 0;
        for (int t = 0; t < n; ++t) {
            const double z = normal() + (state ? 2.5 : 0.0);
            f0[t] = std::exp(-0.5 * z * z) / 2.5066282746310002;
            f1[t] = std::exp(-0.5 * (z - 2.5) * (z - 2.5)) / 2.5066282746310002;
            if (t + 1 < n) {
                const double p01 = 0.02 + 0.08 * (0.5 + 0.5 * std::sin(t / 300.0));
                const double p10 = 0.1 + 0.2 * rng.uniform();
                double *T = &trans[4 * t];
                T[0] = 1 - p01; // 0 -> 0
                T[1] = p10;     // 1 -> 0
                T[2] = p01;     // 0 -> 1
                T[3] = 1 - p10; // 1 -> 1
                state = rng.uniform() < (state ? 1 - p10 : p01);
            }
        }
    }
};

struct Pass {
    int n;
    std::vector<double> alpha, beta, scale, lfdr, gamma, xi;
    explicit Pass(const Simulated &s)
        : n(s.n), alpha(2 * n), beta(2 * n), scale(n), lfdr(n), gamma(2 * n), xi(4 * (n - 1)) {
        const double u0 = s.pi[0] * s.f0[0], u1 = s.pi[1] * s.f1[0];
        scale[0] = 1 / (u0 + u1);
        alpha[0] = u0 * scale[0];
        alpha[n] = u1 * scale[0];
        calAlpha(alpha.data(), scale.data(), s.trans.data(), s.f0.data(), s.f1.data(), &n);
        beta[n - 1] = beta[2 * n - 1] = 1;
        calBeta(beta.data(), scale.data(), s.trans.data(), s.f0.data(), s.f1.data(), &n);
        calLfdr(alpha.data(), beta.data(), lfdr.data(), &n);
        calGamma(alpha.data(), beta.data(), s.trans.data(), s.f0.data(), s.f1.data(),
                 gamma.data(), xi.data(), &n);
    }
};

long double rel_err(long double got, long double want) {
    return want == 0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

std::int64_t ulp_distance(double a, double b) {
    auto key = [](double x) {
        const std::int64_t i = static_cast<std::int64_t>(qt::bits(x));
        return i < 0 ? INT64_MIN - i : i;
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

TEST(FullPass, MatchesUnscaledLongDoublePass) {
    const int n = 4000;
    const Simulated sim(n);
    const Pass p(sim);

    // Unscaled forward and backward probabilities: their products stay far inside the range
    // of long double (x87 extended, down to 1e-4951) over 4000 steps.
    std::vector<long double> A(2 * n), B(2 * n);
    A[0] = (long double)sim.pi[0] * sim.f0[0];
    A[n] = (long double)sim.pi[1] * sim.f1[0];
    for (int t = 1; t < n; ++t) {
        const double *T = &sim.trans[4 * (t - 1)];
        A[t] = (A[t - 1] * T[0] + A[n + t - 1] * T[1]) * sim.f0[t];
        A[n + t] = (A[t - 1] * T[2] + A[n + t - 1] * T[3]) * sim.f1[t];
    }
    B[n - 1] = B[2 * n - 1] = 1;
    for (int t = n - 2; t >= 0; --t) {
        const double *T = &sim.trans[4 * t];
        B[t] = (long double)T[0] * sim.f0[t + 1] * B[t + 1] + (long double)T[2] * sim.f1[t + 1] * B[n + t + 1];
        B[n + t] = (long double)T[1] * sim.f0[t + 1] * B[t + 1] + (long double)T[3] * sim.f1[t + 1] * B[n + t + 1];
    }
    const long double L = A[n - 1] + A[2 * n - 1];
    ASSERT_GT(L, 0.0L);

    long double loglik = 0;
    for (int t = 0; t < n; ++t)
        loglik -= std::log((long double)p.scale[t]);
    EXPECT_LT(rel_err(loglik, std::log(L)), 1e-12L);

    long double worst_lfdr = 0, worst_gamma = 0, worst_xi = 0;
    for (int t = 0; t < n; ++t) {
        const long double g0 = A[t] * B[t] / L, g1 = A[n + t] * B[n + t] / L;
        worst_lfdr = std::max(worst_lfdr, rel_err(p.lfdr[t], g0));
        if (t + 1 < n) {
            worst_gamma = std::max({worst_gamma, rel_err(p.gamma[t], g0), rel_err(p.gamma[n + t], g1)});
            const double *T = &sim.trans[4 * t];
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) {
                    const long double w = A[j * n + t] * T[j + 2 * k] * (k ? sim.f1[t + 1] : sim.f0[t + 1]) * B[k * n + t + 1] / L;
                    worst_xi = std::max(worst_xi, rel_err(p.xi[4 * t + j + 2 * k], w));
                }
        }
    }
    EXPECT_LT(worst_lfdr, 1e-12L);
    EXPECT_LT(worst_gamma, 1e-12L);
    EXPECT_LT(worst_xi, 1e-12L);
}

TEST(FullPass, RowsSumToOneAndLfdrAgreesWithGamma) {
    const int n = 4000;
    const Simulated sim(n);
    const Pass p(sim);
    const double eps = 0x1p-52;
    std::int64_t worst_ulps = 0;
    for (int t = 0; t < n; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(p.alpha[t] + p.alpha[n + t], 1.0, 2 * eps);
        if (t + 1 < n) {
            EXPECT_NEAR(p.gamma[t] + p.gamma[n + t], 1.0, 4 * eps);
            const double *x = &p.xi[4 * t];
            EXPECT_NEAR(x[0] + x[1] + x[2] + x[3], 1.0, 4 * eps);
            // Two formulas for the same posterior: equal up to a few roundings each.
            worst_ulps = std::max(worst_ulps, ulp_distance(p.lfdr[t], p.gamma[t]));
            EXPECT_LE(ulp_distance(p.lfdr[t], p.gamma[t]), 8) << p.lfdr[t] << " vs " << p.gamma[t];
        }
    }
    RecordProperty("worst_lfdr_gamma_ulps", static_cast<int>(worst_ulps));
}

} // namespace
