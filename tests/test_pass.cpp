// A full pass over a realistic series with per-step transitions, run as a host runs it and
// checked against an unscaled forward-backward pass in long double.
#include "quorvel.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using qt::full_pass;
using qt::simulate;

// A zero reference value has no relative error, so the absolute error stands in and the division
// by zero is avoided.
long double rel_err(long double got, long double want) {
    return want == 0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

// Counts the doubles between a and b by mapping their bit patterns to integers in numeric order.
// Negative values have the sign bit set and grow in magnitude as their bits grow, so they are
// mirrored below zero: -0.0 becomes 0, the same key as +0.0, and the smallest negative subnormal
// becomes -1.
std::int64_t ulp_distance(double a, double b) {
    auto key = [](double x) {
        const std::int64_t i = static_cast<std::int64_t>(qt::bits(x));
        return i < 0 ? INT64_MIN - i : i;
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

TEST(LibraryFullPass, MatchesUnscaledLongDoublePass) {
    const int n = 4000;
    const qt::PassInputs sim = simulate(n, 2024);
    const qt::PassArrays p = full_pass(sim);

    // Unscaled forward and backward probabilities: their products stay far inside the range
    // of long double (x87 extended, down to 1e-4951) over 4000 steps.
    std::vector<long double> A(2 * n), B(2 * n);
    // The cast comes first because a product of two doubles would already be rounded to double.
    A[0] = (long double)sim.pi[0] * sim.f0[0];
    A[n] = (long double)sim.pi[1] * sim.f1[0];
    for (int t = 1; t < n; ++t) {
        const double *T = &sim.trans[4 * (t - 1)];
        // Block t-1 holds the move from step t-1 to t, stored 0->0, 1->0, 0->1, 1->1, so state 0
        // gathers elements 0 and 1.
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

    // Each scale factor is the reciprocal of a forward row's sum, so the logs add up to -log(L).
    // The sum starts at step 0 and therefore needs row 0's factor too.
    long double loglik = 0;
    for (int t = 0; t < n; ++t)
        loglik -= std::log((long double)p.scale[t]);
    EXPECT_LT(rel_err(loglik, std::log(L)), 1e-12L);

    long double worst_lfdr = 0, worst_gamma = 0, worst_xi = 0;
    for (int t = 0; t < n; ++t) {
        const long double g0 = A[t] * B[t] / L, g1 = A[n + t] * B[n + t] / L;
        worst_lfdr = std::max(worst_lfdr, rel_err(p.lfdr[t], g0));
        // The last step has no outgoing move, so only lfdr is compared there.
        if (t + 1 < n) {
            worst_gamma = std::max({worst_gamma, rel_err(p.gamma[t], g0), rel_err(p.gamma[n + t], g1)});
            const double *T = &sim.trans[4 * t];
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) {
                    // From state j to state k is element j + 2k, weighted by the density of the
                    // destination: j=1, k=0 takes T[1] and f0[t+1].
                    const long double w = A[j * n + t] * T[j + 2 * k] * (k ? sim.f1[t + 1] : sim.f0[t + 1]) * B[k * n + t + 1] / L;
                    worst_xi = std::max(worst_xi, rel_err(p.xi[4 * t + j + 2 * k], w));
                }
        }
    }
    EXPECT_LT(worst_lfdr, 1e-12L);
    EXPECT_LT(worst_gamma, 1e-12L);
    EXPECT_LT(worst_xi, 1e-12L);
}

TEST(LibraryFullPass, RowsSumToOneAndLfdrAgreesWithGamma) {
    const int n = 4000;
    const qt::PassInputs sim = simulate(n, 2024);
    const qt::PassArrays p = full_pass(sim);
    const double eps = 0x1p-52;
    std::int64_t worst_ulps = 0;
    for (int t = 0; t < n; ++t) {
        SCOPED_TRACE(t);
        // Rows are multiplied by a rounded reciprocal, so their sum can miss 1 by a few last bits.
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
    // Recorded on passing runs too, so growth below the limit of 8 stays visible.
    RecordProperty("worst_lfdr_gamma_ulps", static_cast<int>(worst_ulps));
}

} // namespace
