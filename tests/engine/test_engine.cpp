// The engine's C ABI: the M-step against hand-computed sums, shared and per-series fits over
// many series, the driver run by hand, thread counts, pooling, refusals, finite results on
// extreme z, automatic components, decisions against a plain LIS, and the full pass.
#include "fit_result.h"
#include "model.h"
#include "quorvel.h"
#include "quorvel_fit.h"
#include "sim.h"

#include <array>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>

namespace {

using Result = FitResult;

quorvel_options options(int model = QUORVEL_MODEL_PER_SERIES, int components = 2, int threads = 1) {
    quorvel_options o;
    quorvel_options_init(&o);
    o.model = model;
    o.components = components;
    o.threads = threads;
    return o;
}

// A study of several series of different lengths, interleaved in the input.
struct Study {
    std::vector<double> z, position;
    std::vector<int32_t> series;
    std::vector<int> state;
};

Study study(const std::vector<std::size_t> &lengths, std::uint64_t seed) {
    Study st;
    std::vector<sim::Series> parts;
    for (std::size_t s = 0; s < lengths.size(); ++s)
        parts.push_back(sim::simulate(sim::kTwoSided, lengths[s], seed + s));
    std::vector<std::size_t> taken(lengths.size(), 0);
    std::mt19937_64 rng(seed);
    // Series in order of first appearance; within a series the steps keep their order.
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        st.z.push_back(parts[s].z[0]);
        st.state.push_back(parts[s].state[0]);
        st.series.push_back(int32_t(s));
        taken[s] = 1;
    }
    for (;;) {
        std::vector<std::size_t> open;
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (taken[s] < lengths[s])
                open.push_back(s);
        if (open.empty())
            break;
        const std::size_t s = open[rng() % open.size()];
        st.z.push_back(parts[s].z[taken[s]]);
        st.state.push_back(parts[s].state[taken[s]]);
        st.series.push_back(int32_t(s));
        ++taken[s];
    }
    return st;
}

void run(Result &res, const Study &st, const quorvel_options &o, bool with_position = false) {
    res.rc = quorvel_fit(st.z.data(), int64_t(st.z.size()), st.series.data(),
                         with_position ? st.position.data() : nullptr, &o, &res.r, &res.err);
}

