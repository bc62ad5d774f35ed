// Behaviour of the four exported routines: worked examples, special values, the last-bit
// rounding cases, short series, and exactly which cells each routine reads and writes.
#include "quorvel.h"
#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

using qt::Guarded;
using qt::kInf;
using qt::kNaN;
using qt::same;
using qt::show;

namespace {

// Every array of a pass for n steps, each with guard cells and sentinel-filled.
struct Series {
    int n;
    Guarded alpha, beta, scale, trans, f0, f1, lfdr, gamma, xi;
    explicit Series(int n_)
        : n(n_), alpha(2 * n_), beta(2 * n_), scale(n_), trans(n_ > 1 ? 4 * (n_ - 1) : 0),
          f0(n_), f1(n_), lfdr(n_), gamma(2 * n_), xi(n_ > 1 ? 4 * (n_ - 1) : 0) {}
    void alpha_fwd() { calAlpha(alpha.data(), scale.data(), trans.data(), f0.data(), f1.data(), &n); }
    void beta_bwd() { calBeta(beta.data(), scale.data(), trans.data(), f0.data(), f1.data(), &n); }
    void lfdr_all() { calLfdr(alpha.data(), beta.data(), lfdr.data(), &n); }
    void gamma_all() {
        calGamma(alpha.data(), beta.data(), trans.data(), f0.data(), f1.data(), gamma.data(),
                 xi.data(), &n);
    }
    void set_block(int t, double t00, double t10, double t01, double t11) {
        trans[4 * t] = t00;
        trans[4 * t + 1] = t10;
        trans[4 * t + 2] = t01;
        trans[4 * t + 3] = t11;
    }
    void set_all_blocks(double t00, double t10, double t01, double t11) {
        for (int t = 0; t + 1 < n; ++t)
            set_block(t, t00, t10, t01, t11);
    }
    bool guards_intact() const {
        for (const Guarded *g : {&alpha, &beta, &scale, &trans, &f0, &f1, &lfdr, &gamma, &xi})
            if (!g->guards_intact())
                return false;
        return true;
    }
};

#define EXPECT_SAME(actual, expected) \
    EXPECT_PRED_FORMAT2(SameFormat, actual, expected)

::testing::AssertionResult SameFormat(const char *ae, const char *ee, double a, double e) {
    if (same(a, e))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ae << " is " << show(a) << ", expected " << ee
                                         << " = " << show(e);
}

// ---------------------------------------------------------------------------------------------
// Too-short series: only n is read, so every pointer may be null, and nothing is written.

TEST(LibraryShortSeries, NothingIsReadOrWritten) {
    for (int n : {INT_MIN, INT_MIN + 1, -7, -1, 0, 1}) {
        SCOPED_TRACE(n);
        // Null arrays: any access would crash.
        calAlpha(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        calBeta(nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        calGamma(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n);
        if (n <= 0)
            calLfdr(nullptr, nullptr, nullptr, &n);
        // Arrays of a two-step series, all sentinels: no cell may change.
        Series s(2);
        int m = n;
        calAlpha(s.alpha.data(), s.scale.data(), s.trans.data(), s.f0.data(), s.f1.data(), &m);
        calBeta(s.beta.data(), s.scale.data(), s.trans.data(), s.f0.data(), s.f1.data(), &m);
        calGamma(s.alpha.data(), s.beta.data(), s.trans.data(), s.f0.data(), s.f1.data(),
                 s.gamma.data(), s.xi.data(), &m);
        if (n <= 0)
            calLfdr(s.alpha.data(), s.beta.data(), s.lfdr.data(), &m);
        EXPECT_EQ(m, n);
        for (const Guarded *g : {&s.alpha, &s.beta, &s.scale, &s.trans, &s.f0, &s.f1, &s.lfdr, &s.gamma, &s.xi})
            for (std::size_t i = 0; i < g->size(); ++i)
                ASSERT_EQ(qt::bits((*g)[i]), qt::bits(qt::kSentinel)) << "a cell was written";
        EXPECT_TRUE(s.guards_intact());
    }
}

TEST(LibraryShortSeries, LfdrOfOneStepUsesBothColumns) {
    Series s(1);
    s.alpha[0] = 1;
    s.alpha[1] = 3; // the state-1 column starts at index n = 1
    s.beta[0] = 2;
    s.beta[1] = 2;
    s.lfdr_all();
    EXPECT_SAME(s.lfdr[0], 0.25);
    EXPECT_TRUE(s.guards_intact());
}

// ---------------------------------------------------------------------------------------------
// Forward recursion

struct AlphaCase {
    const char *name;
    int n;
    double row0[2];
    double block[4]; // every block, storage order 0->0, 1->0, 0->1, 1->1
    std::vector<double> f0, f1; // element 0 unused
    std::vector<double> want_a0, want_a1, want_scale; // rows / factors 1 .. n-1
};

void PrintTo(const AlphaCase &c, std::ostream *os) { *os << c.name; }

class LibraryAlphaCases : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(LibraryAlphaCases, RowsAndScales) {
    const AlphaCase &c = GetParam();
    Series s(c.n);
    s.alpha[0] = c.row0[0];
    s.alpha[c.n] = c.row0[1];
    s.set_all_blocks(c.block[0], c.block[1], c.block[2], c.block[3]);
    for (int t = 1; t < c.n; ++t) {
        s.f0[t] = c.f0[t];
        s.f1[t] = c.f1[t];
    }
    s.alpha_fwd();
    for (int t = 1; t < c.n; ++t) {
        SCOPED_TRACE(t);
        EXPECT_SAME(s.alpha[t], c.want_a0[t - 1]);
        EXPECT_SAME(s.alpha[c.n + t], c.want_a1[t - 1]);
        EXPECT_SAME(s.scale[t], c.want_scale[t - 1]);
    }
    EXPECT_SAME(s.alpha[0], c.row0[0]);
    EXPECT_SAME(s.alpha[c.n], c.row0[1]);
    EXPECT_SAME(s.scale[0], qt::kSentinel);
    EXPECT_TRUE(s.guards_intact());
}

const double kS = qt::kSentinel;

INSTANTIATE_TEST_SUITE_P(
    Forward, LibraryAlphaCases,
    ::testing::Values(
        // state 0 moves to state 0 with element 0 and to state 1 with element 2
        AlphaCase{"storage_order", 2, {1, 0}, {0.9, 0.2, 0.1, 0.8}, {kS, 1}, {kS, 1}, {0.9}, {0.1}, {1}},
        AlphaCase{"density_weighted", 2, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {kS, 3}, {kS, 1}, {0.75}, {0.25}, {0.5}},
        // 49 * (1/49) rounds to 1 - 2^-53: the reciprocal is multiplied, never divided
        AlphaCase{"u49_last_bit", 2, {1, 0}, {1, 0, 0, 1}, {kS, 49}, {kS, 0}, {1 - 0x1p-53}, {0}, {1.0 / 49}},
        // row 0 unnormalised: only scale[1] absorbs its sum
        AlphaCase{"unnormalised_row0", 3, {4, 4}, {0.5, 0.5, 0.5, 0.5}, {kS, 3, 3}, {kS, 1, 1}, {0.75, 0.75}, {0.25, 0.25}, {0.0625, 0.5}},
        // both densities +0: infinite scale, NaN row, NaN for ever after
        AlphaCase{"both_densities_zero", 4, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {kS, 1, 0, 1}, {kS, 1, 0, 1}, {0.5, kNaN, kNaN}, {0.5, kNaN, kNaN}, {1, kInf, kNaN}},
        // both unnormalised values -0: the sum is -0 and the scale -inf
        AlphaCase{"both_values_minus_zero", 2, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {kS, -0.0}, {kS, -0.0}, {kNaN}, {kNaN}, {-kInf}},
        // an infinite density: scale 0, NaN for that state, 0 for the other, then NaN
        AlphaCase{"infinite_density", 3, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {kS, kInf, 1}, {kS, 1, 1}, {kNaN, kNaN}, {0, kNaN}, {0, kNaN}},
        // a non-zero sum below 2^-1024: the reciprocal overflows
        AlphaCase{"reciprocal_overflows", 2, {1, 0}, {1, 0, 0, 1}, {kS, 0x1p-1030}, {kS, 0}, {kInf}, {kNaN}, {kInf}},
        // exact cancellation: sum +0, values +inf and -inf
        AlphaCase{"exact_cancellation", 2, {1, 0}, {0.5, 0.5, 0.5, 0.5}, {kS, 1}, {kS, -1}, {kInf}, {-kInf}, {kInf}},
        // a NaN density poisons its row and every later one
        AlphaCase{"nan_density", 3, {0.5, 0.5}, {0.5, 0.5, 0.5, 0.5}, {kS, 1, 1}, {kS, kNaN, 1}, {kNaN, kNaN}, {kNaN, kNaN}, {kNaN, kNaN}}),
    [](const ::testing::TestParamInfo<AlphaCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Backward recursion

struct BetaCase {
    const char *name;
    int n;
    std::vector<double> trans; // 4*(n-1), storage order
    std::vector<double> f0, f1, scale;
    double last[2];
    std::vector<double> want_b0, want_b1; // rows 0 .. n-2
};

void PrintTo(const BetaCase &c, std::ostream *os) { *os << c.name; }

class LibraryBetaCases : public ::testing::TestWithParam<BetaCase> {};

TEST_P(LibraryBetaCases, Rows) {
    const BetaCase &c = GetParam();
    Series s(c.n);
    for (size_t i = 0; i < c.trans.size(); ++i)
        s.trans[i] = c.trans[i];
    for (int t = 0; t < c.n; ++t) {
        s.f0[t] = c.f0[t];
        s.f1[t] = c.f1[t];
        s.scale[t] = c.scale[t];
    }
    s.beta[c.n - 1] = c.last[0];
    s.beta[2 * c.n - 1] = c.last[1];
    s.beta_bwd();
    for (int t = 0; t + 1 < c.n; ++t) {
        SCOPED_TRACE(t);
        EXPECT_SAME(s.beta[t], c.want_b0[t]);
        EXPECT_SAME(s.beta[c.n + t], c.want_b1[t]);
    }
    EXPECT_SAME(s.beta[c.n - 1], c.last[0]);
    EXPECT_SAME(s.beta[2 * c.n - 1], c.last[1]);
    EXPECT_TRUE(s.guards_intact());
}

const std::vector<double> kHalf8 = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};

INSTANTIATE_TEST_SUITE_P(
    Backward, LibraryBetaCases,
    ::testing::Values(
        // scale[n-1], f0[0] and f1[0] are NaN: none of them is read
        BetaCase{"scaled_by_own_step", 3, kHalf8, {kNaN, 1, 1}, {kNaN, 1, 1}, {2, 4, kNaN}, {1, 1}, {8, 4}, {8, 4}},
        BetaCase{"storage_order", 2, {0.9, 0.2, 0.1, 0.8}, {kNaN, 1}, {kNaN, 1}, {1, kNaN}, {1, 0}, {0.9}, {0.2}},
        // (0.1 * 0.2) * 0.3 is one ulp above 0.1 * (0.2 * 0.3), the double nearest 0.006
        BetaCase{"product_left_to_right", 2, {0.1, 0.7, 0.4, 0.6}, {0, 0.2}, {0, 5}, {1, 0}, {0.3, 0}, {(0.1 * 0.2) * 0.3}, {(0.7 * 0.2) * 0.3}},
        BetaCase{"nan_density_then_everything", 3, kHalf8, {0, 1, kNaN}, {0, 1, 1}, {1, 1, 1}, {1, 1}, {kNaN, kNaN}, {kNaN, kNaN}},
        // a NaN transition element spoils only its from-state, then both states earlier
        BetaCase{"nan_transition_element", 3, {0.5, 0.5, 0.5, 0.5, 0.5, kNaN, 0.5, 0.5}, {0, 1, 1}, {0, 1, 1}, {1, 1, 1}, {1, 1}, {kNaN, 1}, {kNaN, kNaN}},
        BetaCase{"nan_scale", 2, {0.5, 0.5, 0.5, 0.5}, {0, 1}, {0, 1}, {kNaN, 1}, {1, 1}, {kNaN}, {kNaN}},
        // an infinite scale: NaN where the sum is zero, infinity where it is not
        BetaCase{"infinite_scale", 2, {0.5, 0, 0.5, 0}, {0, 1}, {0, 1}, {kInf, 1}, {1, 1}, {kInf}, {kNaN}},
        // an infinite backward value meets a zero transition: NaN in that product
        BetaCase{"infinite_backward_value", 2, {0.5, 0, 0.5, 1}, {0, 1}, {0, 1}, {1, 1}, {kInf, 1}, {kInf}, {kNaN}},
        BetaCase{"unit_scale_is_unscaled", 3, {0.9, 0.2, 0.1, 0.8, 0.7, 0.4, 0.3, 0.6}, {0, 0.5, 2}, {0, 0.25, 1}, {1, 1, 1}, {1, 1},
                 {0.9 * 0.5 * (0.7 * 2 * 1 + 0.3 * 1 * 1) + 0.1 * 0.25 * (0.4 * 2 * 1 + 0.6 * 1 * 1),
                  0.7 * 2 * 1 + 0.3 * 1 * 1},
                 {0.2 * 0.5 * (0.7 * 2 * 1 + 0.3 * 1 * 1) + 0.8 * 0.25 * (0.4 * 2 * 1 + 0.6 * 1 * 1),
                  0.4 * 2 * 1 + 0.6 * 1 * 1}}),
    [](const ::testing::TestParamInfo<BetaCase> &i) { return std::string(i.param.name); });

// The row above tells the two associations apart only if they round differently.
static_assert((0.1 * 0.2) * 0.3 != 0.1 * (0.2 * 0.3), "product_left_to_right must tell the orders apart");

// ---------------------------------------------------------------------------------------------
// Local false discovery rate

struct LfdrCase {
    const char *name;
    double a0, b0, a1, b1;
    double want;
};

void PrintTo(const LfdrCase &c, std::ostream *os) { *os << c.name; }

class LibraryLfdrCases : public ::testing::TestWithParam<LfdrCase> {};

TEST_P(LibraryLfdrCases, OneStep) {
    const LfdrCase &c = GetParam();
    // The step sits between two ordinary ones, which must come out as ever: steps are independent.
    Series s(3);
    const double a0[] = {1, c.a0, 1}, a1[] = {3, c.a1, 1}, b0[] = {1, c.b0, 1}, b1[] = {1, c.b1, 3};
    for (int t = 0; t < 3; ++t) {
        s.alpha[t] = a0[t];
        s.alpha[3 + t] = a1[t];
        s.beta[t] = b0[t];
        s.beta[3 + t] = b1[t];
    }
    s.lfdr_all();
    EXPECT_SAME(s.lfdr[0], 0.25);
    EXPECT_SAME(s.lfdr[1], c.want);
    EXPECT_SAME(s.lfdr[2], 0.25);
    EXPECT_TRUE(s.guards_intact());
}

const double kBig = 1e200;

INSTANTIATE_TEST_SUITE_P(
    Lfdr, LibraryLfdrCases,
    ::testing::Values(
        LfdrCase{"half", 1, 1, 1, 1, 0.5},
        LfdrCase{"quarter", 1, 2, 3, 2, 0.25},
        LfdrCase{"no_signal_mass_is_one", 0.3, 0.7, 0, 5, 1},
        LfdrCase{"no_null_mass_is_zero", 0, 0.7, 0.2, 5, 0},
        LfdrCase{"both_underflow_nan", 1e-200, 1e-200, 1e-200, 1e-200, kNaN},
        LfdrCase{"subnormal_null_product_is_one", qt::kMinSub, 1, 0, 1, 1},
        LfdrCase{"infinite_null_product_nan", kInf, 1, 1, 1, kNaN},
        LfdrCase{"overflowing_null_product_nan", kBig, kBig, 1, 1, kNaN},
        LfdrCase{"infinite_signal_product_zero", 1, 1, kInf, 1, 0},
        LfdrCase{"both_infinite_same_sign_nan", kInf, 1, kInf, 1, kNaN},
        LfdrCase{"infinities_of_opposite_sign_nan", kInf, 1, -kInf, 1, kNaN},
        LfdrCase{"infinity_times_zero_nan", kInf, 0, 1, 1, kNaN},
        LfdrCase{"nan_input_nan", 1, 1, kNaN, 1, kNaN},
        LfdrCase{"cancellation_positive_infinity", 1, 1, -1, 1, kInf},
        LfdrCase{"cancellation_negative_infinity", -1, 1, 1, 1, -kInf}),
    [](const ::testing::TestParamInfo<LfdrCase> &i) { return std::string(i.param.name); });

TEST(LibraryLfdr, PowerOfTwoRowScalingCancels) {
    qt::Rng rng(7);
    for (int i = 0; i < 2000; ++i) {
        const double a0 = rng.uniform() + 0.01, a1 = rng.uniform() + 0.01;
        const double b0 = rng.uniform() + 0.01, b1 = rng.uniform() + 0.01;
        const double k = std::ldexp(1.0, static_cast<int>(rng.next() % 400) - 200);
        const int n = 1;
        double alpha[2] = {a0, a1}, scaled[2] = {k * a0, k * a1}, beta[2] = {b0, b1}, plain, out;
        calLfdr(alpha, beta, &plain, &n);
        calLfdr(scaled, beta, &out, &n);
        EXPECT_EQ(qt::bits(out), qt::bits(plain));
        EXPECT_LE(out, 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Posterior state and pair probabilities

struct GammaCase {
    const char *name;
    double a[2];     // alpha row 0
    double b[2];     // beta row 1
    double block[4]; // storage order
    double f[2];     // f0[1], f1[1]
    double want_xi[4];
    double want_gamma[2];
};

void PrintTo(const GammaCase &c, std::ostream *os) { *os << c.name; }

class LibraryGammaCases : public ::testing::TestWithParam<GammaCase> {};

TEST_P(LibraryGammaCases, OneMove) {
    const GammaCase &c = GetParam();
    Series s(2);
    s.alpha[0] = c.a[0];
    s.alpha[2] = c.a[1];
    s.beta[1] = c.b[0];
    s.beta[3] = c.b[1];
    s.set_block(0, c.block[0], c.block[1], c.block[2], c.block[3]);
    s.f0[1] = c.f[0];
    s.f1[1] = c.f[1];
    s.gamma_all();
    for (int i = 0; i < 4; ++i)
        EXPECT_SAME(s.xi[i], c.want_xi[i]) << "xi[" << i << "]";
    EXPECT_SAME(s.gamma[0], c.want_gamma[0]);
    EXPECT_SAME(s.gamma[2], c.want_gamma[1]);
    EXPECT_SAME(s.gamma[1], qt::kSentinel); // row n-1 is never touched
    EXPECT_SAME(s.gamma[3], qt::kSentinel);
    EXPECT_TRUE(s.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Posterior, LibraryGammaCases,
    ::testing::Values(
        // pairs that end in state 0 carry state 0's density
        GammaCase{"density_of_destination", {0.5, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {3, 1}, {0.375, 0.375, 0.125, 0.125}, {0.5, 0.5}},
        GammaCase{"diagonal_block", {0.25, 0.75}, {1, 2}, {1, 0, 0, 1}, {1, 1}, {0.25 / 1.75, 0, 0, 1.5 / 1.75}, {0.25 / 1.75, 1.5 / 1.75}},
        GammaCase{"zero_density_of_state_1", {0.25, 0.75}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 0}, {0.25, 0.75, 0, 0}, {0.25, 0.75}},
        GammaCase{"all_weights_zero", {0.5, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {0, 0}, {kNaN, kNaN, kNaN, kNaN}, {kNaN, kNaN}},
        // an infinite density of state 1 spoils state 0's factor too (0 * inf)
        GammaCase{"infinite_other_density", {0.5, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, kInf}, {kNaN, kNaN, kNaN, kNaN}, {kNaN, kNaN}},
        GammaCase{"infinite_density_of_state_0", {0.5, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {kInf, 1}, {kNaN, kNaN, kNaN, kNaN}, {kNaN, kNaN}},
        GammaCase{"nan_density", {0.5, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {kNaN, 1}, {kNaN, kNaN, kNaN, kNaN}, {kNaN, kNaN}},
        // infinite weights of one source state: their X are NaN, the finite ones 0
        GammaCase{"infinite_alpha", {kInf, 0.5}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 1}, {kNaN, 0, kNaN, 0}, {kNaN, 0}},
        GammaCase{"infinite_weights_of_both_signs", {kInf, -kInf}, {1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 1}, {kNaN, kNaN, kNaN, kNaN}, {kNaN, kNaN}},
        GammaCase{"overflowing_weight", {1e300, 0.5}, {1e300, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 1}, {kNaN, 0, 0, 0}, {kNaN, 0}}),
    [](const ::testing::TestParamInfo<GammaCase> &i) { return std::string(i.param.name); });

// A move whose values round: every bit as the independent reference gives it, and near the
// values worked by hand.
TEST(LibraryPosterior, AsymmetricBlockMatchesReference) {
    Series s(2);
    s.alpha[0] = 0.75;
    s.alpha[2] = 0.25;
    s.beta[1] = 1;
    s.beta[3] = 1;
    s.set_block(0, 0.9, 0.2, 0.1, 0.8);
    s.f0[1] = 1;
    s.f1[1] = 1;
    double gamma[4] = {kS, kS, kS, kS}, xi[4];
    ref::gamma(s.alpha.data(), s.beta.data(), s.trans.data(), s.f0.data(), s.f1.data(), gamma, xi, 2);
    s.gamma_all();
    const double by_hand[] = {0.675, 0.05, 0.075, 0.2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_SAME(s.xi[i], xi[i]) << "xi[" << i << "]";
        EXPECT_NEAR(xi[i], by_hand[i], 1e-16);
    }
    EXPECT_SAME(s.gamma[0], gamma[0]);
    EXPECT_SAME(s.gamma[2], gamma[2]);
    EXPECT_NEAR(gamma[0], 0.75, 1e-16);
    EXPECT_NEAR(gamma[2], 0.25, 1e-16);
    // X(0,1) is not the double nearest 0.075, so the case checks last bits, not only values.
    int rounded = 0;
    for (int i = 0; i < 4; ++i)
        rounded += xi[i] != by_hand[i];
    EXPECT_GT(rounded, 0);
}

// ---------------------------------------------------------------------------------------------
// Read and write sets. The cells a routine must not read are poisoned, once with NaN and once
// with an ordinary number: its outputs must come out the same. Every cell it must not write
// keeps its value bit for bit, and the guard cells around every array stay intact.

enum Arr { kAlpha, kBeta, kScale, kTrans, kF0, kF1, kLfdr, kGamma, kXi, kArrays };

Guarded &array_of(Series &s, int a) {
    Guarded *all[] = {&s.alpha, &s.beta, &s.scale, &s.trans, &s.f0, &s.f1, &s.lfdr, &s.gamma, &s.xi};
    return *all[a];
}

struct Footprint {
    const char *name;
    std::function<void(Series &)> call;
    // Whether element i of array a (for n steps) is not read, and whether it is written.
    std::function<bool(int a, long i, long n)> unread;
    std::function<bool(int a, long i, long n)> written;
};

// Rows of a state-column array: element i is step i % n.
long step_of(long i, long n) { return i % n; }

const Footprint kFootprints[] = {
    {"calAlpha", [](Series &s) { s.alpha_fwd(); },
     [](int a, long i, long n) {
         return (a == kAlpha && step_of(i, n) != 0) || a == kScale || ((a == kF0 || a == kF1) && i == 0) ||
                a == kLfdr || a == kGamma || a == kXi || a == kBeta;
     },
     [](int a, long i, long n) { return (a == kAlpha && step_of(i, n) != 0) || (a == kScale && i != 0); }},
    {"calBeta", [](Series &s) { s.beta_bwd(); },
     [](int a, long i, long n) {
         return (a == kBeta && step_of(i, n) != n - 1) || (a == kScale && i == n - 1) ||
                ((a == kF0 || a == kF1) && i == 0) || a == kLfdr || a == kGamma || a == kXi || a == kAlpha;
     },
     [](int a, long i, long n) { return a == kBeta && step_of(i, n) != n - 1; }},
    {"calLfdr", [](Series &s) { s.lfdr_all(); },
     [](int a, long, long) { return a != kAlpha && a != kBeta; },
     [](int a, long, long) { return a == kLfdr; }},
    {"calGamma", [](Series &s) { s.gamma_all(); },
     [](int a, long i, long n) {
         return (a == kAlpha && step_of(i, n) == n - 1) || (a == kBeta && step_of(i, n) == 0) ||
                ((a == kF0 || a == kF1) && i == 0) || a == kGamma || a == kXi || a == kScale || a == kLfdr;
     },
     [](int a, long i, long n) { return (a == kGamma && step_of(i, n) != n - 1) || a == kXi; }},
};

void PrintTo(const Footprint &c, std::ostream *os) { *os << c.name; }

class LibraryFootprints : public ::testing::TestWithParam<Footprint> {};

TEST_P(LibraryFootprints, ReadsAndWritesOnlyItsCells) {
    const Footprint &f = GetParam();
    for (int n : {2, 3, 4, 5, 8, 9, 17, 64, 65, 70}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n);
        std::vector<std::vector<double>> results;
        for (double poison : {qt::kNaN, 12345.0}) {
            Series s(n);
            qt::Rng rng(n);
            for (int a = 0; a < kArrays; ++a) {
                Guarded &g = array_of(s, a);
                for (size_t i = 0; i < g.size(); ++i)
                    g[i] = f.unread(a, long(i), n) ? poison : rng.uniform() + 0.25;
            }
            std::vector<std::vector<double>> before;
            for (int a = 0; a < kArrays; ++a)
                before.emplace_back(array_of(s, a).data(), array_of(s, a).data() + array_of(s, a).size());
            f.call(s);
            ASSERT_TRUE(s.guards_intact());
            std::vector<double> out;
            for (int a = 0; a < kArrays; ++a) {
                Guarded &g = array_of(s, a);
                for (size_t i = 0; i < g.size(); ++i) {
                    if (f.written(a, long(i), n))
                        out.push_back(g[i]);
                    else
                        ASSERT_EQ(qt::bits(g[i]), qt::bits(before[a][i])) << "array " << a << " element " << i << " was written";
                }
            }
            results.push_back(out);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (size_t i = 0; i < results[0].size(); ++i) {
            ASSERT_TRUE(same(results[0][i], results[1][i])) << "output " << i << " depends on a cell the routine must not read";
            ASSERT_FALSE(std::isnan(results[0][i])) << "output " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllRoutines, LibraryFootprints, ::testing::ValuesIn(kFootprints),
    [](const ::testing::TestParamInfo<Footprint> &i) { return std::string(i.param.name); });

} // namespace
