// The engine's model: its exponential and densities on every path, EM's recovery of known parameters, the
// log-likelihood never going down, robustness on awkward series, and the decisions' error rate
// and power beside Benjamini-Hochberg.
#include "fit_result.h"
#include "mathcore.h"
#include "model.h"
#include "quorvel_fit.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>

namespace {

using sim::kTwoSided;
using sim::simulate;

using Fitted = FitResult;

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

TEST(EngineExpNonpositive, WithinThreeUlpOfTheLibm) {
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

// Positive normal values over the whole range, the reduction's edges (sqrt(1/2) and sqrt(2)),
// values near 1 where the result is small, and odd lengths for the vector tails.
std::vector<double> log_inputs() {
    std::vector<double> x;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> e(-1021.0, 1023.0), u(0.0, 1.0);
    for (int i = 0; i < 200000; ++i)
        x.push_back(std::ldexp(1.0 + u(rng), int(std::floor(e(rng)))));
    for (int i = 0; i < 100000; ++i)
        x.push_back(1.0 + (u(rng) - 0.5) * 1e-3);
    for (int i = 0; i < 100000; ++i) // the densities' q = 1 + d^2 / df
        x.push_back(1.0 + std::pow(10.0, 8 * u(rng) - 6));
    x.insert(x.end(), {1.0, 2.0, 0.5, 0x1p-1022, 0x1.fffffffffffffp1023, 0.70710678118654746, 0.70710678118654757,
                       1.4142135623730949, 1.4142135623730951, 1.0 + 0x1p-52, 1.0 - 0x1p-53, 3.0});
    return x;
}

// Within one ulp of a long double reference, exactly 0 at 1, and exact on powers of 2 (k ln 2
// rounded once).
TEST(EngineLogPositive, WithinOneUlpOfAnExtendedReference) {
    const std::vector<double> x = log_inputs();
    std::vector<double> y(x.size());
    qfit::log_positive(x.data(), y.data(), std::int64_t(x.size()));
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double want = std::log((long double)x[i]);
        const double ulp = std::nextafter(std::fabs(double(want)), INFINITY) - std::fabs(double(want));
        const double err = double(std::fabs((long double)y[i] - want)) / ulp;
        worst = std::max(worst, err);
        ASSERT_LE(err, 1.0) << "x = " << x[i];
        ASSERT_EQ(y[i], qfit::log1(x[i])) << "x = " << x[i]; // the scalar gives the same bits
    }
    RecordProperty("worst_ulp", std::to_string(worst));
    EXPECT_EQ(qfit::log1(1.0), 0.0);
    EXPECT_EQ(qfit::log1(1024.0), double(10 * std::log(2.0L)));
}

// The scalar entry points over the same core: log_any takes every double (subnormals exact,
// the IEEE special cases as the C library gives them), log_scaled(x, s) is log(x 2^s) without
// rounding x 2^s; both within one ulp of a long double reference and the vector path's bits on
// normal x.
TEST(EngineLogScalar, SpecialCasesSubnormalsAndShifts) {
    EXPECT_EQ(qfit::log_any(0.0), -INFINITY);
    EXPECT_EQ(qfit::log_any(-0.0), -INFINITY);
    EXPECT_EQ(qfit::log_any(INFINITY), INFINITY);
    EXPECT_TRUE(std::isnan(qfit::log_any(-1.0)));
    EXPECT_TRUE(std::isnan(qfit::log_any(-INFINITY)));
    EXPECT_TRUE(std::isnan(qfit::log_any(NAN)));
    const struct {
        double x;
        int shift;
    } table[] = {{5e-324, 0}, {5e-324, -1}, {0x1p-1060, 7}, {0x1.fffffffffffffp-1023, 0}, {0x1p-1022, 0},
                 {3e-310, 0}, {0.3, -1}, {1.0, -1}, {1.0, 1}, {1.5, 1000}, {0x1.fffffffffffffp1023, 30},
                 {0.7071067811865476, -3}, {2.0, -2}};
    for (const auto &c : table) {
        const long double want = std::log((long double)c.x) + (long double)c.shift * std::log(2.0L);
        const double got = qfit::log_scaled(c.x, c.shift);
        const double ulp = std::nextafter(std::fabs(double(want)), INFINITY) - std::fabs(double(want));
        EXPECT_LE(double(std::fabs((long double)got - want)) / ulp, 1.0) << c.x << " * 2^" << c.shift;
        if (c.shift == 0)
            EXPECT_EQ(got, qfit::log_any(c.x)) << c.x;
    }
    EXPECT_EQ(qfit::log_scaled(2.0, -1), 0.0);
    for (const double x : log_inputs())
        ASSERT_EQ(qfit::log_any(x), qfit::log1(x)) << x;
}

// The inline frexp against the C library's, value and exponent: both signs, the ends of the
// normal range, the subnormals and specials it hands on, and a spread of ordinary values.
TEST(EngineSplitExponent, IsFrexpBitForBit) {
    std::vector<double> xs = {1.0, 0.5, 0.75, 0x1.fffffffffffffp-1, 2.0, 3.0, 1e-300, 1e300, 0x1p-1022,
                              0x1.fffffffffffffp1023, 0x1.fffffffffffffp-1023, 5e-324, 0.0, INFINITY, NAN};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-700.0, 700.0);
    for (int i = 0; i < 2000; ++i)
        xs.push_back(std::exp(u(rng)));
    for (std::size_t i = 0, m = xs.size(); i < m; ++i)
        xs.push_back(-xs[i]);
    for (const double x : xs) {
        int want_e = 0, got_e = 0;
        const double want = std::frexp(x, &want_e), got = qfit::split_exponent(x, got_e);
        std::uint64_t a, b;
        std::memcpy(&a, &want, 8);
        std::memcpy(&b, &got, 8);
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(got));
            continue;
        }
        EXPECT_EQ(a, b) << x;
        if (std::isfinite(x))
            EXPECT_EQ(want_e, got_e) << x;
    }
}