bool same_bits(const void *a, const void *b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Everything a result holds, compared bit for bit.
void expect_identical(const Result &a, const Result &b) {
    ASSERT_EQ(a.rc, QUORVEL_OK) << a.err.message;
    ASSERT_EQ(b.rc, QUORVEL_OK) << b.err.message;
    const int64_t n = quorvel_result_steps(a.r);
    ASSERT_EQ(n, quorvel_result_steps(b.r));
    EXPECT_TRUE(same_bits(quorvel_result_lfdr(a.r), quorvel_result_lfdr(b.r), std::size_t(n) * 8));
    EXPECT_TRUE(same_bits(quorvel_result_qvalue(a.r), quorvel_result_qvalue(b.r), std::size_t(n) * 8));
    EXPECT_TRUE(same_bits(quorvel_result_reject(a.r), quorvel_result_reject(b.r), std::size_t(n)));
    const double la = quorvel_result_loglik(a.r), lb = quorvel_result_loglik(b.r);
    EXPECT_TRUE(same_bits(&la, &lb, 8));
    ASSERT_EQ(quorvel_result_series_count(a.r), quorvel_result_series_count(b.r));
    for (int32_t s = 0; s < quorvel_result_series_count(a.r); ++s) {
        const quorvel_series_fit fa = a.series(s), fb = b.series(s);
        EXPECT_TRUE(same_bits(&fa, &fb, sizeof fa)) << "series " << s;
    }
}

// --- the M-step -------------------------------------------------------------------------------

// Statistics of a tiny study whose posteriors are given by hand: z = 1, 3, 5, 7 about the
// previous means 0 and 10 of the two components, under the theoretical null (which stays).
TEST(EngineMstep, MatchesHandComputedMoments) {
    quorvel_params old{};
    old.init[0] = 0.9;
    old.init[1] = 0.1;
    old.trans[0][0] = 0.95;
    old.trans[0][1] = 0.05;
    old.trans[1][0] = 0.2;
    old.trans[1][1] = 0.8;
    old.null_mean = 0;
    old.null_sd = 1;
    old.components = 2;
    old.weight[0] = old.weight[1] = 0.5;
    old.mean[0] = 0;
    old.mean[1] = 10;
    old.sd[0] = old.sd[1] = 1;
    const double z[4] = {1, 3, 5, 7};
    const double r0[4] = {0.25, 0.5, 0.25, 0}; // component 0's responsibility
    const double r1[4] = {0, 0, 0.5, 1};       // component 1's
    ASSERT_EQ(qfit::stats_length(old), 13);    // no null sums under a normal null
    std::vector<double> st(std::size_t(qfit::stats_length(old)), 0.0);
    st[0] = 0.75;
    st[1] = 0.25;
    // moves 0->0 1.0, 1->0 0.5, 0->1 0.25, 1->1 1.25
    st[2] = 1.0;
    st[3] = 0.5;
    st[4] = 0.25;
    st[5] = 1.25;
    auto sums = [&](const double *w, double c, double *out) {
        for (int t = 0; t < 4; ++t) {
            out[0] += w[t];
            out[1] += w[t] * (z[t] - c);
            out[2] += w[t] * (z[t] - c) * (z[t] - c);
        }
    };
    sums(r0, 0, &st[6]);
    sums(r1, 10, &st[9]);
    qfit::MstepInfo info;
    const quorvel_params p = qfit::mstep(old, st.data(), &info);
    EXPECT_EQ(p.init[0], 0.75);
    EXPECT_EQ(p.init[1], 0.25);
    EXPECT_EQ(p.trans[0][0], 0.8);  // 1.0 / 1.25
    EXPECT_EQ(p.trans[0][1], 0.2);
    EXPECT_EQ(p.trans[1][0], 0.5 / 1.75);
    EXPECT_EQ(p.trans[1][1], 1.25 / 1.75);
    EXPECT_EQ(p.null_mean, 0.0);
    EXPECT_EQ(p.null_sd, 1.0);
    // component 0: weights 0.25 0.5 0.25 -> mean 3, variance (0.25*4 + 0 + 0.25*4) / 1 = 2
    EXPECT_EQ(p.mean[0], 3.0);
    EXPECT_EQ(p.sd[0], std::sqrt(2.0));
    // component 1: weights 0.5 1 -> mean 19/3, variance (0.5*(4/3)^2 + (2/3)^2) / 1.5 = 8/9
    EXPECT_NEAR(p.mean[1], 19.0 / 3, 1e-14);
    EXPECT_NEAR(p.sd[1], std::sqrt(8.0 / 9), 1e-14);
    EXPECT_EQ(p.weight[0], 1.0 / 2.5);
    EXPECT_EQ(p.weight[1], 1.5 / 2.5);
    EXPECT_FALSE(info.init_bound || info.sd_floor || info.collapsed);

    // the guards: a clamped first state, an sd on its floor (half the null's), a component
    // with no mass
    st[0] = 1.0;
    st[1] = 0.0;
    std::fill(st.begin() + 9, st.begin() + 12, 0.0);
    st[6] = 1.0;
    st[7] = 3.0;
    st[8] = 9.0; // all its weight on z = 3: variance 0
    const quorvel_params q = qfit::mstep(old, st.data(), &info);
    EXPECT_EQ(q.init[0], 0.99);
    EXPECT_EQ(q.sd[0], 0.5);
    EXPECT_EQ(q.mean[1], 10.0);
    EXPECT_EQ(q.sd[1], 1.0);
    EXPECT_EQ(q.null_mean, 0.0); // the theoretical null stays
    EXPECT_TRUE(info.init_bound && info.sd_floor && info.collapsed);
}

// The E-step's statistics against a plain forward-backward in long double on a short series,
// for each kind of null: the statistics' documented layout, term by term. With a t null and a
// signal state, a step entered from the signal has the null's stationary law (g0 below), one
// entered from the null its AR law (f0); the null's sums count each step after the first by
// the move into it.
struct NullCase {
    const char *name;
    int L;
    double df, rho, step; // df 0: the normal null
};

void PrintTo(const NullCase &c, std::ostream *os) { *os << c.name; }

class EngineEstep : public ::testing::TestWithParam<NullCase> {};

TEST_P(EngineEstep, StatisticsMatchAPlainForwardBackward) {
    const NullCase &nc = GetParam();
    const sim::Series s = sim::simulate(sim::kTwoSided, 40, 21);
    const std::vector<double> &z = s.z;
    const std::size_t n = z.size();
    quorvel_params p = qfit::start(z.data(), int64_t(n), nc.df > 0, nc.L);
    p.null_mean = 0.1;
    p.null_sd = 1.1;
    p.null_df = nc.df;
    p.null_rho = nc.rho;
    p.null_df_step = nc.step;
    qfit::Workspace w;
    std::vector<double> st(std::size_t(qfit::stats_length(p)));
    std::vector<double> lf(n);
    qfit::estep(z.data(), int64_t(n), p, w, st.data(), lf.data());

    using LD = long double;
    const LD pi = 3.14159265358979323846L;
    auto dens = [&](LD x, LD m, LD sd) { return std::exp(-0.5L * (x - m) * (x - m) / (sd * sd)) / (sd * std::sqrt(2 * pi)); };
    // the null: its density and its standardised residual at every step
    std::vector<LD> f0(n), g0(n), d(n), dm(n), f1(n, 0), c0(n, 0), c1(n, 0);
    const bool pair = nc.df > 0 && nc.L > 0;
    for (std::size_t t = 0; t < n; ++t) {
        if (nc.df == 0) {
            f0[t] = dens(z[t], p.null_mean, p.null_sd);
        } else {
            const LD rho = t ? LD(nc.rho) : 0.0L, scale = p.null_sd * std::sqrt(1 - rho * rho);
            const LD centre = p.null_mean + (t ? rho * (z[t - 1] - p.null_mean) : 0.0L);
            d[t] = (z[t] - centre) / scale;
            dm[t] = (z[t] - p.null_mean) / p.null_sd;
            const LD nu = nc.df, c = std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5L * std::log(nu * pi);
            f0[t] = std::exp(c - std::log(scale) - (nu + 1) / 2 * std::log(1 + d[t] * d[t] / nu));
            g0[t] = std::exp(c - std::log(LD(p.null_sd)) - (nu + 1) / 2 * std::log(1 + dm[t] * dm[t] / nu));
        }
        if (!pair)
            g0[t] = f0[t];
        if (nc.L > 0) {
            c0[t] = p.weight[0] * dens(z[t], p.mean[0], p.sd[0]);
            c1[t] = p.weight[1] * dens(z[t], p.mean[1], p.sd[1]);
            f1[t] = c0[t] + c1[t];
        }
    }
    std::vector<LD> a0(n), a1(n), b0(n, 1), b1(n, 1);
    LD ll = 0;
    a0[0] = p.init[0] * f0[0];
    a1[0] = p.init[1] * f1[0];
    for (std::size_t t = 0;; ++t) {
        const LD sum = a0[t] + a1[t];
        ll += std::log(sum);
        a0[t] /= sum;
        a1[t] /= sum;
        if (t + 1 == n)
            break;
        a0[t + 1] = a0[t] * p.trans[0][0] * f0[t + 1] + a1[t] * p.trans[1][0] * g0[t + 1];
        a1[t + 1] = (a0[t] * p.trans[0][1] + a1[t] * p.trans[1][1]) * f1[t + 1];
    }
    for (std::size_t t = n - 1; t-- > 0;) {
        const LD x0 = p.trans[0][0] * f0[t + 1] * b0[t + 1] + p.trans[0][1] * f1[t + 1] * b1[t + 1];
        const LD x1 = p.trans[1][0] * g0[t + 1] * b0[t + 1] + p.trans[1][1] * f1[t + 1] * b1[t + 1];
        b0[t] = x0 / (x0 + x1);
        b1[t] = x1 / (x0 + x1);
    }
    // the trial degrees of freedom
    std::vector<LD> dfs;
    if (nc.df > 0) {
        dfs.push_back(nc.df);
        if (nc.step > 1) {
            dfs.push_back(std::max<LD>(nc.df / nc.step, 2));
            dfs.push_back(std::min<LD>(nc.df * nc.step, 1000));
        }
    }
    const std::size_t K = dfs.empty() ? 0 : 2 + 11 * dfs.size();
    ASSERT_EQ(st.size(), 7 + K + 3 * std::size_t(nc.L));
    std::vector<LD> want(st.size(), 0);
    std::vector<std::array<LD, 4>> xis(n);
    for (std::size_t t = 0; t < n; ++t) {
        const LD g0t = a0[t] * b0[t] / (a0[t] * b0[t] + a1[t] * b1[t]), g1 = 1 - g0t;
        EXPECT_NEAR(lf[t], double(g0t), 1e-12) << "lfdr of step " << t;
        if (t == 0) {
            want[0] = g0t;
            want[1] = g1;
        }
        if (t + 1 < n) {
            LD *xi = xis[t].data();
            LD tot = 0;
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k) {
                    const LD aj = j ? a1[t] : a0[t], bk = k ? b1[t + 1] : b0[t + 1];
                    const LD fk = k ? f1[t + 1] : j ? g0[t + 1] : f0[t + 1];
                    xi[j + 2 * k] = aj * p.trans[j][k] * fk * bk;
                    tot += xi[j + 2 * k];
                }
            for (int i = 0; i < 4; ++i) {
                xi[i] = tot > 0 ? xi[i] / tot : 0;
                want[std::size_t(2 + i)] += xi[i];
            }
        }
        if (!dfs.empty()) {
            // the weights of the AR and the stationary form: the moves into the step with a
            // signal state, its posterior without one (every step after the first in AR form)
            const LD wc = t == 0 ? 0 : pair ? xis[t - 1][0] : g0t;
            const LD wm = t == 0 ? g0t : pair ? xis[t - 1][1] : 0;
            want[6] += wc;
            want[7] += wm;
            for (std::size_t c = 0; c < dfs.size(); ++c) {
                LD *o = &want[8 + 11 * c];
                const LD nu = dfs[c], y = z[t] - p.null_mean;
                const LD q = 1 + d[t] * d[t] / nu, u = (nu + 1) / (nu + d[t] * d[t]);
                const LD qm = 1 + dm[t] * dm[t] / nu, um = (nu + 1) / (nu + dm[t] * dm[t]);
                if (t > 0) {
                    const LD x = z[t - 1] - p.null_mean, wt = wc * u;
                    o[0] += wt;
                    o[1] += wt * x;
                    o[2] += wt * y;
                    o[3] += wt * x * x;
                    o[4] += wt * x * y;
                    o[5] += wt * y * y;
                }
                o[6] += wm * um;
                o[7] += wm * um * y;
                o[8] += wm * um * y * y;
                o[9] += wc * (std::log(u) - u) + wm * (std::log(um) - um);
                o[10] += wc * std::log(q) + wm * std::log(qm);
            }
        }
        if (nc.L > 0) {
            const LD r[2] = {g1 * c0[t] / f1[t], g1 * c1[t] / f1[t]};
            for (int k = 0; k < 2; ++k) {
                const LD dd = z[t] - p.mean[k];
                want[6 + K + std::size_t(3 * k)] += r[k];
                want[7 + K + std::size_t(3 * k)] += r[k] * dd;
                want[8 + K + std::size_t(3 * k)] += r[k] * dd * dd;
            }
        }
    }
    want.back() = ll;
    for (std::size_t i = 0; i < st.size(); ++i)
        EXPECT_NEAR(st[i], double(want[i]), 1e-11 * (1 + std::fabs(double(want[i])))) << "statistic " << i;
}

INSTANTIATE_TEST_SUITE_P(Nulls, EngineEstep,
                         ::testing::Values(NullCase{"normal", 2, 0, 0, 0}, NullCase{"t_with_trials", 2, 7, 0.3, 1.5},
                                           NullCase{"t_without_trials", 2, 9, 0.1, 0},
                                           NullCase{"t_trials_at_the_bounds", 2, 600, -0.4, 4},
                                           NullCase{"t_no_signal", 0, 5, -0.2, 2}),
                         [](const ::testing::TestParamInfo<NullCase> &i) { return std::string(i.param.name); });

