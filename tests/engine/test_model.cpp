// The engine's model: its exponential and densities on every path, EM's recovery of known parameters, the
// log-likelihood never going down, robustness on awkward series, and the decisions' error rate
// and power beside Benjamini-Hochberg.
#include "model.h"
#include "quorvel_fit.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

namespace {

using sim::kTwoSided;
using sim::simulate;

struct Fitted {
    int rc = -1;
    quorvel_result *r = nullptr;
    quorvel_error err{};
    ~Fitted() { quorvel_result_free(r); }
    quorvel_series_fit series(int s = 0) const {
        quorvel_series_fit f{};
        EXPECT_EQ(quorvel_result_series(r, s, &f), QUORVEL_OK);
        return f;
    }
    std::vector<double> lfdr() const {
        const double *p = quorvel_result_lfdr(r);
        return std::vector<double>(p, p + quorvel_result_steps(r));
    }
};

quorvel_options options(int components = 2, bool empirical = false) {
    quorvel_options o;
    quorvel_options_init(&o);
    o.components = components;
    o.null_model = empirical ? QUORVEL_NULL_EMPIRICAL : QUORVEL_NULL_THEORETICAL;
    o.threads = 1;
    return o;
}

void fit(Fitted &f, const std::vector<double> &z, const quorvel_options &o, const std::vector<int32_t> *series = nullptr) {
    f.rc = quorvel_fit(z.data(), int64_t(z.size()), series ? series->data() : nullptr, nullptr, &o, &f.r, &f.err);
}

std::vector<double> exp_inputs() {
    std::vector<double> x;
    for (int i = 0; i <= 200000; ++i)
        x.push_back(-745.0 * i / 200000.0);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-746.0, 0.0);
    for (int i = 0; i < 200000; ++i)
        x.push_back(u(rng));
    // the reduction's worst case r = -ln2/2, subnormal results, the clamp, and odd lengths
    // for the vector tails come from the sizes of the two sets
    x.insert(x.end(), {-0.0, -1e-300, -0x1p-30, -0.34657359027997264, -0.34657359027997259, -708.3964185322641,
                       -709.0, -744.4, -745.13, -745.3, -1e300, -INFINITY});
    return x;
}

TEST(ExpNonpositive, WithinThreeUlpOfTheLibm) {
    const std::vector<double> x = exp_inputs();
    std::vector<double> y(x.size());
    qfit::exp_nonpositive(x.data(), y.data(), std::int64_t(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (want >= 0x1p-1022)
            ASSERT_LE(std::fabs(y[i] - want), 3 * 0x1p-52 * want) << "x = " << x[i];
        else
            ASSERT_LE(std::fabs(y[i] - want), 0x1p-1074) << "x = " << x[i];
    }
    EXPECT_EQ(y[0], 1.0);
}

// The vector paths of the exponential and the density loops, each against the baseline.
struct VectorPath {
    const char *name;
    qfit::ExpPath path;
    bool (*available)();
};

void PrintTo(const VectorPath &p, std::ostream *os) { *os << p.name; }

class Paths : public ::testing::TestWithParam<VectorPath> {
  protected:
    void SetUp() override {
        if (!GetParam().available())
            GTEST_SKIP() << "skipped: the " << GetParam().name << " path needs instructions this CPU lacks";
    }
};

TEST_P(Paths, ExpGivesTheBaselineBits) {
    const qfit::ExpPath path = GetParam().path;
    const std::vector<double> x = exp_inputs();
    // every length from 0 to 40 at every offset from 0 to 7, for the vector loops' tails
    for (std::size_t off = 0; off < 8; ++off)
        for (std::size_t len = 0; len <= 40; ++len) {
            std::vector<double> a(len), b(len);
            ASSERT_TRUE(qfit::exp_nonpositive_path(qfit::ExpPath::Baseline, x.data() + 1000 + off, a.data(), std::int64_t(len)));
            ASSERT_TRUE(qfit::exp_nonpositive_path(path, x.data() + 1000 + off, b.data(), std::int64_t(len)));
            if (len > 0)
                ASSERT_EQ(0, std::memcmp(a.data(), b.data(), len * sizeof(double)));
        }
    std::vector<double> a(x.size()), b(x.size());
    ASSERT_TRUE(qfit::exp_nonpositive_path(qfit::ExpPath::Baseline, x.data(), a.data(), std::int64_t(x.size())));
    ASSERT_TRUE(qfit::exp_nonpositive_path(path, x.data(), b.data(), std::int64_t(x.size())));
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(double))) << "x = " << x[i];
}

