// The command-line host's model: its exponential, EM's recovery of known parameters, the
// log-likelihood never going down, robustness on degenerate series, and the decisions' error
// rate and power beside Benjamini-Hochberg.
#include "model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

struct Truth {
    double p01, p10;
    qapp::Normal null;
    std::vector<double> weight;
    std::vector<qapp::Normal> comp;
};

struct Series {
    std::vector<double> z;
    std::vector<int> state;
};

Series simulate(const Truth &m, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Series s;
    int state = u(rng) < m.p01 / (m.p01 + m.p10);
    for (std::size_t t = 0; t < n; ++t) {
        double z;
        if (state == 0) {
            z = m.null.mean + m.null.sd * g(rng);
        } else {
            double pick = u(rng);
            std::size_t l = 0;
            while (l + 1 < m.weight.size() && pick > m.weight[l])
                pick -= m.weight[l++];
            z = m.comp[l].mean + m.comp[l].sd * g(rng);
        }
        s.z.push_back(z);
        s.state.push_back(state);
        state = state == 0 ? u(rng) < m.p01 : !(u(rng) < m.p10);
    }
    return s;
}

const Truth kTwoSided{0.03, 0.15, {0, 1}, {0.6, 0.4}, {{2.5, 1.0}, {-2.0, 0.8}}};