// The E-step's windows give the bits of one full pass over the same densities (and, with the t
// null, the same pair factors on the moves), and the t null's sums across the windows' edges
// (each step's previous z-value, each step's move in) those of one plain sum.
TEST(EngineEstep, WindowsGiveTheBitsOfOneFullPass) {
    const std::size_t n = 3 * 4096 + 7;
    const sim::Series s = sim::simulate(sim::kTwoSided, n, 22);
    for (bool tnull : {false, true}) {
        quorvel_params p = qfit::start(s.z.data(), int64_t(n), tnull, 2);
        p.null_rho = tnull ? 0.25 : 0.0;
        qfit::Workspace w;
        std::vector<double> st(std::size_t(qfit::stats_length(p))), lfdr(n);
        const double ll = qfit::estep(s.z.data(), int64_t(n), p, w, st.data(), lfdr.data());
        std::vector<double> trans(4 * (n - 1));
        for (std::size_t t = 0; t + 1 < n; ++t) {
            // with the t null, the factor of the smaller of the null's two laws at step t + 1
            const double f = tnull ? w.pf[t + 1] : 1.0, a = std::fabs(f);
            trans[4 * t] = p.trans[0][0] * (std::signbit(f) ? a : 1.0);
            trans[4 * t + 1] = p.trans[1][0] * (std::signbit(f) ? 1.0 : a);
            trans[4 * t + 2] = p.trans[0][1];
            trans[4 * t + 3] = p.trans[1][1];
        }
        std::vector<double> full(n), scale(n), gamma(2 * n), xi(4 * (n - 1));
        double pass_ll;
        ASSERT_EQ(quorvel_pass(w.f0.data(), w.f1.data(), trans.data(), p.init, int64_t(n), nullptr, nullptr,
                               scale.data(), full.data(), gamma.data(), xi.data(), &pass_ll, nullptr),
                  QUORVEL_OK);
        EXPECT_TRUE(same_bits(full.data(), lfdr.data(), n * 8));
        EXPECT_TRUE(same_bits(scale.data(), w.scale.data(), n * 8));
        EXPECT_TRUE(std::isfinite(ll));
        if (!tnull)
            continue;
        // sum w x y (w = xi00 u) over every step after the first, and sum g log q at df over the
        // AR form (weight xi00) and the stationary form (xi10)
        long double wxy = 0, glq = 0;
        const double mu = p.null_mean, inner = p.null_sd * std::sqrt(1 - p.null_rho * p.null_rho);
        for (std::size_t t = 1; t < n; ++t) {
            const double x = s.z[t - 1] - mu, y = s.z[t] - mu, dd = (y - p.null_rho * x) / inner, dm = y / p.null_sd;
            const long double u = (p.null_df + 1) / (p.null_df + dd * dd);
            const double x00 = xi[4 * (t - 1)], x10 = xi[4 * (t - 1) + 1];
            wxy += x00 * u * x * y;
            glq += x00 * std::log1p(dd * dd / p.null_df) + x10 * std::log1p(dm * dm / p.null_df);
        }
        EXPECT_NEAR(st[8 + 4], double(wxy), 1e-9 * std::fabs(double(wxy)));
        EXPECT_NEAR(st[8 + 10], double(glq) + double(full[0] * std::log1p(((s.z[0] - mu) / p.null_sd) *
                                                                            ((s.z[0] - mu) / p.null_sd) / p.null_df)),
                    1e-9 * std::fabs(double(glq)));
    }
}

// --- many series ------------------------------------------------------------------------------

// Every sum over the copies is exactly twice the sum over one (the z-values are multiples of
// 2^-20, so that even the start's sums over sorted copies are exact), and so is every statistic.
TEST(EngineShared, TwoIdenticalSeriesGiveTheParametersOfOne) {
    sim::Series s = sim::simulate(sim::kTwoSided, 3000, 31);
    for (double &v : s.z)
        v = std::round(v * 0x1p20) * 0x1p-20;
    Study one{s.z, {}, std::vector<int32_t>(s.z.size(), 0), {}};
    Study two = one;
    two.z.insert(two.z.end(), s.z.begin(), s.z.end());
    two.series.insert(two.series.end(), s.z.size(), 1);
    Result a, b;
    run(a, one, options());
    run(b, two, options(QUORVEL_MODEL_SHARED));
    ASSERT_EQ(a.rc, QUORVEL_OK) << a.err.message;
    ASSERT_EQ(b.rc, QUORVEL_OK) << b.err.message;
    const quorvel_series_fit fa = a.series(0), fb0 = b.series(0), fb1 = b.series(1);
    EXPECT_TRUE(same_bits(&fa.params, &fb0.params, sizeof fa.params));
    EXPECT_TRUE(same_bits(&fa.params, &fb1.params, sizeof fa.params));
    EXPECT_EQ(fa.iterations, fb0.iterations);
    EXPECT_TRUE(same_bits(quorvel_result_lfdr(a.r), quorvel_result_lfdr(b.r), s.z.size() * 8));
    EXPECT_EQ(fa.loglik, fb1.loglik);
}

TEST(EngineThreads, ResultsAreIdenticalForEveryThreadCount) {
    // the short series (30 and 45 steps) are pooled under the per-series model
    const Study st = study({3000, 30, 2500, 45, 4200, 1800, 900}, 41);
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED})
        for (int components : {2, QUORVEL_AUTO_COMPONENTS}) {
            Result one;
            run(one, st, options(model, components, 1));
            for (int threads : {2, 5}) {
                Result other;
                run(other, st, options(model, components, threads));
                SCOPED_TRACE("model " + std::to_string(model) + " components " + std::to_string(components) +
                             " threads " + std::to_string(threads));
                expect_identical(one, other);
            }
        }
}

// A per-series fit of each series equals the fit of that series alone.
TEST(EnginePerSeries, EachSeriesIsItsOwnFit) {
    const Study st = study({1500, 2000, 1200}, 51);
    Result all;
    run(all, st, options(QUORVEL_MODEL_PER_SERIES, 2, 3));
    ASSERT_EQ(all.rc, QUORVEL_OK) << all.err.message;
    for (int32_t s = 0; s < 3; ++s) {
        std::vector<double> z;
        std::vector<std::size_t> where;
        for (std::size_t i = 0; i < st.z.size(); ++i)
            if (st.series[i] == s) {
                z.push_back(st.z[i]);
                where.push_back(i);
            }
        Study alone{z, {}, std::vector<int32_t>(z.size(), 0), {}};
        Result one;
        run(one, alone, options());
        ASSERT_EQ(one.rc, QUORVEL_OK);
        const quorvel_series_fit fa = all.series(s), fo = one.series(0);
        EXPECT_TRUE(same_bits(&fa, &fo, sizeof fa)) << "series " << s;
        for (std::size_t t = 0; t < z.size(); ++t)
            ASSERT_EQ(quorvel_result_lfdr(all.r)[where[t]], quorvel_result_lfdr(one.r)[t]);
    }
}

// The study's figures that every front end shows come from the engine: rejections and the
// largest lfdr rejected per series and in all, counted here from the decisions, and the
// study's BIC with each fit once (the pool of short series is one fit; shared: the one fit).
TEST(EngineStudyFigures, CountsLargestRejectedAndBicOfTheFits) {
    // series 1 and 3 are short and pooled under the per-series model
    const Study st = study({3000, 30, 2500, 45}, 43);
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        SCOPED_TRACE("model " + std::to_string(model));
        Result res;
        run(res, st, options(model));
        ASSERT_EQ(res.rc, QUORVEL_OK) << res.err.message;
        const double *lfdr = quorvel_result_lfdr(res.r);
        const uint8_t *rej = quorvel_result_reject(res.r);
        std::vector<int64_t> count(4, 0);
        std::vector<double> top(4, -1);
        double all = -1;
        for (std::size_t i = 0; i < st.z.size(); ++i)
            if (rej[i]) {
                count[std::size_t(st.series[i])] += 1;
                top[std::size_t(st.series[i])] = std::max(top[std::size_t(st.series[i])], lfdr[i]);
                all = std::max(all, lfdr[i]);
            }
        for (int32_t s = 0; s < 4; ++s) {
            EXPECT_EQ(quorvel_result_series_rejected(res.r, s), count[std::size_t(s)]);
            const double got = quorvel_result_series_largest_rejected(res.r, s);
            if (count[std::size_t(s)] == 0)
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, top[std::size_t(s)]);
        }
        ASSERT_GT(quorvel_result_rejected(res.r), 0);
        EXPECT_EQ(quorvel_result_largest_rejected(res.r), all);
        EXPECT_EQ(quorvel_result_series_rejected(res.r, 4), -1);
        EXPECT_TRUE(std::isnan(quorvel_result_series_largest_rejected(res.r, -1)));
        const quorvel_series_fit f0 = res.series(0), f1 = res.series(1), f2 = res.series(2), f3 = res.series(3);
        if (model == QUORVEL_MODEL_SHARED) {
            EXPECT_EQ(quorvel_result_bic(res.r), f0.bic);
        } else {
            ASSERT_EQ(f1.bic, f3.bic); // one pool, one BIC
            EXPECT_EQ(quorvel_result_bic(res.r), f0.bic + f1.bic + f2.bic);
        }
    }
}

// Positions order the steps of a series: shuffled input with positions gives the fit of the
// ordered input, returned in input order.
TEST(EnginePerSeries, PositionsOrderTheSteps) {
    const Study st = study({1500, 800}, 61);
    std::vector<std::size_t> perm(st.z.size());
    std::iota(perm.begin(), perm.end(), std::size_t(0));
    std::mt19937_64 rng(5);
    std::shuffle(perm.begin(), perm.end(), rng);
    Study sh;
    for (std::size_t i : perm) {
        sh.z.push_back(st.z[i]);
        sh.series.push_back(st.series[i]);
        sh.position.push_back(double(i) * 10.0);
    }
    Result a, b;
    run(a, st, options());
    run(b, sh, options(), true);
    ASSERT_EQ(a.rc, QUORVEL_OK);
    ASSERT_EQ(b.rc, QUORVEL_OK) << b.err.message;
    for (std::size_t k = 0; k < perm.size(); ++k) {
        ASSERT_EQ(quorvel_result_lfdr(b.r)[k], quorvel_result_lfdr(a.r)[perm[k]]);
        ASSERT_EQ(quorvel_result_qvalue(b.r)[k], quorvel_result_qvalue(a.r)[perm[k]]);
    }
}