TEST(Fit, RecoversKnownParameters) {
    const sim::Series s = simulate(kTwoSided, 20000, 11);
    Fitted f;
    fit(f, s.z, options());
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_series_fit sf = f.series();
    ASSERT_TRUE(sf.converged);
    const quorvel_params &p = sf.params;
    EXPECT_NEAR(p.trans[0][1], 0.03, 0.01);
    EXPECT_NEAR(p.trans[1][0], 0.15, 0.04);
    // The start orders components by value: the negative one comes first.
    EXPECT_NEAR(p.mean[0], -2.0, 0.2);
    EXPECT_NEAR(p.sd[0], 0.8, 0.15);
    EXPECT_NEAR(p.mean[1], 2.5, 0.2);
    EXPECT_NEAR(p.sd[1], 1.0, 0.15);
    EXPECT_NEAR(p.weight[1], 0.6, 0.08);
    EXPECT_EQ(sf.notes & QUORVEL_NOTE_NOT_CONVERGED, 0u);
}

TEST(Fit, RecoversAnEmpiricalNull) {
    const sim::Truth m{0.02, 0.2, {0.3, 1.25}, {1.0}, {{4.0, 1.0}}};
    const sim::Series s = simulate(m, 20000, 12);
    Fitted f;
    fit(f, s.z, options(1, true));
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_params p = f.series().params;
    EXPECT_NEAR(p.null_mean, 0.3, 0.06);
    EXPECT_NEAR(p.null_sd, 1.25, 0.06);
    EXPECT_NEAR(p.mean[0], 4.0, 0.2);
}

struct Setting {
    const char *name;
    bool empirical;
    int components;
    std::vector<double> z; // empty: simulated from kTwoSided
};

void PrintTo(const Setting &s, std::ostream *os) { *os << s.name; }

class Monotone : public ::testing::TestWithParam<Setting> {};

// Every EM step's log-likelihood is at least the one before, up to rounding, and nothing is
// NaN. The trace comes from the driver run by hand.
TEST_P(Monotone, LogLikelihoodNeverDecreases) {
    const Setting &st = GetParam();
    for (std::uint64_t seed : {1, 2, 3}) {
        const std::vector<double> z = st.z.empty() ? simulate(kTwoSided, 3000, seed).z : st.z;
        quorvel_options o = options(st.components, st.empirical);
        o.max_iter = 300;
        o.tol = 1e-12;
        quorvel_error err;
        quorvel_driver *d = quorvel_driver_new(z.data(), int64_t(z.size()), &o, &err);
        ASSERT_NE(d, nullptr) << err.message;
        std::vector<double> trace;
        quorvel_params p;
        while (quorvel_driver_params(d, &p) == QUORVEL_OK) {
            std::vector<double> stats(std::size_t(quorvel_stats_length(p.components)));
            ASSERT_EQ(quorvel_estep(z.data(), int64_t(z.size()), &p, &o, stats.data(), &err), QUORVEL_OK) << err.message;
            trace.push_back(stats.back());
            const int rc = quorvel_driver_feed(d, stats.data(), &err);
            ASSERT_TRUE(rc == 0 || rc == 1) << err.message;
        }
        quorvel_driver_free(d);
        ASSERT_GE(trace.size(), 2u);
        for (std::size_t i = 1; i < trace.size(); ++i) {
            const double a = trace[i - 1], b = trace[i];
            ASSERT_TRUE(std::isfinite(b)) << "iteration " << i;
            ASSERT_GE(b, a - 1e-9 * std::fabs(a)) << "iteration " << i << " seed " << seed;
        }
        Fitted f;
        fit(f, z, o);
        ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
        for (double v : f.lfdr())
            ASSERT_TRUE(v >= 0 && v <= 1) << v;
        if (!st.z.empty())
            break;
    }
}

std::vector<double> with_outliers() {
    std::vector<double> z = simulate(kTwoSided, 2000, 5).z;
    z[10] = 60; // far from every density: both would underflow without the per-step shift
    z[11] = -80;
    return z;
}