TEST(ExpNonpositive, WithinThreeUlpOfTheLibm) {
    std::vector<double> x, y;
    for (int i = 0; i <= 200000; ++i)
        x.push_back(-745.0 * i / 200000.0);
    x.insert(x.end(), {-0.0, -1e-300, -0x1p-30, -708.3964185322641, -709.0, -744.4, -745.13, -745.3,
                       -1e300, -INFINITY});
    y.resize(x.size());
    qapp::exp_nonpositive(x.data(), y.data(), std::int64_t(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (want >= 0x1p-1022)
            ASSERT_LE(std::fabs(y[i] - want), 3 * 0x1p-52 * want) << "x = " << x[i];
        else
            ASSERT_LE(std::fabs(y[i] - want), 0x1p-1074) << "x = " << x[i];
    }
    EXPECT_EQ(y[0], 1.0);
}

TEST(Fit, RecoversKnownParameters) {
    const Series s = simulate(kTwoSided, 20000, 11);
    qapp::Options opt;
    const qapp::Fit f = qapp::fit(s.z, opt);
    ASSERT_TRUE(f.converged);
    const qapp::Params &p = f.params;
    EXPECT_NEAR(p.trans[0][1], 0.03, 0.01);
    EXPECT_NEAR(p.trans[1][0], 0.15, 0.04);
    // The start orders components by value: the negative one comes first.
    EXPECT_NEAR(p.comp[0].mean, -2.0, 0.2);
    EXPECT_NEAR(p.comp[0].sd, 0.8, 0.15);
    EXPECT_NEAR(p.comp[1].mean, 2.5, 0.2);
    EXPECT_NEAR(p.comp[1].sd, 1.0, 0.15);
    EXPECT_NEAR(p.weight[1], 0.6, 0.08);
}

TEST(Fit, RecoversAnEmpiricalNull) {
    const Truth m{0.02, 0.2, {0.3, 1.25}, {1.0}, {{4.0, 1.0}}};
    const Series s = simulate(m, 20000, 12);
    qapp::Options opt;
    opt.empirical_null = true;
    opt.components = 1;
    const qapp::Fit f = qapp::fit(s.z, opt);
    EXPECT_NEAR(f.params.null.mean, 0.3, 0.06);
    EXPECT_NEAR(f.params.null.sd, 1.25, 0.06);
    EXPECT_NEAR(f.params.comp[0].mean, 4.0, 0.2);
}

struct Setting {
    const char *name;
    bool empirical;
    int components;
    std::vector<double> z; // empty: simulated from kTwoSided
};

void PrintTo(const Setting &s, std::ostream *os) { *os << s.name; }

class Monotone : public ::testing::TestWithParam<Setting> {};

// Every EM step's log-likelihood is at least the one before, up to rounding, and nothing is NaN.
TEST_P(Monotone, LogLikelihoodNeverDecreases) {
    const Setting &st = GetParam();
    for (std::uint64_t seed : {1, 2, 3}) {
        const std::vector<double> z = st.z.empty() ? simulate(kTwoSided, 3000, seed).z : st.z;
        qapp::Options opt;
        opt.empirical_null = st.empirical;
        opt.components = st.components;
        opt.max_iter = 300;
        opt.tol = 1e-12;
        const qapp::Fit f = qapp::fit(z, opt);
        for (std::size_t i = 1; i < f.loglik_trace.size(); ++i) {
            const double a = f.loglik_trace[i - 1], b = f.loglik_trace[i];
            ASSERT_TRUE(std::isfinite(b)) << "iteration " << i;
            ASSERT_GE(b, a - 1e-9 * std::fabs(a)) << "iteration " << i << " seed " << seed;
        }
        for (double v : f.lfdr)
            ASSERT_TRUE(v >= 0 && v <= 1) << v;
        if (!st.z.empty())
            break;
    }
}

std::vector<double> repeated(std::size_t n, double v) { return std::vector<double>(n, v); }

std::vector<double> with_outliers() {
    std::vector<double> z = simulate(kTwoSided, 2000, 5).z;
    z[10] = 60;  // far from every density: both would underflow without the per-step shift
    z[11] = -80;
    return z;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Monotone,
    ::testing::Values(Setting{"theoretical_L1", false, 1, {}}, Setting{"theoretical_L2", false, 2, {}},
                      Setting{"theoretical_L3", false, 3, {}}, Setting{"empirical_L2", true, 2, {}},
                      Setting{"empirical_L3", true, 3, {}},
                      // degenerate series: the variance floor and the collapse guard at work
                      Setting{"all_equal", true, 2, repeated(500, 0.5)}, Setting{"two_values", false, 3, {1.0, 1.0}},
                      Setting{"outliers", true, 2, with_outliers()}),
    [](const ::testing::TestParamInfo<Setting> &i) { return std::string(i.param.name); });

// On replicates, the LIS decisions keep the false discovery proportion near q and find more
// signals than Benjamini-Hochberg at the same q.
TEST(Decisions, FdpNearQAndPowerAboveBenjaminiHochberg) {
    const double q = 0.10;
    double fdp = 0, power = 0, bh_power = 0;
    const int reps = 6;
    for (int r = 0; r < reps; ++r) {
        const Series s = simulate(kTwoSided, 5000, 100 + std::uint64_t(r));
        const qapp::Fit f = qapp::fit(s.z, qapp::Options{});
        const std::vector<int> lis = qapp::lis(f.lfdr, q), bh = qapp::benjamini_hochberg(s.z, q);
        double rej = 0, false_rej = 0, hits = 0, bh_hits = 0, signals = 0;
        for (std::size_t t = 0; t < s.z.size(); ++t) {
            rej += lis[t];
            false_rej += lis[t] && !s.state[t];
            hits += lis[t] && s.state[t];
            bh_hits += bh[t] && s.state[t];
            signals += s.state[t];
        }
        fdp += (rej > 0 ? false_rej / rej : 0) / reps;
        power += hits / signals / reps;
        bh_power += bh_hits / signals / reps;
    }
    RecordProperty("mean_fdp", std::to_string(fdp));
    RecordProperty("power", std::to_string(power));
    RecordProperty("bh_power", std::to_string(bh_power));
    EXPECT_LT(fdp, q + 0.04);
    EXPECT_GT(fdp, q - 0.06);
    EXPECT_GT(power, bh_power + 0.1);
}

TEST(Decisions, LisRejectsTheLargestSetWithMeanAtMostQ) {
    // sorted: 0.01 0.02 0.15 0.2 0.5 0.9; running means 0.01 0.015 0.06 0.095 0.176 ...
    const std::vector<int> got = qapp::lis({0.5, 0.01, 0.2, 0.02, 0.9, 0.15}, 0.10);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 1, 1, 0, 1}));
}

} // namespace