// Nanosecond-like positions 2^62 + k, one apart (a double holds only every 1024th integer
// there): shuffled with 64-bit positions, the fit of the ordered input, in input order.
TEST(EnginePerSeries, IntegerPositionsBeyondDoublesOrderTheSteps) {
    const Study st = study({1500, 800}, 63);
    std::vector<std::size_t> perm(st.z.size());
    std::iota(perm.begin(), perm.end(), std::size_t(0));
    std::mt19937_64 rng(6);
    std::shuffle(perm.begin(), perm.end(), rng);
    Study sh;
    std::vector<int64_t> whole;
    for (std::size_t i : perm) {
        sh.z.push_back(st.z[i]);
        sh.series.push_back(st.series[i]);
        whole.push_back((int64_t(1) << 62) + int64_t(i));
    }
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        const quorvel_options o = options(model);
        Result a, b;
        run(a, st, o);
        b.rc = quorvel_fit_i64(sh.z.data(), int64_t(sh.z.size()), sh.series.data(), whole.data(), &o, &b.r, &b.err);
        ASSERT_EQ(a.rc, QUORVEL_OK);
        ASSERT_EQ(b.rc, QUORVEL_OK) << b.err.message;
        for (std::size_t k = 0; k < perm.size(); ++k) {
            ASSERT_EQ(quorvel_result_lfdr(b.r)[k], quorvel_result_lfdr(a.r)[perm[k]]);
            ASSERT_EQ(quorvel_result_reject(b.r)[k], quorvel_result_reject(a.r)[perm[k]]);
        }
    }
}

// A one-step series joins a shared fit with its one emission under the initial distribution:
// its lfdr and log-likelihood are those of a plain computation under the fitted parameters,
// and its statistics (first state, no move) change the fit.
TEST(EngineShared, OneStepSeriesJoinTheFit) {
    Study st = study({1500, 800}, 65);
    const double lone[] = {3.5, -0.25};
    for (int k = 0; k < 2; ++k) { // series 2 and 3, after the two long ones
        st.z.push_back(lone[k]);
        st.series.push_back(2 + k);
    }
    Result r, without;
    run(r, st, options(QUORVEL_MODEL_SHARED));
    ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
    Study base = st;
    base.z.resize(base.z.size() - 2);
    base.series.resize(base.series.size() - 2);
    run(without, base, options(QUORVEL_MODEL_SHARED));
    ASSERT_EQ(without.rc, QUORVEL_OK);
    const quorvel_series_fit f0 = r.series(0), fw = without.series(0);
    EXPECT_NE(f0.params.mean[0], fw.params.mean[0]);
    const quorvel_params &p = f0.params;
    auto normal = [](double z, double m, double sd) {
        const double d = (z - m) / sd;
        return std::exp(-0.5 * d * d) / (sd * std::sqrt(2 * M_PI));
    };
    for (int k = 0; k < 2; ++k) {
        const double z = lone[k];
        double f1 = 0;
        for (int l = 0; l < p.components; ++l)
            f1 += p.weight[l] * normal(z, p.mean[l], p.sd[l]);
        // the null's density of a series' first (here only) step: the normal, or the estimated
        // t at its centre and scale
        double f0 = normal(z, p.null_mean, p.null_sd);
        if (p.null_df > 0) {
            const double nu = p.null_df, d = (z - p.null_mean) / p.null_sd;
            f0 = std::exp(std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2)) / (p.null_sd * std::sqrt(nu * M_PI)) *
                 std::pow(1 + d * d / nu, -(nu + 1) / 2);
        }
        const double a0 = p.init[0] * f0, a1 = p.init[1] * f1;
        const quorvel_series_fit f = r.series(2 + k);
        EXPECT_EQ(f.steps, 1);
        EXPECT_NEAR(quorvel_result_lfdr(r.r)[st.z.size() - 2 + std::size_t(k)], a0 / (a0 + a1), 1e-13);
        EXPECT_NEAR(f.loglik, std::log(a0 + a1), 1e-12);

        double stats[64];
        quorvel_error err;
        ASSERT_EQ(quorvel_estep(&lone[k], 1, &p, nullptr, stats, &err), QUORVEL_OK) << err.message;
        EXPECT_NEAR(stats[0], a0 / (a0 + a1), 1e-13);
        EXPECT_EQ(stats[0] + stats[1], 1.0);
        for (int i = 2; i < 6; ++i)
            EXPECT_EQ(stats[i], 0.0) << "move " << i - 2;
        EXPECT_EQ(stats[quorvel_stats_length_for(&p) - 1], f.loglik);
    }
}

// The driver loop done by hand (E-steps per series, statistics added in series order) gives
// the bits of quorvel_fit.
TEST(EngineDriver, ByHandEqualsTheFit) {
    const Study st = study({2000, 1200, 1700}, 71);
    for (int components : {2, QUORVEL_AUTO_COMPONENTS}) {
        const quorvel_options o = options(QUORVEL_MODEL_SHARED, components, 2);
        std::vector<std::vector<double>> zs(3);
        for (std::size_t i = 0; i < st.z.size(); ++i)
            zs[std::size_t(st.series[i])].push_back(st.z[i]);
        std::vector<double> all;
        for (auto &v : zs)
            all.insert(all.end(), v.begin(), v.end());
        quorvel_error err;
        quorvel_driver *d = quorvel_driver_new(all.data(), int64_t(all.size()), &o, &err);
        ASSERT_NE(d, nullptr) << err.message;
        quorvel_params p;
        int rc = 0;
        while (quorvel_driver_params(d, &p) == QUORVEL_OK) {
            const int len = quorvel_stats_length_for(&p);
            std::vector<std::vector<double>> part(3, std::vector<double>(std::size_t(len)));
            for (int s = 2; s >= 0; --s) // any order, any machine
                ASSERT_EQ(quorvel_estep(zs[std::size_t(s)].data(), int64_t(zs[std::size_t(s)].size()), &p, &o,
                                        part[std::size_t(s)].data(), &err),
                          QUORVEL_OK);
            std::vector<double> total(std::size_t(len), 0.0);
            for (int s = 0; s < 3; ++s)
                quorvel_stats_add_for(total.data(), part[std::size_t(s)].data(), &p);
            rc = quorvel_driver_feed(d, total.data(), &err);
            ASSERT_TRUE(rc == 0 || rc == 1) << err.message;
        }
        EXPECT_EQ(rc, 1);
        quorvel_series_fit byhand;
        ASSERT_EQ(quorvel_driver_result(d, &byhand), QUORVEL_OK);
        quorvel_driver_free(d);
        Result f;
        run(f, st, o);
        ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
        const quorvel_series_fit ff = f.series(0);
        EXPECT_TRUE(same_bits(&byhand.params, &ff.params, sizeof ff.params));
        EXPECT_EQ(byhand.iterations, ff.iterations);
        EXPECT_EQ(byhand.bic, ff.bic);
        EXPECT_EQ(byhand.notes, ff.notes);
        // and the lfdr of the fit is every series' posterior under the final parameters
        for (int s = 0; s < 3; ++s) {
            std::vector<double> lf(zs[std::size_t(s)].size());
            double ll;
            ASSERT_EQ(quorvel_posterior(zs[std::size_t(s)].data(), int64_t(lf.size()), &byhand.params, lf.data(), &ll, &err),
                      QUORVEL_OK);
            std::size_t t = 0;
            for (std::size_t i = 0; i < st.z.size(); ++i)
                if (st.series[i] == s)
                    ASSERT_EQ(quorvel_result_lfdr(f.r)[i], lf[t++]);
            EXPECT_EQ(f.series(s).loglik, ll);
        }
    }
}

// --- short series -----------------------------------------------------------------------------