// lgamma and digamma over the engine's log against 40-digit values (mpmath), from x = 1e-3 (the
// recurrence all the way) past the switch to the asymptotic series at 12.
TEST(EngineSpecialFunctions, MatchHighPrecisionValues) {
    const struct {
        double x, lgamma, digamma;
    } table[] = {
        {1e-3, 6.90717888538385366168, -1000.57557193181027965},
        {0.1, 2.25271265173420590201, -10.4237549404110762321},
        {0.5, 0.572364942924700087072, -1.96351002602142347944},
        {1, 0.0, -0.577215664901532860607},
        {1.5, -0.120782237635245222346, 0.036489973978576520559},
        {2, 0.0, 0.422784335098467139393},
        {2.5, 0.284682870472919159632, 0.703156640645243187226},
        {3.7, 1.4280723266653881292, 1.16715353936151144095},
        {7.3, 7.1478925230222486921, 1.91782033563798607229},
        {11.9, 17.2584774505955220119, 2.43393353688253748591},
        {12, 17.5023078458738858393, 2.44266167997581201674},
        {12.5, 18.7343475119364457016, 2.48519565127491204815},
        {15, 25.1912211827386815001, 2.67434666166079370172},
        {30.5, 72.9534711841694083238, 3.40124366896166108443},
        {100, 359.134205369575398776, 4.6001618527380874002},
        {250.25, 1129.90376097764408748, 5.52046108552879143353},
        {500.5, 2608.22290441098665515, 6.21460826508874174288},
        {1000, 5905.22042320918121183, 6.90725519564881205205},
        {123456.5, 1323898.63066273704036, 11.7236400962681347202},
    };
    for (const auto &c : table) {
        // two ulp of the value; below 12 the recurrence subtracts the logs of numbers near 20,
        // which leaves a few ulp of 20 (the t density's constant, the only use, needs far less)
        EXPECT_NEAR(qfit::lgamma_pos(c.x), c.lgamma, std::max(4.5e-16 * std::fabs(c.lgamma), c.x < 12 ? 6e-15 : 0.0))
            << c.x;
        EXPECT_NEAR(qfit::digamma_pos(c.x), c.digamma, std::max(4.5e-16 * std::fabs(c.digamma), c.x < 12 ? 1.5e-15 : 0.0))
            << c.x;
    }
}

// The start found on threads (order statistics by brackets from a sample, the far values
// sorted in merged chunks) is the serial search's, bit for bit: odd and even counts, ties at
// the median and at the far values' boundary (values on a coarse grid, equal distances on both
// sides of the centre), both nulls; with -0 among the values the serial search itself runs.
TEST(EngineStart, OnThreadsIsTheSerialStartsBits) {
    std::mt19937_64 rng(21);
    std::normal_distribution<double> g(0.3, 1.7);
    struct Case {
        const char *name;
        std::size_t n;
        double grid; // 0: continuous values, else rounded to multiples of it
        bool negative_zero;
    };
    const Case cases[] = {{"continuous, odd", 200001, 0, false},   {"continuous, even", 200000, 0, false},
                          {"grid 0.5, odd", 150001, 0.5, false},   {"grid 0.25, even", 300000, 0.25, false},
                          {"grid 1, with -0", 140000, 1.0, true},  {"the least count, even", 131072, 0.125, false}};
    for (const Case &c : cases) {
        std::vector<double> z(c.n);
        for (double &v : z) {
            v = g(rng);
            if (c.grid > 0)
                v = std::round(v / c.grid) * c.grid;
        }
        if (c.negative_zero)
            for (std::size_t i = 0; i < c.n; i += 97)
                z[i] = -0.0;
        for (bool empirical : {true, false}) {
            const qfit::StartData one = qfit::start_data(z.data(), int64_t(c.n), empirical, 5, 1);
            for (int workers : {3, 8}) {
                const qfit::StartData many = qfit::start_data(z.data(), int64_t(c.n), empirical, 5, workers);
                const std::string what = std::string(c.name) + (empirical ? ", empirical" : ", theoretical") +
                                         ", " + std::to_string(workers) + " workers";
                EXPECT_EQ(0, std::memcmp(&one.null_mean, &many.null_mean, 8)) << what;
                EXPECT_EQ(0, std::memcmp(&one.null_sd, &many.null_sd, 8)) << what;
                ASSERT_EQ(one.far.size(), many.far.size()) << what;
                EXPECT_EQ(0, std::memcmp(one.far.data(), many.far.data(), one.far.size() * 8)) << what;
            }
        }
    }
}

// The vector paths of the exponential and the density loops, each against the baseline.
struct VectorPath {
    const char *name;
    qfit::ExpPath path;
    bool (*available)();
};

void PrintTo(const VectorPath &p, std::ostream *os) { *os << p.name; }

class EnginePaths : public ::testing::TestWithParam<VectorPath> {
  protected:
    void SetUp() override {
        if (!GetParam().available())
            GTEST_SKIP() << "skipped: the " << GetParam().name << " path needs instructions this CPU lacks";
    }
};