// All equal but one: two of the three components have nothing to hold.
std::vector<double> two_values(std::size_t n) {
    std::vector<double> z(n, 1.0);
    z.back() = 2.0;
    return z;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Monotone,
    ::testing::Values(Setting{"theoretical_L1", false, 1, {}}, Setting{"theoretical_L2", false, 2, {}},
                      Setting{"theoretical_L3", false, 3, {}}, Setting{"empirical_L2", true, 2, {}},
                      Setting{"empirical_L3", true, 3, {}},
                      // awkward series: the variance floor and the collapse guard at work
                      Setting{"jittered_copies", true, 2, sim::jittered(500, 0.5, 9)},
                      Setting{"two_values", false, 3, two_values(120)},
                      Setting{"outliers", true, 2, with_outliers()}),
    [](const ::testing::TestParamInfo<Setting> &i) { return std::string(i.param.name); });

// Benjamini-Hochberg at level q on two-sided p-values of N(0,1) z-values, for comparison.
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

// On replicates, the LIS decisions keep the false discovery proportion near q and find more
// signals than Benjamini-Hochberg at the same q.
TEST(Decisions, FdpNearQAndPowerAboveBenjaminiHochberg) {
    const double q = 0.10;
    double fdp = 0, power = 0, bh_power = 0;
    const int reps = 6;
    for (int r = 0; r < reps; ++r) {
        const sim::Series s = simulate(kTwoSided, 5000, 100 + std::uint64_t(r));
        Fitted f;
        quorvel_options o = options();
        o.q = q;
        fit(f, s.z, o);
        ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
        const uint8_t *lis = quorvel_result_reject(f.r);
        const std::vector<int> bh = benjamini_hochberg(s.z, q);
        double rej = 0, false_rej = 0, hits = 0, bh_hits = 0, signals = 0;
        for (std::size_t t = 0; t < s.z.size(); ++t) {
            rej += lis[t];
            false_rej += lis[t] && !s.state[t];
            hits += lis[t] && s.state[t];
            bh_hits += bh[t] && s.state[t];
            signals += s.state[t];
        }
        EXPECT_EQ(int64_t(rej), quorvel_result_rejected(f.r));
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
    const std::vector<double> lfdr{0.5, 0.01, 0.2, 0.02, 0.9, 0.15};
    std::vector<uint8_t> got(lfdr.size());
    std::vector<double> qv(lfdr.size());
    ASSERT_EQ(quorvel_decide(lfdr.data(), 6, 0.10, qv.data(), got.data(), nullptr), QUORVEL_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{0, 1, 1, 1, 0, 1}));
    EXPECT_EQ(qv[1], 0.01);
    EXPECT_EQ(qv[3], 0.015);
}

} // namespace

namespace {

// A block of densities gives the baseline's bits, on every block length.
TEST_P(Paths, DensityBlockGivesTheBaselineBits) {
    const sim::Series s = sim::simulate(sim::kTwoSided, 3000, 13);
    std::vector<double> z = s.z;
    z[5] = 1e100; // a log term of -5e199, shifted to exactly 0 or far below the clamp
    z[6] = -60;
    const int L = 3;
    const double cl[3] = {-1.5, -2.25, -30.0}, mu[3] = {-2.0, 2.5, 1e99}, isd[3] = {1.25, 1.0, 1e-99};
    for (std::int64_t m : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 2048}) {
        std::vector<double> out[2];
        for (int path = 0; path < 2; ++path) {
            const std::size_t M = std::size_t(m);
            std::vector<double> work((L + 2) * M), f0(M), f1(M),
                terms(L * M);
            double *tp[3] = {terms.data(), terms.data() + m, terms.data() + 2 * m};
            double acc[4] = {0, 0, 0, 0};
            const qfit::DensityBlock b{z.data(), m, std::size_t(m), L, -0.9189385332046727, 0.0, 1.0, cl, mu, isd,
                                       work.data(), f0.data(), f1.data(), tp, acc};
            ASSERT_TRUE(qfit::density_block(b, path ? GetParam().path : qfit::ExpPath::Baseline));
            out[path] = f0;
            out[path].insert(out[path].end(), f1.begin(), f1.end());
            out[path].insert(out[path].end(), terms.begin(), terms.end());
            out[path].insert(out[path].end(), acc, acc + 4);
        }
        ASSERT_EQ(0, std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double))) << "m = " << m;
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, Paths,
                         ::testing::Values(VectorPath{"avx2", qfit::ExpPath::Avx2, qfit::cpu_has_avx2},
                                           VectorPath{"avx512", qfit::ExpPath::Avx512, qfit::cpu_has_avx512}),
                         [](const ::testing::TestParamInfo<VectorPath> &i) { return std::string(i.param.name); });

} // namespace