TEST(EnginePooling, ShortSeriesAreFittedTogether) {
    // min steps with L = 2, theoretical null: 10 * 8 = 80
    const Study st = study({3000, 40, 50, 2500}, 81);
    Result r;
    run(r, st, options());
    ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
    const quorvel_series_fit a = r.series(1), b = r.series(2), c = r.series(0);
    EXPECT_TRUE(a.notes & QUORVEL_NOTE_POOLED);
    EXPECT_TRUE(b.notes & QUORVEL_NOTE_POOLED);
    EXPECT_FALSE(c.notes & QUORVEL_NOTE_POOLED);
    EXPECT_TRUE(same_bits(&a.params, &b.params, sizeof a.params));
    EXPECT_EQ(a.steps, 40);
    EXPECT_EQ(b.steps, 50);

    // too few even together (30 + 20 < 80): they take the shared fit of the whole study
    const Study st2 = study({3000, 30, 20, 2500}, 82);
    Result r2, shared;
    run(r2, st2, options());
    run(shared, st2, options(QUORVEL_MODEL_SHARED));
    ASSERT_EQ(r2.rc, QUORVEL_OK) << r2.err.message;
    ASSERT_EQ(shared.rc, QUORVEL_OK);
    for (int s : {1, 2}) {
        const quorvel_series_fit f = r2.series(s), g = shared.series(s);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_POOLED);
        EXPECT_TRUE(same_bits(&f.params, &g.params, sizeof f.params));
        EXPECT_EQ(f.loglik, g.loglik);
    }
    for (std::size_t i = 0; i < st2.z.size(); ++i)
        if (st2.series[i] == 1 || st2.series[i] == 2)
            ASSERT_EQ(quorvel_result_lfdr(r2.r)[i], quorvel_result_lfdr(shared.r)[i]);
}

// --- refusals ---------------------------------------------------------------------------------

struct Refusal {
    const char *name;
    std::vector<double> z;
    std::vector<int32_t> series; // empty: one series
    std::vector<double> position;
    quorvel_options opt;
    int code;
    int64_t index;
    int32_t series_code;
    const char *message; // a part of the message
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

std::vector<double> ordinary(std::size_t n) { return sim::simulate(sim::kTwoSided, n, 91).z; }
std::vector<double> with(std::vector<double> z, std::size_t i, double v) {
    z[i] = v;
    return z;
}
quorvel_options opt_with(void (*f)(quorvel_options &)) {
    quorvel_options o = options();
    f(o);
    return o;
}
std::vector<int32_t> codes(std::initializer_list<std::pair<int32_t, std::size_t>> runs) {
    std::vector<int32_t> c;
    for (auto &r : runs)
        c.insert(c.end(), r.second, r.first);
    return c;
}

class EngineRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(EngineRefusals, AreReportedWithCodeIndexAndMessage) {
    const Refusal &c = GetParam();
    quorvel_result *r = reinterpret_cast<quorvel_result *>(&r); // must be reset to NULL
    quorvel_error err;
    const int rc = quorvel_fit(c.z.data(), int64_t(c.z.size()), c.series.empty() ? nullptr : c.series.data(),
                               c.position.empty() ? nullptr : c.position.data(), &c.opt, &r, &err);
    EXPECT_EQ(rc, c.code) << err.message;
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.index, c.index) << err.message;
    EXPECT_EQ(err.series, c.series_code) << err.message;
    EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
    EXPECT_EQ(r, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineRefusals,
    ::testing::Values(
        Refusal{"one_step", {0.5}, {}, {}, options(), QUORVEL_E_MODEL, -1, -1, "the series has 1 step; fitting"},
        Refusal{"nan", with(ordinary(300), 17, NAN), {}, {}, options(), QUORVEL_E_INPUT, 17, -1, "is NaN"},
        Refusal{"inf", with(ordinary(300), 3, -INFINITY), {}, {}, options(), QUORVEL_E_INPUT, 3, -1, "-inf"},
        Refusal{"beyond_bound", with(ordinary(300), 5, 2e100), {}, {}, options(), QUORVEL_E_INPUT, 5, -1, "1e100"},
        Refusal{"negative_code", ordinary(300), with(std::vector<double>(300, 0), 0, 0).empty() ? codes({}) : [] {
                    std::vector<int32_t> c(300, 0);
                    c[7] = -1;
                    return c;
                }(), {}, options(), QUORVEL_E_INPUT, 7, -1, "negative"},
        Refusal{"unused_code", ordinary(300), codes({{0, 150}, {2, 150}}), {}, options(), QUORVEL_E_INPUT, -1, 1,
                "not used"},
        Refusal{"position_nan", ordinary(300), {}, with(std::vector<double>(300, 1.0), 9, NAN), options(),
                QUORVEL_E_INPUT, 9, -1, "position 9"},
        Refusal{"components_11", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.components = 11; }),
                QUORVEL_E_INPUT, -1, -1, "components"},
        Refusal{"components_negative", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.components = -1; }),
                QUORVEL_E_INPUT, -1, -1, "components"},
        Refusal{"q_one", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.q = 1.0; }), QUORVEL_E_INPUT, -1,
                -1, "q must"},
        Refusal{"q_nan", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.q = NAN; }), QUORVEL_E_INPUT, -1,
                -1, "q must"},
        Refusal{"tol_five", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.tol = 5; }), QUORVEL_E_INPUT,
                -1, -1, "tol"},
        Refusal{"tol_zero", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.tol = 0; }), QUORVEL_E_INPUT,
                -1, -1, "tol"},
        Refusal{"max_iter_zero", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.max_iter = 0; }),
                QUORVEL_E_INPUT, -1, -1, "max_iter"},
        Refusal{"max_iter_huge", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.max_iter = 1000001; }),
                QUORVEL_E_INPUT, -1, -1, "max_iter"},
        Refusal{"threads_negative", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.threads = -1; }),
                QUORVEL_E_INPUT, -1, -1, "threads"},
        Refusal{"null_model", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.null_model = 2; }),
                QUORVEL_E_INPUT, -1, -1, "null_model"},
        Refusal{"too_short", ordinary(40), {}, {}, options(), QUORVEL_E_MODEL, -1, -1,
                "the series has 40 steps; fitting 12 parameters needs at least 120"},
        Refusal{"too_short_shared", ordinary(60), codes({{0, 30}, {1, 30}}), {}, options(QUORVEL_MODEL_SHARED),
                QUORVEL_E_MODEL, -1, -1, "the study has 60 steps; fitting 12 parameters needs at least 120"},
        Refusal{"no_spread", std::vector<double>(500, 0.5), {}, {}, options(), QUORVEL_E_MODEL, -1, -1, "no spread"},
        Refusal{"no_spread_in_one_series", [] {
                    std::vector<double> z = ordinary(600);
                    std::fill(z.begin() + 300, z.end(), 1.25);
                    return z;
                }(),
                codes({{0, 300}, {1, 300}}), {}, options(), QUORVEL_E_MODEL, -1, 1, "series 1 has no spread"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST(EngineRefusals, DecideAndPassCheckTheirInput) {
    quorvel_error err;
    const double bad[3] = {0.1, NAN, 0.2};
    EXPECT_EQ(quorvel_decide(bad, 3, 0.1, nullptr, nullptr, &err), QUORVEL_E_INPUT);
    EXPECT_EQ(err.index, 1);
    const double ok[3] = {0.1, 0.3, 0.2};
    EXPECT_EQ(quorvel_decide(ok, 3, 0.0, nullptr, nullptr, &err), QUORVEL_E_INPUT);
    const double f[2] = {1, 1}, init[2] = {0.5, 0.5};
    EXPECT_EQ(quorvel_pass(f, f, nullptr, init, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &err),
              QUORVEL_E_INPUT);
    EXPECT_EQ(quorvel_pass(f, f, nullptr, init, int64_t(INT32_MAX) + 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, &err),
              QUORVEL_E_INPUT);
}

// --- extreme values ---------------------------------------------------------------------------

TEST(EngineFinite, ExtremeZGiveFiniteResults) {
    std::vector<std::vector<double>> cases;
    std::vector<double> z = ordinary(2000);
    z[100] = 1e100;
    z[200] = -1e100;
    z[300] = 1e100;
    cases.push_back(z);
    std::vector<double> huge(400);
    for (std::size_t i = 0; i < huge.size(); ++i)
        huge[i] = (i % 3 == 0 ? 1e100 : i % 3 == 1 ? -1e100 : 0.5e100) * (1 - 1e-3 * double(i % 7));
    cases.push_back(huge);
    std::vector<double> mixed = ordinary(1000);
    for (std::size_t i = 0; i < mixed.size(); i += 10)
        mixed[i] = i % 20 ? 1e100 : -1e100;
    cases.push_back(mixed);
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED})
            for (int null : {QUORVEL_NULL_THEORETICAL, QUORVEL_NULL_EMPIRICAL})
                for (int components : {1, 3, QUORVEL_AUTO_COMPONENTS}) {
                    quorvel_options o = options(model, components);
                    o.null_model = null;
                    Study st{cases[c], {}, std::vector<int32_t>(cases[c].size(), 0), {}};
                    Result r;
                    run(r, st, o);
                    SCOPED_TRACE("case " + std::to_string(c) + " model " + std::to_string(model) + " null " +
                                 std::to_string(null) + " L " + std::to_string(components));
                    ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
                    for (std::size_t i = 0; i < cases[c].size(); ++i) {
                        ASSERT_TRUE(quorvel_result_lfdr(r.r)[i] >= 0 && quorvel_result_lfdr(r.r)[i] <= 1);
                        ASSERT_TRUE(std::isfinite(quorvel_result_qvalue(r.r)[i]));
                    }
                    const quorvel_series_fit f = r.series(0);
                    EXPECT_TRUE(qfit::params_finite(f.params));
                    EXPECT_TRUE(std::isfinite(f.loglik) && std::isfinite(f.bic));
                }
}