TEST_P(EnginePaths, ExpGivesTheBaselineBits) {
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

TEST(EngineFit, RecoversKnownParameters) {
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

TEST(EngineFit, RecoversAnEmpiricalNull) {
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

class EngineMonotone : public ::testing::TestWithParam<Setting> {};

// The log-likelihoods of the E-steps a driver asks for, run by hand, with the candidate each
// belongs to (a change of the number of components or of the null's kind marks a new one) and
// whether the driver took it as an accepted point.
struct Trace {
    std::vector<double> ll;
    std::vector<int> candidate;
    std::vector<bool> accepted;
    int kinds = 0;
    quorvel_series_fit result{};
};

void run_driver(const std::vector<double> &z, const quorvel_options &o, Trace &t) {
    quorvel_error err;
    qfit::Driver *raw = nullptr;
    ASSERT_EQ(qfit::Driver::create(z.data(), int64_t(z.size()), o, raw, &err), QUORVEL_OK) << err.message;
    std::unique_ptr<qfit::Driver> d(raw);
    int last = -1;
    while (!d->done()) {
        const quorvel_params p = d->params();
        std::vector<double> stats(std::size_t(quorvel_stats_length_for(&p)));
        ASSERT_EQ(quorvel_estep(z.data(), int64_t(z.size()), &p, &o, stats.data(), &err), QUORVEL_OK) << err.message;
        const int kind = 2 * p.components + (p.null_df > 0 ? 1 : 0);
        t.kinds += kind != last;
        last = kind;
        t.ll.push_back(stats.back());
        t.candidate.push_back(t.kinds);
        const int rc = d->feed(stats.data(), &err);
        ASSERT_TRUE(rc == 0 || rc == 1) << err.message;
        t.accepted.push_back(d->last_accepted());
    }
    t.result = qfit::series_fit(d->result(), int64_t(z.size()));
}

// Within each candidate the accepted points' log-likelihoods never go down (up to rounding) and
// are finite; under plain EM every E-step is at an accepted point. Returns how many E-steps
// fell below the best accepted point before them (rejected extrapolations).
int check_monotone(const Trace &t, std::uint64_t seed) {
    int below = 0;
    double best = -INFINITY;
    for (std::size_t i = 0; i < t.ll.size(); ++i) {
        if (i > 0 && t.candidate[i] != t.candidate[i - 1])
            best = -INFINITY;
        const double b = t.ll[i], floor = best - 1e-9 * std::fabs(best);
        if (t.accepted[i]) {
            EXPECT_TRUE(std::isfinite(b)) << "E-step " << i;
            EXPECT_GE(b, floor) << "E-step " << i << " seed " << seed;
            best = std::max(best, b);
        } else {
            below += !(b >= floor);
        }
    }
    return below;
}

// Every EM step's log-likelihood is at least the one before, up to rounding, and nothing is
// NaN (plain EM); with acceleration the accepted points never go down (see dips). Within each
// candidate of the fit (the no-signal model, the components, the checks of a theoretical null),
// which a change of the number of components or of the null's kind marks. The trace comes from
// the driver run by hand.
TEST_P(EngineMonotone, LogLikelihoodNeverDecreases) {
    const Setting &st = GetParam();
    for (int accelerate : {0, 1})
        for (std::uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(accelerate ? "accelerated" : "plain EM");
            const std::vector<double> z = st.z.empty() ? simulate(kTwoSided, 3000, seed).z : st.z;
            quorvel_options o = options(st.components, st.empirical);
            o.max_iter = 300;
            o.tol = 1e-12;
            o.accelerate = accelerate;
            Trace t;
            run_driver(z, o, t);
            ASSERT_GE(t.kinds, st.empirical ? 2 : 3); // the no-signal model, L, (the checks)
            ASSERT_GE(t.ll.size(), std::size_t(t.kinds + 2));
            check_monotone(t, seed);
            if (!accelerate)
                for (std::size_t i = 0; i < t.accepted.size(); ++i)
                    ASSERT_TRUE(t.accepted[i]);
            EXPECT_TRUE(std::isfinite(t.result.loglik));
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

// Nulls the t null must stretch to: AR(1) noise with t(df) innovations (df 0: normal) of unit
// scale around centre, with the kTwoSided signal in the steps a chain puts there (signal false:
// none).
std::vector<double> odd_null(std::size_t n, double rho, double df, double centre, double scale, bool signal,
                             std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::student_t_distribution<double> t(df > 0 ? df : 1.0);
    const sim::Series s = simulate(kTwoSided, n, seed + 100);
    std::vector<double> z(n);
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = df > 0 ? t(rng) : g(rng);
        e = i ? rho * e + std::sqrt(1 - rho * rho) * u : u;
        z[i] = signal && s.state[i] ? s.z[i] : centre + scale * e;
    }
    return z;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, EngineMonotone,
    ::testing::Values(Setting{"theoretical_L1", false, 1, {}}, Setting{"theoretical_L2", false, 2, {}},
                      Setting{"theoretical_L3", false, 3, {}}, Setting{"empirical_L2", true, 2, {}},
                      Setting{"empirical_L3", true, 3, {}}, Setting{"empirical_auto", true, 0, {}},
                      // the t null's every parameter moving: dependence, heavy tails, a shift
                      Setting{"ar_t_null", true, 2, odd_null(3000, 0.5, 4, 0.0, 1.0, true, 41)},
                      Setting{"shifted_wide_null", true, 2, odd_null(3000, 0.0, 0, 0.3, 1.25, true, 42)},
                      Setting{"negative_dependence", true, 1, odd_null(2000, -0.6, 0, 0.0, 1.0, false, 43)},
                      Setting{"theoretical_on_a_t_null", false, 2, odd_null(3000, 0.3, 3, 0.0, 1.0, true, 44)},
                      // awkward series: the variance floor and the collapse guard at work
                      Setting{"jittered_copies", true, 2, sim::jittered(500, 0.5, 9)},
                      Setting{"two_values", false, 3, two_values(120)},
                      Setting{"outliers", true, 2, with_outliers()},
                      // the null's scale on its floor 0.1 with strong dependence: a move of rho
                      // alone (its innovation variance held) takes sd below the floor
                      Setting{"null_sd_on_its_floor", true, 2, odd_null(2000, -0.9, 5, 0.2, 0.08, true, 46)}),
    [](const ::testing::TestParamInfo<Setting> &i) { return std::string(i.param.name); });

// --- acceleration -------------------------------------------------------------------------------

struct AccelCase {
    const char *name;
    std::vector<double> z;
    bool empirical;
    int components;
    double rel;  // the log-likelihoods' relative margin
    double lfdr; // the lfdr's
};

void PrintTo(const AccelCase &c, std::ostream *os) { *os << c.name; }

class EngineAccelerated : public ::testing::TestWithParam<AccelCase> {};

// Run to a tight tolerance, the accelerated fit ends at plain EM's optimum: the same number of
// components, a log-likelihood no lower beyond a small margin, the same parameters to a few
// digits and the same lfdr, in fewer E-steps. An estimated t null leaves its df where the
// likelihood is flat in it (df about 200): both fits stop on the log-likelihood's change with
// df still moving, within 1e-8 of each other.
TEST_P(EngineAccelerated, ReachesPlainEmsOptimum) {
    const AccelCase &c = GetParam();
    quorvel_options o = options(c.components, c.empirical);
    o.tol = 1e-12;
    o.max_iter = 5000;
    Fitted f[2];
    for (int a : {0, 1}) {
        o.accelerate = a;
        fit(f[a], c.z, o);
        ASSERT_EQ(f[a].rc, QUORVEL_OK) << f[a].err.message;
    }
    const quorvel_series_fit plain = f[0].series(), acc = f[1].series();
    ASSERT_TRUE(plain.converged);
    ASSERT_TRUE(acc.converged);
    ASSERT_EQ(acc.params.components, plain.params.components);
    EXPECT_GE(acc.loglik, plain.loglik - c.rel * std::fabs(plain.loglik));
    EXPECT_NEAR(acc.loglik, plain.loglik, 1e-6 * std::fabs(plain.loglik));
    const quorvel_params &p = plain.params, &q = acc.params;
    EXPECT_NEAR(q.trans[0][1], p.trans[0][1], 1e-3);
    EXPECT_NEAR(q.trans[1][0], p.trans[1][0], 1e-3);
    EXPECT_NEAR(q.null_mean, p.null_mean, 1e-3);
    EXPECT_NEAR(q.null_sd, p.null_sd, 1e-3);
    for (int l = 0; l < p.components; ++l) {
        EXPECT_NEAR(q.mean[l], p.mean[l], 1e-2) << l;
        EXPECT_NEAR(q.sd[l], p.sd[l], 1e-2) << l;
        EXPECT_NEAR(q.weight[l], p.weight[l], 1e-2) << l;
    }
    const std::vector<double> a = f[0].lfdr(), b = f[1].lfdr();
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, c.lfdr);
    EXPECT_LT(acc.e_steps, plain.e_steps);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, EngineAccelerated,
    ::testing::Values(AccelCase{"two_sided", simulate(kTwoSided, 20000, 11).z, false, 2, 1e-9, 1e-4},
                      // weak effects: plain EM crawls
                      AccelCase{"weak", simulate({0.03, 0.15, {0, 1}, {1.0}, {{1.2, 1.0}}}, 20000, 21).z, false, 1,
                                1e-9, 1e-4},
                      AccelCase{"shifted_null", simulate({0.02, 0.2, {0.3, 1.25}, {1.0}, {{4.0, 1.0}}}, 20000, 12).z,
                                true, 1, 1e-8, 1e-3},
                      // an estimated null on normal noise, its df towards its bound: the
                      // accelerated M-step moves df and the scale together
                      AccelCase{"estimated_normal_null", simulate(kTwoSided, 20000, 13).z, true, 2, 1e-10, 1e-3}),
    [](const ::testing::TestParamInfo<AccelCase> &i) { return std::string(i.param.name); });

// A series on which the extrapolation overshoots again and again (a t null fitted to AR(1)
// noise with negative dependence, a signal with nothing to hold): the extrapolated points that
// lower the log-likelihood are rejected, the accepted points still never go down, and the fit
// ends no lower than plain EM's.
TEST(EngineAccelerated, FallsBackWhereTheExtrapolationOvershoots) {
    const std::vector<double> z = odd_null(2000, -0.6, 0, 0.0, 1.0, false, 43);
    quorvel_options o = options(1, true);
    o.accelerate = 1;
    o.tol = 1e-12;
    o.max_iter = 300;
    Trace t;
    run_driver(z, o, t);
    EXPECT_GE(check_monotone(t, 43), 3);
    o.accelerate = 0;
    Trace plain;
    run_driver(z, o, plain);
    EXPECT_GE(t.result.loglik, plain.result.loglik - 1e-9 * std::fabs(plain.result.loglik));
}

// Automatic components abandon the candidates that cannot win on BIC: the result is the one the
// full search gives, i.e. bit for bit the fit with the fixed number of components that has the
// lowest BIC (each fixed fit runs the same candidates from the same starts), per-series and
// shared, under both nulls.
struct AutoCase {
    const char *name;
    sim::Truth truth;
    std::size_t n;
    bool empirical;
    std::uint64_t odd = 0; // nonzero: the series are odd_null's (AR(1) t noise, signal) of this seed
};

void PrintTo(const AutoCase &c, std::ostream *os) { *os << c.name; }

class EngineAutoComponents : public ::testing::TestWithParam<AutoCase> {};

TEST_P(EngineAutoComponents, PickWhatTheFullSearchPicks) {
    const AutoCase &c = GetParam();
    std::vector<double> z;
    std::vector<int32_t> series;
    for (int s = 0; s < 4; ++s) {
        const std::vector<double> one =
            c.odd ? odd_null(c.n, 0.4, 4, 0.1, 1.1, true, c.odd + s) : simulate(c.truth, c.n, 100 + s).z;
        z.insert(z.end(), one.begin(), one.end());
        series.insert(series.end(), one.size(), s);
    }
    for (int model : {QUORVEL_MODEL_SHARED, QUORVEL_MODEL_PER_SERIES})
    for (int accelerate : {0, 1}) {
        SCOPED_TRACE(model == QUORVEL_MODEL_SHARED ? "shared" : "per-series");
        SCOPED_TRACE(accelerate ? "accelerated" : "plain EM");
        quorvel_options o = options(QUORVEL_AUTO_COMPONENTS, c.empirical);
        o.model = model;
        o.accelerate = accelerate;
        Fitted a;
        fit(a, z, o, &series);
        ASSERT_EQ(a.rc, QUORVEL_OK) << a.err.message;
        Fitted fixed[6];
        for (int L = 1; L <= 5; ++L) {
            o.components = L;
            fit(fixed[L], z, o, &series);
            ASSERT_EQ(fixed[L].rc, QUORVEL_OK) << fixed[L].err.message;
        }
        for (int s = 0; s < (model == QUORVEL_MODEL_SHARED ? 1 : 4); ++s) {
            int best = 1;
            for (int L = 2; L <= 5; ++L)
                if (fixed[L].series(s).bic < fixed[best].series(s).bic)
                    best = L;
            const quorvel_series_fit fa = a.series(s), fb = fixed[best].series(s);
            EXPECT_EQ(fa.params.components, fb.params.components) << "series " << s;
            EXPECT_EQ(fa.bic, fb.bic) << "series " << s;
            EXPECT_EQ(fa.loglik, fb.loglik) << "series " << s;
        }
        if (model == QUORVEL_MODEL_SHARED) {
            // the losers were abandoned: far fewer E-steps than the fixed fits together
            std::int64_t sum = 0;
            for (int L = 1; L <= 5; ++L)
                sum += fixed[L].series(0).e_steps;
            EXPECT_LT(2 * a.series(0).e_steps, sum);
            int best = 1;
            for (int L = 2; L <= 5; ++L)
                if (fixed[L].series(0).bic < fixed[best].series(0).bic)
                    best = L;
            const std::vector<double> la = a.lfdr(), lb = fixed[best].lfdr();
            ASSERT_EQ(0, std::memcmp(la.data(), lb.data(), la.size() * sizeof(double)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Studies, EngineAutoComponents,
    ::testing::Values(AutoCase{"two_components", kTwoSided, 5000, true},
                      AutoCase{"two_components_theoretical", kTwoSided, 5000, false},
                      AutoCase{"one_component", {0.02, 0.2, {0, 1}, {1.0}, {{3.0, 1.0}}}, 5000, true},
                      AutoCase{"three_components",
                               {0.04, 0.15, {0, 1}, {0.4, 0.3, 0.3}, {{3.0, 0.7}, {-3.0, 0.7}, {6.0, 1.0}}}, 5000,
                               true},
                      AutoCase{"weak", {0.03, 0.15, {0, 1}, {1.0}, {{1.2, 1.0}}}, 5000, true},
                      // heavy tails and dependence: EM crawls and its gains come in bursts
                      AutoCase{"ar_t_noise", kTwoSided, 3000, true, 61},
                      AutoCase{"ar_t_noise_theoretical", kTwoSided, 3000, false, 71}),
    [](const ::testing::TestParamInfo<AutoCase> &i) { return std::string(i.param.name); });

// --- the no-signal candidate and the t null ---------------------------------------------------

// One strong block of 60 steps at 4 among N(0, 1) steps.
std::vector<double> one_block(std::size_t n, std::uint64_t seed) {
    std::vector<double> z = odd_null(n, 0.0, 0, 0.0, 1.0, false, seed);
    for (std::size_t t = 1000; t < 1060; ++t)
        z[t] += 4.0;
    return z;
}

struct NoSignalCase {
    const char *name;
    std::vector<double> z;
    bool empirical;
    bool no_signal; // the no-signal model must win
};

void PrintTo(const NoSignalCase &c, std::ostream *os) { *os << c.name; }

class EngineNoSignal : public ::testing::TestWithParam<NoSignalCase> {};

// Series without signal choose the no-signal model (every lfdr 1, nothing rejected, the note),
// whatever their null, when the null can stretch to it; one strong block is signal.
TEST_P(EngineNoSignal, IsChosenExactlyWhereThereIsNoSignal) {
    const NoSignalCase &c = GetParam();
    Fitted f;
    fit(f, c.z, options(2, c.empirical));
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_series_fit sf = f.series();
    EXPECT_EQ(sf.params.components == 0, c.no_signal);
    EXPECT_EQ((sf.notes & QUORVEL_NOTE_NO_SIGNAL) != 0, c.no_signal);
    EXPECT_EQ(sf.bic == sf.no_signal_bic, c.no_signal);
    if (c.no_signal) {
        EXPECT_EQ(quorvel_result_rejected(f.r), 0);
        for (double v : f.lfdr())
            ASSERT_EQ(v, 1.0);
    } else {
        EXPECT_LT(sf.bic, sf.no_signal_bic);
        const std::vector<double> lf = f.lfdr();
        EXPECT_LT(*std::max_element(lf.begin() + 1010, lf.begin() + 1050), 0.01); // the block is found
        EXPECT_GT(quorvel_result_rejected(f.r), 40);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Series, EngineNoSignal,
    ::testing::Values(NoSignalCase{"normal", odd_null(3000, 0.0, 0, 0.0, 1.0, false, 51), true, true},
                      NoSignalCase{"normal_theoretical", odd_null(3000, 0.0, 0, 0.0, 1.0, false, 51), false, true},
                      NoSignalCase{"t5", odd_null(3000, 0.0, 5, 0.0, 1.0, false, 52), true, true},
                      NoSignalCase{"ar", odd_null(3000, 0.5, 0, 0.0, 1.0, false, 53), true, true},
                      NoSignalCase{"ar_t4", odd_null(3000, 0.5, 4, 0.0, 1.0, false, 54), true, true},
                      NoSignalCase{"shifted_wide", odd_null(3000, 0.0, 0, 0.3, 1.25, false, 55), true, true},
                      NoSignalCase{"one_block", one_block(3000, 56), true, false},
                      NoSignalCase{"one_block_theoretical", one_block(3000, 56), false, false}),
    [](const ::testing::TestParamInfo<NoSignalCase> &i) { return std::string(i.param.name); });

// The split check's start keeps the split component's mass, mean and variance in its two halves
// and every other component as it was, in order.
TEST(EngineSplitCheck, StartKeepsTheMomentsOfTheSplitComponent) {
    quorvel_params p{};
    p.null_sd = 1.0;
    p.components = 3;
    const double w[3] = {0.5, 0.3, 0.2}, m[3] = {-2.0, 3.0, 1.0}, sd[3] = {1.0, 1.5, 0.8};
    for (int l = 0; l < 3; ++l) {
        p.weight[l] = w[l];
        p.mean[l] = m[l];
        p.sd[l] = sd[l];
    }
    const quorvel_params s = qfit::split_start(p); // w sd^2: 0.5, 0.675, 0.128: component 1 splits
    ASSERT_EQ(s.components, 4);
    EXPECT_EQ(s.weight[0], 0.5);
    EXPECT_EQ(s.mean[0], -2.0);
    EXPECT_EQ(s.weight[3], 0.2);
    EXPECT_EQ(s.mean[3], 1.0);
    EXPECT_EQ(s.sd[3], 0.8);
    const double mass = s.weight[1] + s.weight[2];
    const double mean = (s.weight[1] * s.mean[1] + s.weight[2] * s.mean[2]) / mass;
    double var = 0;
    for (int l = 1; l <= 2; ++l)
        var += s.weight[l] / mass * (s.sd[l] * s.sd[l] + (s.mean[l] - mean) * (s.mean[l] - mean));
    EXPECT_DOUBLE_EQ(mass, 0.3);
    EXPECT_DOUBLE_EQ(mean, 3.0);
    EXPECT_NEAR(var, 1.5 * 1.5, 1e-12);
    EXPECT_LT(s.mean[1], s.mean[2]);
}

// One component asked for where the signal needs two is told (two fit far better by BIC), and the
// result is still the one component asked for; two components, automatic ones or a signal of one
// component are not.
struct SplitCase {
    const char *name;
    sim::Truth truth;
    int components; // 0: automatic
    bool empirical, told;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class EngineSplitCheck : public ::testing::TestWithParam<SplitCase> {};

TEST_P(EngineSplitCheck, TellsWhereTooFewComponentsWereAskedFor) {
    const SplitCase &c = GetParam();
    const std::vector<double> z = simulate(c.truth, 6000, 61).z;
    Fitted f;
    fit(f, z, options(c.components, c.empirical));
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_series_fit sf = f.series();
    EXPECT_EQ((sf.notes & QUORVEL_NOTE_MORE_COMPONENTS) != 0, c.told);
    if (c.components > 0)
        EXPECT_EQ(sf.params.components, c.components);
    EXPECT_TRUE(quorvel_notes_warned() & QUORVEL_NOTE_MORE_COMPONENTS);
}

const sim::Truth kOneSided{0.03, 0.15, {0, 1}, {1.0}, {{3.0, 1.0}}};

INSTANTIATE_TEST_SUITE_P(
    Fits, EngineSplitCheck,
    ::testing::Values(SplitCase{"two_sided_L1", kTwoSided, 1, false, true},
                      SplitCase{"two_sided_L1_empirical", kTwoSided, 1, true, true},
                      SplitCase{"two_sided_L2", kTwoSided, 2, false, false},
                      SplitCase{"two_sided_auto", kTwoSided, 0, true, false},
                      SplitCase{"one_sided_L1", kOneSided, 1, true, false}),
    [](const ::testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

// The no-signal model's log-likelihood under the t null, sum log t(z_t; centre, scale), summed
// here in long double from the density's formula.
long double null_loglik(const std::vector<double> &z, double mu, double sd, double df, double rho) {
    const long double pi = 3.14159265358979323846L, nu = df;
    const long double c = std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5L * std::log(nu * pi);
    long double ll = 0;
    for (std::size_t t = 0; t < z.size(); ++t) {
        const long double r = t ? rho : 0.0L, scale = sd * std::sqrt(1 - r * r);
        const long double d = (z[t] - mu - (t ? r * (z[t - 1] - mu) : 0.0L)) / scale;
        ll += c - std::log(scale) - (nu + 1) / 2 * std::log1p(d * d / nu);
    }
    return ll;
}

// The t null fitted alone (the no-signal model) is the maximum of its likelihood: no step of
// any of its four parameters, nor of pairs of them, raises the likelihood computed here
// independently; and it lands near the law the steps came from.
TEST(EngineNullFit, IsTheMaximumOfItsLikelihood) {
    const std::vector<double> z = odd_null(4000, 0.4, 6, 0.2, 1.3, false, 61);
    quorvel_options o = options(2, true);
    o.tol = 1e-14;
    o.max_iter = 5000;
    Fitted f;
    fit(f, z, o);
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_series_fit sf = f.series();
    ASSERT_EQ(sf.params.components, 0);
    ASSERT_TRUE(sf.converged);
    const quorvel_params &p = sf.params;
    const double at[4] = {p.null_mean, p.null_sd, p.null_df, p.null_rho};
    const long double best = null_loglik(z, at[0], at[1], at[2], at[3]);
    EXPECT_NEAR(double(best), sf.loglik, 1e-9 * std::fabs(sf.loglik));
    for (int i = 0; i < 4; ++i)
        for (int j = i; j < 4; ++j)
            for (double h : {-1e-3, 1e-3}) {
                double q[4] = {at[0], at[1], at[2], at[3]};
                q[i] += h * (i == 2 ? q[2] : 1.0); // df in relative steps
                if (j != i)
                    q[j] -= h * (j == 2 ? q[2] : 1.0);
                EXPECT_LE(null_loglik(z, q[0], q[1], q[2], q[3]), best + 1e-9L) << "parameters " << i << ", " << j;
            }
    EXPECT_NEAR(p.null_mean, 0.2, 0.1);
    EXPECT_NEAR(p.null_sd * std::sqrt(p.null_df / (p.null_df - 2)) / std::sqrt(1.5), 1.3, 0.1); // t6's sd is sqrt(1.5)
    EXPECT_NEAR(p.null_df, 6.0, 2.0);
    EXPECT_NEAR(p.null_rho, 0.4, 0.05);
    EXPECT_TRUE(sf.notes & QUORVEL_NOTE_NULL_NOT_STANDARD);
}

// The estimated null's bounds: degrees of freedom in [2, 1000] (here the Cauchy's 1 and the
// normal's infinity), lag-1 dependence within 0.95, with a note where they hold the fit; plain
// and accelerated (whose extrapolated points had left rho a rounding inside its bound, where the
// M-step kept it).
TEST(EngineNullFit, StaysWithinItsBounds) {
    const struct {
        const char *name;
        std::vector<double> z;
        double df_min, df_max, rho_min, rho_max;
        bool on_bound;
    } cases[] = {
        {"cauchy", odd_null(3000, 0.0, 1, 0.0, 1.0, false, 71), 2.0, 2.0, -0.05, 0.05, true},
        {"normal", odd_null(3000, 0.0, 0, 0.0, 1.0, false, 72), 30.0, 1000.0, -0.05, 0.05, false},
        {"dependent", odd_null(3000, 0.99, 0, 0.0, 1.0, false, 73), 2.0, 1000.0, 0.95, 0.95, true},
        {"alternating", odd_null(3000, -0.99, 0, 0.0, 1.0, false, 74), 2.0, 1000.0, -0.95, -0.95, true},
    };
    for (int accelerate : {0, 1})
    for (const auto &c : cases) {
        SCOPED_TRACE(accelerate ? "accelerated" : "plain EM");
        quorvel_options o = options(2, true);
        o.accelerate = accelerate;
        Fitted f;
        fit(f, c.z, o);
        ASSERT_EQ(f.rc, QUORVEL_OK) << c.name << ": " << f.err.message;
        const quorvel_series_fit sf = f.series();
        if (std::string(c.name) != "cauchy") // (whose far tails a t with 2 df leaves to the signal)
            EXPECT_EQ(sf.params.components, 0) << c.name;
        EXPECT_GE(sf.params.null_df, c.df_min) << c.name;
        EXPECT_LE(sf.params.null_df, c.df_max) << c.name;
        EXPECT_GE(sf.params.null_rho, c.rho_min) << c.name;
        EXPECT_LE(sf.params.null_rho, c.rho_max) << c.name;
        EXPECT_EQ((sf.notes & QUORVEL_NOTE_NULL_BOUND) != 0, c.on_bound) << c.name;
    }
}

// --- whole studies under the defaults ----------------------------------------------------------

// Series of n steps whose chains put signal blocks (kTwoSided's chain and signal) on all but
// the null ones, one after the other.
struct Chroms {
    std::vector<double> z;
    std::vector<int32_t> series;
    std::vector<int> state;
};
Chroms chromosomes(int S, std::size_t n, const std::vector<int> &null_ones, std::uint64_t seed) {
    Chroms c;
    for (int s = 0; s < S; ++s) {
        const bool none = std::find(null_ones.begin(), null_ones.end(), s) != null_ones.end();
        const sim::Series x = none ? sim::Series{odd_null(n, 0.0, 0, 0.0, 1.0, false, seed + 7 * std::uint64_t(s)),
                                                 std::vector<int>(n, 0)}
                                   : simulate(kTwoSided, n, seed + 7 * std::uint64_t(s));
        c.z.insert(c.z.end(), x.z.begin(), x.z.end());
        c.state.insert(c.state.end(), x.state.begin(), x.state.end());
        c.series.insert(c.series.end(), n, s);
    }
    return c;
}

// A small study without signal rejects nothing; a chromosome without signal among chromosomes
// with it gets no more of the rejections than the FDR level allows (under the shared and the
// per-series model), and the study's false discovery proportion stays near q.
TEST(EngineStudy, NullSeriesGetNoMoreThanTheirShare) {
    {
        const Chroms c = chromosomes(6, 2000, {0, 1, 2, 3, 4, 5}, 81);
        quorvel_options o;
        quorvel_options_init(&o);
        quorvel_result *r = nullptr;
        ASSERT_EQ(quorvel_fit(c.z.data(), int64_t(c.z.size()), c.series.data(), nullptr, &o, &r, nullptr), QUORVEL_OK);
        EXPECT_EQ(quorvel_result_rejected(r), 0);
        quorvel_series_fit f;
        ASSERT_EQ(quorvel_result_series(r, 0, &f), QUORVEL_OK);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_NO_SIGNAL);
        quorvel_result_free(r);
    }
    const Chroms c = chromosomes(8, 2000, {5}, 82);
    for (int model : {QUORVEL_MODEL_SHARED, QUORVEL_MODEL_PER_SERIES}) {
        quorvel_options o;
        quorvel_options_init(&o);
        o.model = model;
        quorvel_result *r = nullptr;
        ASSERT_EQ(quorvel_fit(c.z.data(), int64_t(c.z.size()), c.series.data(), nullptr, &o, &r, nullptr), QUORVEL_OK);
        const uint8_t *rej = quorvel_result_reject(r);
        int64_t all = 0, on_null = 0, wrong = 0;
        for (std::size_t i = 0; i < c.z.size(); ++i) {
            all += rej[i];
            on_null += rej[i] && c.series[i] == 5;
            wrong += rej[i] && !c.state[i];
        }
        EXPECT_GT(all, 500) << model;
        EXPECT_LE(double(on_null), o.q * double(all)) << model;
        EXPECT_LT(double(wrong) / double(all), o.q + 0.05) << model;
        quorvel_result_free(r);
    }
}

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
TEST(EngineDecisions, FdpNearQAndPowerAboveBenjaminiHochberg) {
    const double q = 0.10;
    double fdp = 0, power = 0, bh_power = 0;
    const int reps = 6;
    for (int r = 0; r < 2 * reps; ++r) { // under the theoretical null, then the empirical one
        const sim::Series s = simulate(kTwoSided, 5000, 100 + std::uint64_t(r % reps));
        Fitted f;
        quorvel_options o = options(2, r >= reps);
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
        fdp += (rej > 0 ? false_rej / rej : 0) / (2 * reps);
        power += hits / signals / (2 * reps);
        bh_power += bh_hits / signals / (2 * reps);
    }
    RecordProperty("mean_fdp", std::to_string(fdp));
    RecordProperty("power", std::to_string(power));
    RecordProperty("bh_power", std::to_string(bh_power));
    EXPECT_LT(fdp, q + 0.04);
    EXPECT_GT(fdp, q - 0.06);
    EXPECT_GT(power, bh_power + 0.1);
}

TEST(EngineDecisions, LisRejectsTheLargestSetWithMeanAtMostQ) {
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
TEST_P(EnginePaths, DensityBlockGivesTheBaselineBits) {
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

TEST_P(EnginePaths, LogGivesTheBaselineBits) {
    const qfit::ExpPath path = GetParam().path;
    const std::vector<double> x = log_inputs();
    for (std::size_t off = 0; off < 8; ++off)
        for (std::size_t len = 0; len <= 40; ++len) {
            std::vector<double> a(len), b(len);
            ASSERT_TRUE(qfit::log_positive_path(qfit::ExpPath::Baseline, x.data() + 1000 + off, a.data(), std::int64_t(len)));
            ASSERT_TRUE(qfit::log_positive_path(path, x.data() + 1000 + off, b.data(), std::int64_t(len)));
            if (len > 0)
                ASSERT_EQ(0, std::memcmp(a.data(), b.data(), len * sizeof(double)));
        }
    std::vector<double> a(x.size()), b(x.size());
    ASSERT_TRUE(qfit::log_positive_path(qfit::ExpPath::Baseline, x.data(), a.data(), std::int64_t(x.size())));
    ASSERT_TRUE(qfit::log_positive_path(path, x.data(), b.data(), std::int64_t(x.size())));
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(0, std::memcmp(&a[i], &b[i], sizeof(double))) << "x = " << x[i];
}

// The t null's block (its first step, the previous z-values, d^2 and log q, and with a signal
// state the pair factors) gives the baseline's bits on every block length, starting its series
// or not.
TEST_P(EnginePaths, TNullDensityBlockGivesTheBaselineBits) {
    const sim::Series s = sim::simulate(sim::kTwoSided, 3000, 14);
    std::vector<double> z = s.z;
    z[9] = 1e100;
    z[10] = -60;
    const int L = 2;
    const double cl[2] = {-1.5, -2.25}, mu[2] = {-2.0, 2.5}, isd[2] = {1.25, 1.0};
    for (bool pair : {false, true})
    for (bool first : {true, false})
        for (std::int64_t m : {1, 2, 3, 5, 8, 9, 17, 2048}) {
            std::vector<double> out[2];
            for (int path = 0; path < 2; ++path) {
                const std::size_t M = std::size_t(m);
                std::vector<double> work((L + 4) * M), f0(M), f1(M), terms(L * M), d2(M), lq(M), pf(M);
                double *tp[2] = {terms.data(), terms.data() + m};
                double acc[4] = {0, 0, 0, 0};
                qfit::DensityBlock b{z.data() + (first ? 0 : 7), m, std::size_t(m), L, -1.1, 0.2, 0.9, cl, mu, isd,
                                     work.data(), f0.data(), f1.data(), tp, acc};
                b.tnull = true;
                b.first = first;
                b.c0f = -1.05, b.isd0f = 0.8, b.rho = 0.45, b.hp = 3.0, b.inu = 0.2;
                b.d2 = d2.data();
                b.lq = lq.data();
                b.pair = pair;
                b.pf = pf.data();
                ASSERT_TRUE(qfit::density_block(b, path ? GetParam().path : qfit::ExpPath::Baseline));
                for (const std::vector<double> *v : {&f0, &f1, &terms, &d2, &lq, &pf})
                    out[path].insert(out[path].end(), v->begin(), v->end());
                out[path].insert(out[path].end(), acc, acc + 4);
            }
            ASSERT_EQ(0, std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)))
                << "m = " << m << (pair ? ", pair" : "");
        }
}

// The t null's sums over a window's rows with a signal state give the baseline's bits for
// every range of rows, from the first three alone to whole chunks and their remainders.
TEST_P(EnginePaths, NullPairRowsGiveTheBaselineBits) {
    const std::size_t n = 700;
    const sim::Series s = sim::simulate(sim::kTwoSided, n, 15);
    std::mt19937_64 rng(16);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::vector<double> xi(4 * n), q(n), lq(n), qm(n), lqm(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k)
            xi[4 * i + std::size_t(k)] = u01(rng);
        q[i] = 1.0 + 5.0 * u01(rng);
        qm[i] = 1.0 + 5.0 * u01(rng);
        lq[i] = std::log(q[i]);
        lqm[i] = std::log(qm[i]);
    }
    const qfit::NullPairRows b{s.z.data() + 1, xi.data(), q.data(), lq.data(), qm.data(), lqm.data(), 1.2, 0.18, 0.05};
    const std::int64_t ranges[][2] = {{1, 2}, {1, 4}, {4, 5}, {4, 8}, {4, 259}, {4, 260}, {4, 261}, {4, 699}};
    for (const auto &rg : ranges) {
        double acc[2][qfit::kNullPer][4] = {};
        for (int path = 0; path < 2; ++path)
            ASSERT_TRUE(qfit::null_pair_rows_path(path ? GetParam().path : qfit::ExpPath::Baseline, b, rg[0], rg[1],
                                                  acc[path]));
        EXPECT_EQ(0, std::memcmp(acc[0], acc[1], sizeof acc[0])) << "rows " << rg[0] << " .. " << rg[1];
    }
}

// The no-signal model's t null sums over a window's rows: every path gives the bits of a plain
// loop that adds each row's terms into its lane r % 4 in row order (and, with the shifts, each
// row's log density), for every range of rows, from the first three alone to whole chunks and
// their remainders.
TEST_P(EnginePaths, NoSignalNullRowsGiveThePlainLoopsBits) {
    const std::size_t n = 700;
    const sim::Series s = sim::simulate(sim::kTwoSided, n, 19);
    std::mt19937_64 rng(20);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::vector<double> q(n), lq(n);
    for (std::size_t i = 0; i < n; ++i) {
        q[i] = 1.0 + 5.0 * u01(rng);
        lq[i] = std::log(q[i]);
    }
    const double *zs = s.z.data() + 1;
    const qfit::NullFreeRows b{zs, q.data(), lq.data(), 1.2, 0.18, 0.05, -1.3, 3.5};
    const std::int64_t ranges[][2] = {{1, 2}, {1, 4}, {0, 1}, {0, 3}, {4, 5}, {4, 8}, {4, 259}, {0, 256}, {0, 257},
                                      {4, 260}, {4, 261}, {0, 698}, {4, 699}};
    for (bool with_shift : {false, true})
        for (const auto &rg : ranges) {
            double plain[qfit::kNullPer][4] = {}, plain_shift[4] = {0.5, 0, 0, 0};
            for (std::int64_t r = rg[0]; r < rg[1]; ++r) {
                const int k = int(r & 3);
                const double u = b.a1 / q[std::size_t(r)], v = (b.la1 - lq[std::size_t(r)]) - u;
                const double x = zs[r - 1] - b.mu0, y = zs[r] - b.mu0;
                plain[qfit::kNullW][k] += u;
                plain[qfit::kNullWX][k] += u * x;
                plain[qfit::kNullWY][k] += u * y;
                plain[qfit::kNullWXX][k] += u * x * x;
                plain[qfit::kNullWXY][k] += u * x * y;
                plain[qfit::kNullWYY][k] += u * y * y;
                plain[qfit::kNullLogU][k] += v;
                plain[qfit::kNullLogQ][k] += lq[std::size_t(r)];
                plain_shift[k] += (b.c0 - b.hp * lq[std::size_t(r)]) + 0.0 * q[std::size_t(r)];
            }
            for (int path = 0; path < 2; ++path) {
                double acc[qfit::kNullPer][4] = {}, shift[4] = {0.5, 0, 0, 0};
                ASSERT_TRUE(qfit::null_free_rows_path(path ? GetParam().path : qfit::ExpPath::Baseline, b, rg[0],
                                                      rg[1], acc, with_shift ? shift : nullptr));
                EXPECT_EQ(0, std::memcmp(acc, plain, sizeof acc))
                    << (path ? GetParam().name : "baseline") << ", rows " << rg[0] << " .. " << rg[1];
                if (with_shift)
                    EXPECT_EQ(0, std::memcmp(shift, plain_shift, sizeof shift))
                        << (path ? GetParam().name : "baseline") << ", rows " << rg[0] << " .. " << rg[1];
            }
        }
}

// A component's weighted moments give the baseline's bits on every length, with steps where the
// signal's density is 0 (their responsibility 0, whatever the division gives).
TEST_P(EnginePaths, MomentSumsGiveTheBaselineBits) {
    const std::size_t n = 1100;
    const sim::Series s = sim::simulate(sim::kTwoSided, n, 17);
    std::mt19937_64 rng(18);
    std::uniform_real_distribution<double> u01(0.0, 1.0);
    std::vector<double> g1(n), term(n), f1(n);
    for (std::size_t i = 0; i < n; ++i) {
        g1[i] = u01(rng);
        term[i] = u01(rng);
        f1[i] = i % 37 == 5 ? 0.0 : term[i] + u01(rng);
        if (f1[i] == 0.0)
            term[i] = 0.0;
    }
    for (std::int64_t rows : {1, 3, 4, 5, 511, 512, 513, 1100}) {
        double acc[2][3][4] = {};
        for (int path = 0; path < 2; ++path)
            ASSERT_TRUE(qfit::moment_sums_path(path ? GetParam().path : qfit::ExpPath::Baseline, s.z.data(), g1.data(),
                                               term.data(), f1.data(), 0.3, rows, acc[path]));
        EXPECT_EQ(0, std::memcmp(acc[0], acc[1], sizeof acc[0])) << "rows " << rows;
        EXPECT_TRUE(std::isfinite(acc[0][0][0] + acc[0][1][1] + acc[0][2][2])) << "rows " << rows;
    }
}

INSTANTIATE_TEST_SUITE_P(Vector, EnginePaths,
                         ::testing::Values(VectorPath{"avx2", qfit::ExpPath::Avx2, qfit::cpu_has_avx2},
                                           VectorPath{"avx512", qfit::ExpPath::Avx512, qfit::cpu_has_avx512}),
                         [](const ::testing::TestParamInfo<VectorPath> &i) { return std::string(i.param.name); });

} // namespace

// Steps beyond the null's reach: a z-value that the fitted null could hardly give once in the
// series takes, for its lfdr, the signal's likelihood ratio at its largest between the centre
// and its z. Without it a t null (whose tails are heavier than any normal component's) called
// the most extreme steps null: lfdr 1 at z = 30.
struct ReachCase {
    const char *name;
    bool empirical;
};

class EngineTailReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(EngineTailReach, ExtremeStepsAreNotCalledNull) {
    const ReachCase c = GetParam();
    sim::Series s = simulate(kTwoSided, 3000, 31);
    // a step right after a signal step, so that the chain does not weigh against it
    std::size_t k = 1;
    while (k + 1 < s.z.size() && !(s.state[k - 1] == 1 && s.state[k] == 0))
        ++k;
    ASSERT_LT(k + 1, s.z.size());
    Fitted base;
    fit(base, s.z, options(2, c.empirical));
    ASSERT_EQ(base.rc, QUORVEL_OK) << base.err.message;
    quorvel_params p = base.series().params;
    if (c.empirical) {
        p.null_df = 20.0; // tails far heavier than the components'
        p.null_df_step = 0.0;
        p.null_rho = 0.0; // (else the next step's centre follows z[k], which moves its lfdr too)
    }
    qfit::TailReach reach;
    ASSERT_TRUE(qfit::tail_reach(p, int64_t(s.z.size()), reach, 1e9));
    ASSERT_GT(reach.hi, 4.0);
    ASSERT_LT(reach.lo, -4.0);
    qfit::Workspace w;
    std::vector<double> st(std::size_t(qfit::stats_length(p))), plain(st.size()), lf(s.z.size());
    for (const double sign : {1.0, -1.0}) {
        double last = 1.0;
        for (const double v : {reach.hi + 0.5, 10.0, 15.0, 30.0, 100.0, 1e4, 1e99}) {
            std::vector<double> z = s.z;
            z[k] = sign * v;
            const double ll = qfit::estep(z.data(), int64_t(z.size()), p, w, st.data(), lf.data());
            // the fit's own statistics and log-likelihood are the model's: the same bits as
            // an E-step that asks for no lfdr
            const double ll0 = qfit::estep(z.data(), int64_t(z.size()), p, w, plain.data(), nullptr);
            EXPECT_EQ(std::memcmp(&ll, &ll0, sizeof ll), 0) << v;
            EXPECT_EQ(std::memcmp(st.data(), plain.data(), st.size() * sizeof(double)), 0) << v;
            ASSERT_TRUE(lf[k] >= 0.0 && lf[k] <= 1.0) << v << ": " << lf[k];
            // (beyond the rounding of the grid on which the ratio's largest value is found)
            EXPECT_LE(lf[k], last * (1.0 + 1e-6)) << "lfdr must not rise outwards: z = " << sign * v;
            last = lf[k];
            if (v >= 15.0) // (without the hold: 1 to the last digit)
                EXPECT_LT(lf[k], 0.5) << "z = " << sign * v;
            for (std::size_t t = 0; t < z.size(); ++t)
                ASSERT_TRUE(lf[t] >= 0.0 && lf[t] <= 1.0) << t;
        }
    }
    // and with one z of 30, fitted with it (which also moves the null), that step is a discovery
    Fitted again;
    std::vector<double> z = s.z;
    z[k] = 30.0;
    fit(again, z, options(2, c.empirical));
    ASSERT_EQ(again.rc, QUORVEL_OK) << again.err.message;
    EXPECT_LT(again.lfdr()[k], 0.5) << "z = 30 after a signal step, fitted with it (before: lfdr 1)";
}

INSTANTIATE_TEST_SUITE_P(Nulls, EngineTailReach,
                         ::testing::Values(ReachCase{"theoretical", false}, ReachCase{"t_null", true}),
                         [](const ::testing::TestParamInfo<ReachCase> &i) { return std::string(i.param.name); });