// The M-step's sums at the extremes the checks allow: |z| = 1e100 on 2^31 - 1 steps, under the
// t null (every trial df) and the signal.
TEST(EngineFinite, MstepCannotOverflowWithinTheBounds) {
    quorvel_params old = qfit::start(std::vector<double>{-1e100, 1e100}.data(), 2, true, 1);
    old.null_mean = -1e100;
    old.mean[0] = -1e100;
    const double n = 2147483647.0, d = 2e100; // every step at the far end
    std::vector<double> st(std::size_t(qfit::stats_length(old)), 0.0);
    ASSERT_EQ(st.size(), 7u + 2 + 3 * 11 + 3);
    st[0] = 1;
    st[2] = st[3] = st[4] = st[5] = n / 4;
    st[6] = n - 1;
    st[7] = 1;
    for (int c = 0; c < 3; ++c) {
        double *t = &st[std::size_t(8 + 11 * c)];
        const double u = 1e-190; // the latent weight of a residual near 1e100
        t[0] = n * u;
        t[1] = t[2] = n * u * d;
        t[3] = t[4] = t[5] = n * u * d * d;
        t[6] = u;
        t[7] = u * d;
        t[8] = u * d * d;
        t[9] = -n * 437;
        t[10] = n * 437;
    }
    const std::size_t C = 8 + 33;
    st[C] = n;
    st[C + 1] = n * d;
    st[C + 2] = n * d * d;
    const quorvel_params p = qfit::mstep(old, st.data(), nullptr);
    EXPECT_TRUE(qfit::params_finite(p));
    EXPECT_NEAR(p.mean[0], 1e100, 1e86);
}

// --- automatic components ---------------------------------------------------------------------

TEST(EngineAuto, PicksTwoComponentsOnTwoComponentData) {
    const sim::Series s = sim::simulate(sim::kTwoSided, 20000, 101);
    Study st{s.z, {}, std::vector<int32_t>(s.z.size(), 0), {}};
    Result r;
    run(r, st, options(QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS));
    ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
    const quorvel_series_fit f = r.series(0);
    EXPECT_EQ(f.params.components, 2);
    // the BIC reported is the chosen fit's: the same as a fit with L = 2 asked for
    Result two;
    run(two, st, options());
    EXPECT_EQ(f.bic, two.series(0).bic);
    EXPECT_TRUE(same_bits(quorvel_result_lfdr(r.r), quorvel_result_lfdr(two.r), s.z.size() * 8));
}

// --- decisions --------------------------------------------------------------------------------

// The LIS rule written plainly: reject the tie groups that end at or before the last index
// whose running mean is <= q, if every member of the group lies at or before it.
std::vector<uint8_t> plain_lis(const std::vector<double> &lfdr, double q) {
    const std::size_t n = lfdr.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lfdr[a] < lfdr[b]; });
    std::vector<double> mean(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += lfdr[order[i]];
        mean[i] = sum / double(i + 1);
    }
    std::vector<uint8_t> rej(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = i; // the end of i's tie group
        while (end + 1 < n && lfdr[order[end + 1]] == lfdr[order[i]])
            ++end;
        bool any = false;
        for (std::size_t j = end; j < n && !any; ++j)
            any = mean[j] <= q;
        rej[order[i]] = any;
    }
    return rej;
}

TEST(EngineDecide, AgreesWithAPlainLisOnRandomAndTiedValues) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int rep = 0; rep < 40; ++rep) {
        const std::size_t n = 1 + rng() % 400;
        std::vector<double> lfdr(n);
        for (double &v : lfdr) {
            const double x = u(rng);
            // ties, exact zeros and ones, -0, subnormals, and a sprinkle of tiny values
            v = rep % 4 == 0 ? std::floor(x * 8) / 8 : rep % 4 == 1 ? x * x * x : x;
            if (rng() % 50 == 0)
                v = (rng() % 2) ? -0.0 : 0x1p-1070;
            if (rng() % 60 == 0)
                v = 1.0;
        }
        for (double q : {0.01, 0.1, 0.25, 0.5}) {
            std::vector<double> qv(n);
            std::vector<uint8_t> rej(n);
            ASSERT_EQ(quorvel_decide(lfdr.data(), int64_t(n), q, qv.data(), rej.data(), nullptr), QUORVEL_OK);
            EXPECT_EQ(rej, plain_lis(lfdr, q)) << "rep " << rep << " q " << q;
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(rej[i], qv[i] <= q ? 1 : 0);
                for (std::size_t j = 0; j < n; ++j)
                    if (lfdr[i] == lfdr[j])
                        ASSERT_EQ(qv[i], qv[j]); // one q-value per tie group
                    else if (lfdr[i] < lfdr[j])
                        ASSERT_LE(qv[i], qv[j]); // non-decreasing in the lfdr
            }
        }
    }
}

// A tie group straddling the cut is not split: all of it or none.
TEST(EngineDecide, TiesAreNeverSplit) {
    const std::vector<double> lfdr{0.0, 0.0, 0.3, 0.3, 0.3, 0.3};
    // running means 0 0 0.1 0.15 0.18 0.2: at q = 0.1 the cut falls inside the tie group
    std::vector<uint8_t> rej(lfdr.size());
    ASSERT_EQ(quorvel_decide(lfdr.data(), 6, 0.1, nullptr, rej.data(), nullptr), QUORVEL_OK);
    EXPECT_EQ(rej, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
}

// --- the full pass ----------------------------------------------------------------------------

// Random densities and per-step transitions of n steps.
struct PassInput {
    std::vector<double> f0, f1, trans;
    explicit PassInput(std::size_t n) : f0(n), f1(n), trans(4 * (n - 1)) {
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(0.01, 1.0);
        for (std::size_t t = 0; t < n; ++t) {
            f0[t] = u(rng);
            f1[t] = u(rng);
        }
        for (std::size_t t = 0; t + 1 < n; ++t) {
            const double a = u(rng) * 0.5, b = u(rng) * 0.5;
            trans[4 * t] = 1 - a;
            trans[4 * t + 2] = a;
            trans[4 * t + 1] = b;
            trans[4 * t + 3] = 1 - b;
        }
    }
};

using PassFn = int (*)(const double *, const double *, const double *, const double *, int64_t, double *, double *,
                       double *, double *, double *, double *, double *, quorvel_error *);

// Both entry points at a length below and one above the one from which the log-likelihood is
// summed on a second thread.
TEST(EnginePass, MatchesTheRoutinesCalledByHand) {
    for (const std::size_t n : {std::size_t(1000), std::size_t(100000)})
        for (const PassFn pass : {PassFn(quorvel_pass), PassFn(quorvel_pass_checked)}) {
            SCOPED_TRACE(std::to_string(n) + (pass == PassFn(quorvel_pass) ? " steps, plain" : " steps, checked"));
            const PassInput in(n);
            const std::vector<double> &f0 = in.f0, &f1 = in.f1, &trans = in.trans;
            const double init[2] = {0.7, 0.3};
            std::vector<double> alpha(2 * n), beta(2 * n), scale(n), lfdr(n), gamma(2 * n), xi(4 * (n - 1));
            double ll;
            ASSERT_EQ(pass(f0.data(), f1.data(), trans.data(), init, int64_t(n), alpha.data(), beta.data(), scale.data(),
                           lfdr.data(), gamma.data(), xi.data(), &ll, nullptr),
                      QUORVEL_OK);
            std::vector<double> a(2 * n), b(2 * n), sc(n), lf(n), g(2 * n), x(4 * (n - 1));
            const int N = int(n);
            sc[0] = 1.0 / (init[0] * f0[0] + init[1] * f1[0]);
            a[0] = init[0] * f0[0] * sc[0];
            a[n] = init[1] * f1[0] * sc[0];
            calAlpha(a.data(), sc.data(), trans.data(), f0.data(), f1.data(), &N);
            b[n - 1] = b[2 * n - 1] = 1;
            calBeta(b.data(), sc.data(), trans.data(), f0.data(), f1.data(), &N);
            calLfdr(a.data(), b.data(), lf.data(), &N);
            calGamma(a.data(), b.data(), trans.data(), f0.data(), f1.data(), g.data(), x.data(), &N);
            g[n - 1] = lf[n - 1];
            g[2 * n - 1] = 1 - lf[n - 1];
            double want = 0;
            for (std::size_t t = 0; t < n; ++t)
                want += std::log(sc[t]);
            EXPECT_TRUE(same_bits(a.data(), alpha.data(), a.size() * 8));
            EXPECT_TRUE(same_bits(b.data(), beta.data(), b.size() * 8));
            EXPECT_TRUE(same_bits(lf.data(), lfdr.data(), n * 8));
            EXPECT_TRUE(same_bits(g.data(), gamma.data(), g.size() * 8));
            EXPECT_TRUE(same_bits(x.data(), xi.data(), x.size() * 8));
            EXPECT_EQ(ll, -want);
            // every output optional: the same lfdr without the others
            std::vector<double> only(n);
            ASSERT_EQ(pass(f0.data(), f1.data(), trans.data(), init, int64_t(n), nullptr, nullptr, nullptr, only.data(),
                           nullptr, nullptr, nullptr, nullptr),
                      QUORVEL_OK);
            EXPECT_TRUE(same_bits(only.data(), lfdr.data(), n * 8));
        }
}

// Every way a pass of finite, non-negative densities can fail to give numbers is refused by the
// checked pass, at either length, with every output written as the plain pass writes it.
TEST(EnginePass, CheckedRefusesWhatIsNotFinite) {
    struct Case {
        const char *what;
        std::size_t at;
        double f0, f1;
    } cases[] = {
        {"NaN density", 300, std::nan(""), 0.5},
        {"infinite density", 400, 0.5, HUGE_VAL},
        {"zero in both states", 20, 0.0, 0.0},          // scale 1/0: the log-likelihood
        {"zero in both states at the end", 0, 0.0, 0.0}, // (at = n-1, below)
        {"subnormal in both states", 50, 5e-324, 5e-324},    // scale overflows
    };
    for (const std::size_t n : {std::size_t(1000), std::size_t(100000)})
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(n) + " steps, " + c.what);
            PassInput in(n);
            const std::size_t at = c.at ? c.at : n - 1;
            in.f0[at] = c.f0;
            in.f1[at] = c.f1;
            const double init[2] = {0.5, 0.5};
            std::vector<double> out[2];
            double ll[2];
            quorvel_error err;
            for (int k = 0; k < 2; ++k) {
                out[k].assign(12 * n, -1.0);
                double *p = out[k].data();
                const int rc = (k ? quorvel_pass_checked : quorvel_pass)(in.f0.data(), in.f1.data(), in.trans.data(), init,
                                                                      int64_t(n), p, p + 2 * n, p + 4 * n, p + 5 * n,
                                                                      p + 6 * n, p + 8 * n, &ll[k], &err);
                EXPECT_EQ(rc, k ? QUORVEL_E_NUMERIC : QUORVEL_OK);
            }
            EXPECT_TRUE(same_bits(out[0].data(), out[1].data(), out[0].size() * 8));
            EXPECT_TRUE(same_bits(&ll[0], &ll[1], 8));
        }
}

// --- notes ------------------------------------------------------------------------------------

TEST(EngineNotes, TellWhatAReaderMustKnow) {
    // 1000 copies of 6 (then 1.25) with a tiny jitter under the theoretical null: every step
    // goes to the signal, whose component sits on its sd floor; the null state is left at once
    // and for good; the check of the null finds the z-values far from N(0, 1).
    const std::vector<double> far = sim::jittered(1000, 6.0, 1), z = sim::jittered(1000, 1.25, 1);
    Study jit{z, {}, std::vector<int32_t>(z.size(), 0), {}};
    {
        quorvel_options o = options();
        o.null_model = QUORVEL_NULL_THEORETICAL;
        Result r;
        run(r, Study{far, {}, std::vector<int32_t>(far.size(), 0), {}}, o);
        ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
        const quorvel_series_fit f = r.series(0);
        EXPECT_GT(f.params.trans[0][1], 0.999);
        EXPECT_EQ(f.params.sd[0], 0.5);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_TRANS_BOUND);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_SD_FLOOR);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_INIT_BOUND);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_ALL_REJECTED);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL);
        EXPECT_FALSE(f.notes & (QUORVEL_NOTE_NOT_CONVERGED | QUORVEL_NOTE_NO_SIGNAL | QUORVEL_NOTE_NULL_NOT_STANDARD));
        EXPECT_NEAR(f.null_check[0], 6.0, 1e-6); // the check's null: the data's centre, on the sd bound
        EXPECT_EQ(f.null_check[1], 0.1);
        EXPECT_LT(f.null_check_bic, f.bic);
        char text[512];
        ASSERT_GT(quorvel_note_describe(&f, QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL, text, sizeof text), 0);
        EXPECT_NE(std::strstr(text, "centre 6.00, scale 0.10"), nullptr) << text;
    }
    // the copies of 1.25 under the empirical null: the null takes them all (on its sd bound);
    // the two components that fit them better sit at the null's centre, so they are dropped,
    // and there is no evidence of signal
    {
        Result r;
        run(r, jit, options());
        ASSERT_EQ(r.rc, QUORVEL_OK) << r.err.message;
        const quorvel_series_fit f = r.series(0);
        EXPECT_EQ(f.params.components, 0);
        EXPECT_EQ(f.params.null_sd, 0.1);
        EXPECT_EQ(f.bic, f.no_signal_bic);
        const unsigned want = QUORVEL_NOTE_NO_SIGNAL | QUORVEL_NOTE_NULL_BOUND | QUORVEL_NOTE_NULL_NOT_STANDARD |
                              QUORVEL_NOTE_SIGNAL_AT_CENTRE;
        EXPECT_EQ(f.notes & ~unsigned(QUORVEL_NOTE_NOT_CONVERGED), want);
        for (int64_t i = 0; i < quorvel_result_steps(r.r); ++i)
            ASSERT_EQ(quorvel_result_lfdr(r.r)[i], 1.0);
        char text[512];
        const int len = quorvel_note_describe(&f, QUORVEL_NOTE_NULL_NOT_STANDARD, text, sizeof text);
        EXPECT_EQ(len, int(std::strlen(text)));
        EXPECT_EQ(std::string(text).rfind("the null is not N(0, 1): centre 1.25, scale 0.10", 0), 0u) << text;
        EXPECT_EQ(quorvel_note_describe(&f, QUORVEL_NOTE_NULL_NOT_STANDARD, nullptr, 0), len);
        EXPECT_EQ(quorvel_note_describe(&f, QUORVEL_NOTE_NO_SIGNAL, text, sizeof text),
                  int(std::strlen(quorvel_note_text(QUORVEL_NOTE_NO_SIGNAL))));
        EXPECT_STREQ(text, quorvel_note_text(QUORVEL_NOTE_NO_SIGNAL));
        EXPECT_EQ(quorvel_note_describe(&f, 3, text, sizeof text), -1); // two bits
        EXPECT_EQ(quorvel_note_describe(&f, 1u << QUORVEL_NOTE_BITS, text, sizeof text), -1);
        EXPECT_EQ(quorvel_note_describe(nullptr, 1, text, sizeof text), -1);
    }
    // stopped early
    {
        const sim::Series s = sim::simulate(sim::kTwoSided, 2000, 3);
        Study st{s.z, {}, std::vector<int32_t>(s.z.size(), 0), {}};
        quorvel_options o = options();
        o.max_iter = 2;
        Result r;
        run(r, st, o);
        ASSERT_EQ(r.rc, QUORVEL_OK);
        const quorvel_series_fit f = r.series(0);
        EXPECT_EQ(f.iterations, 2);
        EXPECT_FALSE(f.converged);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_NOT_CONVERGED);
        EXPECT_FALSE(f.notes & (QUORVEL_NOTE_TRANS_BOUND | QUORVEL_NOTE_ALL_REJECTED | QUORVEL_NOTE_POOLED));
    }
    // a component that lost all its mass in the last M-step (statistics fed by hand)
    {
        const sim::Series s = sim::simulate(sim::kTwoSided, 2000, 4);
        const quorvel_options o = options();
        quorvel_error err;
        quorvel_driver *d = quorvel_driver_new(s.z.data(), int64_t(s.z.size()), &o, &err);
        ASSERT_NE(d, nullptr);
        quorvel_params p;
        int rc = 0;
        while (rc == 0 && quorvel_driver_params(d, &p) == QUORVEL_OK) {
            std::vector<double> st(std::size_t(quorvel_stats_length_for(&p)));
            ASSERT_EQ(quorvel_estep(s.z.data(), int64_t(s.z.size()), &p, &o, st.data(), &err), QUORVEL_OK);
            if (p.components == 2) // component 1 (the last three sums before the log-likelihood): no mass
                st[st.size() - 4] = st[st.size() - 3] = st[st.size() - 2] = 0.0;
            rc = quorvel_driver_feed(d, st.data(), &err);
        }
        quorvel_series_fit f;
        ASSERT_EQ(quorvel_driver_result(d, &f), QUORVEL_OK);
        quorvel_driver_free(d);
        EXPECT_TRUE(f.notes & QUORVEL_NOTE_COLLAPSED);
        EXPECT_EQ(f.params.weight[1], 0.0);
    }
    for (unsigned b = 1; b < (1u << QUORVEL_NOTE_BITS); b <<= 1)
        EXPECT_STRNE(quorvel_note_text(b), quorvel_note_text(0)) << b;
}

// --- progress ---------------------------------------------------------------------------------

struct Calls {
    std::thread::id caller;
    int calls = 0;
    bool other_thread = false;
    int64_t last_done = -1, total = 0;
};

TEST(EngineProgress, IsCalledFromTheCallingThreadOnly) {
    const Study st = study({1500, 900, 1200, 700, 1100}, 111);
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        Calls c;
        c.caller = std::this_thread::get_id();
        quorvel_options o = options(model, 2, 4);
        o.progress_context = &c;
        o.progress = [](void *ctx, int64_t done, int64_t total, int, double) {
            Calls *k = static_cast<Calls *>(ctx);
            ++k->calls;
            k->other_thread = k->other_thread || std::this_thread::get_id() != k->caller;
            k->last_done = done;
            k->total = total;
        };
        Result r;
        run(r, st, o);
        ASSERT_EQ(r.rc, QUORVEL_OK);
        EXPECT_GT(c.calls, 0);
        EXPECT_FALSE(c.other_thread);
        EXPECT_EQ(c.total, 5);
        if (model == QUORVEL_MODEL_PER_SERIES)
            EXPECT_EQ(c.last_done, 5);
    }
    // One series alone (a per-series fit of one series, the usual long run): its iterations
    // are reported as they run, not only its end.
    const Study one = study({3000}, 112);
    Calls c;
    c.caller = std::this_thread::get_id();
    quorvel_options o = options(QUORVEL_MODEL_PER_SERIES, 2, 4);
    o.progress_context = &c;
    o.progress = [](void *ctx, int64_t done, int64_t, int, double) {
        Calls *k = static_cast<Calls *>(ctx);
        k->calls += done == 0 ? 1 : 0;  // calls while the series is still being fitted
    };
    Result r;
    run(r, one, o);
    ASSERT_EQ(r.rc, QUORVEL_OK);
    EXPECT_GE(c.calls, r.series(0).iterations);
}

} // namespace

namespace {

// Large inputs go through the parallel bucket sort: the same bits as a plain stable sort with
// sequential sums and suffix minima, for every number of workers.
TEST(EngineDecide, LargeInputsMatchThePlainRuleForEveryWorkerCount) {
    const std::size_t n = 300001;
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> lfdr(n);
        for (double &v : lfdr) {
            const double x = u(rng);
            v = kind == 0 ? x : kind == 1 ? std::round(x * 1000) / 1000 : (x < 0.3 ? 0.0 : x < 0.6 ? 1.0 : x * x);
        }
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), std::size_t(0));
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lfdr[a] < lfdr[b]; });
        std::vector<double> mean(n), want(n);
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += lfdr[order[i]];
            mean[i] = sum / double(i + 1);
        }
        double suffix = 0, group = 0;
        for (std::size_t i = n; i-- > 0;) {
            suffix = i + 1 == n ? mean[i] : std::min(mean[i], suffix);
            if (i + 1 == n || lfdr[order[i + 1]] != lfdr[order[i]])
                group = suffix;
            want[order[i]] = group;
        }
        for (int workers : {1, 2, 7}) {
            std::vector<double> qv(n);
            std::vector<uint8_t> rej(n);
            qfit::decide(lfdr.data(), int64_t(n), 0.2, qv.data(), rej.data(), workers);
            ASSERT_TRUE(same_bits(qv.data(), want.data(), n * 8)) << "kind " << kind << " workers " << workers;
            for (std::size_t i = 0; i < n; ++i)
                ASSERT_EQ(rej[i], want[i] <= 0.2 ? 1 : 0);
        }
    }
}

} // namespace

namespace {

// The pieces of the driver loop check what a remote caller hands them.
TEST(EngineRefusals, DriverAndEstepCheckTheirInput) {
    const sim::Series s = sim::simulate(sim::kTwoSided, 500, 5);
    const quorvel_options o = options();
    quorvel_error err;
    EXPECT_EQ(quorvel_driver_new(s.z.data(), 40, &o, &err), nullptr);
    EXPECT_EQ(err.code, QUORVEL_E_MODEL);
    EXPECT_EQ(quorvel_driver_new(with(s.z, 3, NAN).data(), 500, &o, &err), nullptr);
    EXPECT_EQ(err.index, 3);
    quorvel_driver *d = quorvel_driver_new(s.z.data(), 500, &o, &err);
    ASSERT_NE(d, nullptr);
    quorvel_series_fit f;
    EXPECT_EQ(quorvel_driver_result(d, &f), QUORVEL_E_INPUT); // not done yet
    quorvel_params p;
    ASSERT_EQ(quorvel_driver_params(d, &p), QUORVEL_OK);
    EXPECT_EQ(p.components, 0); // the no-signal model first
    std::vector<double> st(std::size_t(quorvel_stats_length_for(&p)));
    ASSERT_EQ(quorvel_estep(s.z.data(), 500, &p, &o, st.data(), &err), QUORVEL_OK);
    std::vector<double> bad = st;
    bad[7] = NAN;
    EXPECT_EQ(quorvel_driver_feed(d, bad.data(), &err), QUORVEL_E_NUMERIC);
    quorvel_driver_free(d);

    const std::vector<std::pair<const char *, void (*)(quorvel_params &)>> broken{
        {"components", [](quorvel_params &q) { q.components = 11; }},
        {"rho", [](quorvel_params &q) { q.null_rho = 1; }},
        {"rho_of_a_normal", [](quorvel_params &q) { q.null_df = 0, q.null_rho = 0.5; }},
        {"sd_of_a_normal", [](quorvel_params &q) { q.null_df = 0, q.null_sd = 0; }},
        {"df", [](quorvel_params &q) { q.null_df = -1; }},
        {"sd", [](quorvel_params &q) { q.sd[1] = 0; }},
        {"nan", [](quorvel_params &q) { q.mean[0] = NAN; }},
        {"probability", [](quorvel_params &q) { q.trans[0][1] = 1.5; }},
        {"null", [](quorvel_params &q) { q.null_sd = -1; }},
    };
    quorvel_params two = p; // with two components, so that their values are checked too
    two.components = 2;
    two.init[0] = 0.9, two.init[1] = 0.1, two.trans[0][0] = two.trans[1][1] = 0.9, two.trans[0][1] = two.trans[1][0] = 0.1;
    two.weight[0] = two.weight[1] = 0.5, two.mean[0] = -2, two.mean[1] = 2, two.sd[0] = two.sd[1] = 1;
    std::vector<double> lf2(500);
    ASSERT_EQ(quorvel_posterior(s.z.data(), 500, &two, lf2.data(), nullptr, &err), QUORVEL_OK) << err.message;
    for (const auto &b : broken) {
        quorvel_params q = two;
        b.second(q);
        std::vector<double> lf(500);
        EXPECT_EQ(quorvel_estep(s.z.data(), 500, &q, &o, st.data(), &err), QUORVEL_E_INPUT) << b.first;
        EXPECT_EQ(quorvel_posterior(s.z.data(), 500, &q, lf.data(), nullptr, &err), QUORVEL_E_INPUT) << b.first;
    }
    EXPECT_EQ(quorvel_estep(s.z.data(), 0, &p, &o, st.data(), &err), QUORVEL_E_INPUT);
    EXPECT_EQ(quorvel_stats_length_for(nullptr), 0);
    quorvel_params many = p;
    many.components = 11;
    EXPECT_EQ(quorvel_stats_length_for(&many), 0);
    EXPECT_EQ(quorvel_min_steps(&o, 11), -1);
    EXPECT_EQ(quorvel_min_steps(&o, 2), 120); // 12 parameters with the empirical null's 4
    quorvel_options t = o;
    t.null_model = QUORVEL_NULL_THEORETICAL;
    EXPECT_EQ(quorvel_min_steps(&t, 2), 80);
    EXPECT_EQ(quorvel_min_steps(&o, QUORVEL_AUTO_COMPONENTS), 90);
}

} // namespace

namespace {

// A study large enough for the input checks, the layout by series and the decisions to be
// split over the workers: the same bits as on one thread, with positions that reorder the steps.
TEST(EngineThreads, LargeStudySplitOverWorkersGivesTheSameBits) {
    Study st = study({60000, 45000, 30000, 25000, 50}, 121);
    st.position.resize(st.z.size());
    for (std::size_t i = 0; i < st.z.size(); ++i) // reversed, in ties of three
        st.position[i] = double((st.z.size() - i) / 3);
    Result one, many;
    run(one, st, options(QUORVEL_MODEL_PER_SERIES, 2, 1), true);
    run(many, st, options(QUORVEL_MODEL_PER_SERIES, 2, 6), true);
    expect_identical(one, many);
}

} // namespace
