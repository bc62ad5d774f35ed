// Spacing by position: the move's matrix against its closed form in long double, the rates'
// gradient and Hessian against finite differences of Q, the Newton M-step against a brute-force
// maximiser, EM never going down, the rates recovered from simulated data, exact integer gaps,
// the same bits through the plan's parts and on any thread count, the table of a fit's distinct
// gaps (the same bits as every move's factors), and the refusals.
#include "fit_result.h"
#include "model.h"
#include "quorvel_fit.h"
#include "spaced_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using qfit::Driver;

quorvel_options spaced_options(int components = 1) {
    quorvel_options o;
    quorvel_options_init(&o);
    o.components = components;
    o.null_model = QUORVEL_NULL_THEORETICAL;
    o.spacing = QUORVEL_SPACING_POSITION;
    o.threads = 1;
    return o;
}

using Result = FitResult;

// The closed form in long double: P00 = (b + a e) / r, P01 = a (1 - e) / r, ... e = exp(-r d).
void reference(long double a, long double b, long double d, long double (&P)[2][2]) {
    const long double r = a + b, e = std::exp(-r * d), m = -std::expm1(-r * d);
    P[0][0] = (b + a * e) / r;
    P[0][1] = a * m / r;
    P[1][0] = b * m / r;
    P[1][1] = (a + b * e) / r;
}

struct MoveCase {
    const char *name;
    double a, b, d;
};

TEST(EngineSpacing, MoveMatrixIsTheClosedForm) {
    const MoveCase cases[] = {
        {"gap 0", 1e-4, 3e-4, 0.0},
        {"tiny gap", 1e-4, 3e-4, 1e-9},
        {"small x", 2e-5, 2e-4, 1000.0},
        {"x near the series' end", 0.2, 0.3, 0.9999},
        {"x past the series", 0.2, 0.3, 1.0001},
        {"moderate", 1.0, 2.0, 3.0},
        {"huge gap", 1e-4, 3e-4, 1e300},
        {"rates at a low bound", 1e-15, 1e-15, 1.0},
        {"rates at a high bound", 1.0, 1.0, 1.0},
        {"lopsided rates", 1e-9, 1.0, 0.5},
    };
    for (const MoveCase &c : cases) {
        double P[2][2];
        qfit::transition_at(c.a, c.b, c.d, P);
        long double R[2][2];
        reference(c.a, c.b, c.d, R);
        for (int j = 0; j < 2; ++j) {
            EXPECT_LE(P[j][0] + P[j][1], 1.0 + 4e-16) << c.name;
            EXPECT_GE(P[j][0] + P[j][1], 1.0 - 4e-16) << c.name;
            for (int k = 0; k < 2; ++k) {
                EXPECT_GE(P[j][k], 0.0) << c.name;
                EXPECT_LE(P[j][k], 1.0) << c.name;
                if (R[j][k] == 0)
                    EXPECT_EQ(P[j][k], 0.0) << c.name;
                else
                    EXPECT_LE(std::fabs((long double)P[j][k] / R[j][k] - 1), 1e-15L) << c.name << " " << j << k;
            }
        }
        if (c.d == 0) { // the state kept exactly
            EXPECT_EQ(P[0][0], 1.0);
            EXPECT_EQ(P[1][1], 1.0);
            EXPECT_EQ(P[0][1], 0.0);
            EXPECT_EQ(P[1][0], 0.0);
        }
    }
}

// 1 - exp(-x) within 2 units in the last place over the range, series and exp alike.
TEST(EngineSpacing, DecayWithoutCancellation) {
    std::vector<double> x;
    for (int i = 0; i <= 40000; ++i)
        x.push_back(i * 1e-4);
    for (double v : {1e-300, 1e-20, 1e-10, 0.49999999999999994, 0.5, 30.0, 700.0, 800.0})
        x.push_back(v);
    std::vector<double> e(x.size()), m(x.size());
    qfit::decay(x.data(), std::int64_t(x.size()), e.data(), m.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long double me = -std::expm1((long double)-x[i]), ee = std::exp((long double)-x[i]);
        if (x[i] == 0) {
            EXPECT_EQ(m[i], 0.0);
            EXPECT_EQ(e[i], 1.0);
            continue;
        }
        // (from 0.5 on, 1 - e keeps e's error, up to 3 units of e's last place)
        EXPECT_LE(std::fabs(m[i] / me - 1), x[i] < 0.5 ? 2.3e-16L : 5e-16L) << x[i];
        if (ee > 1e-300L)
            EXPECT_LE(std::fabs(e[i] / ee - 1), 7e-16L) << x[i];
    }
    // each value's factors whatever its neighbours (the moves at or above 0.5 are gathered
    // for their exponential per chunk and put back): the same bits in a shuffled order
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::shuffle(order.begin(), order.end(), std::mt19937_64(9));
    std::vector<double> xs(x.size()), es(x.size()), ms(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        xs[i] = x[order[i]];
    qfit::decay(xs.data(), std::int64_t(xs.size()), es.data(), ms.data());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(std::memcmp(&es[i], &e[order[i]], 8), 0) << xs[i];
        ASSERT_EQ(std::memcmp(&ms[i], &m[order[i]], 8), 0) << xs[i];
    }
}

// A small fixture of moves: gaps across the regimes (0, tiny, typical, long) and pairwise
// posteriors that sum to 1 per move (the off-diagonal 0 on a gap of 0).
struct Moves {
    std::vector<double> gap, xi;
};

Moves fixture() {
    Moves mv;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double gaps[] = {0.0, 1e-3, 3.0, 10.0, 40.0, 100.0, 250.0, 1e4, 7.0, 55.0, 0.0, 18.0};
    for (int rep = 0; rep < 4; ++rep)
        for (double d : gaps) {
            double w[4] = {0.6 + u(rng), d > 0 ? 0.2 * u(rng) : 0.0, d > 0 ? 0.2 * u(rng) : 0.0, 0.3 * u(rng)};
            const double s = w[0] + w[1] + w[2] + w[3];
            mv.gap.push_back(d);
            // library layout: 00, 10, 01, 11
            mv.xi.insert(mv.xi.end(), {w[0] / s, w[2] / s, w[1] / s, w[3] / s});
        }
    return mv;
}

// Q(u, v) in long double straight from the closed form.
long double Q(const Moves &mv, long double u, long double v) {
    const long double a = std::exp(u), b = std::exp(v);
    long double q = 0;
    for (std::size_t t = 0; t < mv.gap.size(); ++t) {
        long double P[2][2];
        reference(a, b, mv.gap[t], P);
        const double *x = &mv.xi[4 * t];
        const long double w[2][2] = {{x[0], x[2]}, {x[1], x[3]}};
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                if (w[j][k] > 0)
                    q += w[j][k] * std::log(P[j][k]);
    }
    return q;
}

void sums(const Moves &mv, double a, double b, double (&out)[qfit::kRateStats]) {
    const std::size_t n = mv.gap.size();
    std::vector<double> x(n), e(n), m(n);
    for (std::size_t t = 0; t < n; ++t)
        x[t] = (a + b) * mv.gap[t];
    qfit::decay(x.data(), std::int64_t(n), e.data(), m.data());
    double acc[qfit::kRateStats][4] = {};
    qfit::rate_sums(a, b, mv.gap.data(), e.data(), m.data(), mv.xi.data(), std::int64_t(n), acc);
    for (int i = 0; i < qfit::kRateStats; ++i)
        out[i] = (acc[i][0] + acc[i][1]) + (acc[i][2] + acc[i][3]);
}

const double kRatePoints[][2] = {{0.01, 0.05}, {0.002, 0.3}, {0.5, 0.5}, {1e-6, 1e-5}};

TEST(EngineSpacing, RateSumsAreTheDerivativesOfQ) {
    const Moves mv = fixture();
    for (const auto &ab : kRatePoints) {
        double s[qfit::kRateStats];
        sums(mv, ab[0], ab[1], s);
        const long double u = std::log((long double)ab[0]), v = std::log((long double)ab[1]), h = 1e-5L;
        const long double gu = (Q(mv, u + h, v) - Q(mv, u - h, v)) / (2 * h);
        const long double gv = (Q(mv, u, v + h) - Q(mv, u, v - h)) / (2 * h);
        const long double q0 = Q(mv, u, v);
        const long double huu = (Q(mv, u + h, v) - 2 * q0 + Q(mv, u - h, v)) / (h * h);
        const long double hvv = (Q(mv, u, v + h) - 2 * q0 + Q(mv, u, v - h)) / (h * h);
        const long double huv =
            (Q(mv, u + h, v + h) - Q(mv, u + h, v - h) - Q(mv, u - h, v + h) + Q(mv, u - h, v - h)) / (4 * h * h);
        const long double want[] = {gu, gv, huu, huv, hvv};
        for (int i = 0; i < qfit::kRateStats; ++i)
            EXPECT_NEAR(s[i], (double)want[i], 1e-5 * (1 + std::fabs((double)want[i])))
                << "rates " << ab[0] << " " << ab[1] << " sum " << i;
    }
}

// The brute-force maximiser of Q over a square of log-rates: a grid, then ever finer grids
// about its best point.
struct Best {
    long double u, v, q;
};
Best brute_force(const Moves &mv, long double u0, long double v0, long double width, int cells) {
    Best b{0, 0, -INFINITY};
    for (int i = 0; i <= cells; ++i)
        for (int j = 0; j <= cells; ++j) {
            const long double u = u0 - width + 2 * width * i / cells, v = v0 - width + 2 * width * j / cells;
            const long double q = Q(mv, u, v);
            if (q > b.q)
                b = {u, v, q};
        }
    for (long double w = 2 * width / cells; w > 1e-9L; w /= 4) {
        const Best c = b;
        for (int i = -10; i <= 10; ++i)
            for (int j = -10; j <= 10; ++j) {
                const long double u = c.u + w * i / 10, v = c.v + w * j / 10, q = Q(mv, u, v);
                if (q > b.q)
                    b = {u, v, q};
            }
    }
    return b;
}

// Newton steps from the rates' sums, repeated at the new rates (each halved while it lowers Q,
// as the driver halves it while it lowers the log-likelihood), end on a maximum of Q: no point
// of the square about it is higher. Q of this fixture has two maxima; the highest end is the
// brute-force maximiser over all the log-rates from -20 to 10.
TEST(EngineSpacing, NewtonStepsReachTheMaximumOfQ) {
    const Moves mv = fixture();
    auto q_at = [&](double a, double b) { return Q(mv, std::log((long double)a), std::log((long double)b)); };
    long double top = -INFINITY;
    for (const auto &ab : kRatePoints) {
        double a = ab[0], b = ab[1];
        for (int it = 0; it < 200; ++it) {
            double s[qfit::kRateStats], step[2];
            sums(mv, a, b, s);
            qfit::rate_newton(s, step);
            const long double here = q_at(a, b);
            for (int h = 0; h < 60; ++h) {
                const double f = std::ldexp(1.0, -h);
                const double na = a * qfit::exp_any(f * step[0]), nb = b * qfit::exp_any(f * step[1]);
                if (q_at(na, nb) >= here) {
                    a = na;
                    b = nb;
                    break;
                }
            }
        }
        const long double u = std::log((long double)a), v = std::log((long double)b);
        const Best near = brute_force(mv, u, v, 0.5L, 40);
        EXPECT_NEAR((double)u, (double)near.u, 1e-6) << "from " << ab[0] << " " << ab[1];
        EXPECT_NEAR((double)v, (double)near.v, 1e-6) << "from " << ab[0] << " " << ab[1];
        EXPECT_GE((double)q_at(a, b), (double)near.q - 1e-12);
        top = std::max(top, q_at(a, b));
    }
    const Best all = brute_force(mv, -5.0L, -5.0L, 15.0L, 300);
    EXPECT_NEAR((double)top, (double)all.q, 1e-10);
}

// The safeguard: a step is never longer than the bound, and no information gives no step.
TEST(EngineSpacing, NewtonStepIsBoundedAndRisesAlongQ) {
    struct Case {
        const char *name;
        double s[qfit::kRateStats];
    } cases[] = {
        {"concave", {3.0, -1.0, -2.0, 0.5, -1.0}},
        {"saddle", {1.0, 1.0, 2.0, 0.0, -1.0}},
        {"convex", {1.0, -2.0, 4.0, 1.0, 3.0}},
        {"flat and steep", {1e6, 0.0, -1e-9, 0.0, -1.0}},
        {"no information", {0.0, 0.0, 0.0, 0.0, 0.0}},
    };
    for (const Case &c : cases) {
        double step[2];
        qfit::rate_newton(c.s, step);
        EXPECT_LE(std::fabs(step[0]), qfit::kMaxLogStep) << c.name;
        EXPECT_LE(std::fabs(step[1]), qfit::kMaxLogStep) << c.name;
        const double slope = c.s[0] * step[0] + c.s[1] * step[1];
        if (c.s[0] == 0 && c.s[1] == 0)
            EXPECT_EQ(step[0] == 0 && step[1] == 0, true) << c.name;
        else
            EXPECT_GT(slope, 0.0) << c.name;
    }
}

// Every vector path gives the baseline's bits: the decay factors, the matrices and the rates'
// sums, over lengths that leave every kind of tail (1000: more than one of the sweep's chunks).
TEST(EngineSpacing, EveryPathGivesTheBaselineBits) {
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::int64_t n : {1, 3, 8, 257, 1000}) {
        const std::size_t N = std::size_t(n);
        std::vector<double> x(N), gap(N), xi(4 * N);
        const double a = 3e-4, b = 2e-3;
        for (std::int64_t t = 0; t < n; ++t) {
            gap[std::size_t(t)] = t % 7 == 0 ? 0.0 : t % 11 == 0 ? 1e7 : std::floor(3000 * u(rng));
            x[std::size_t(t)] = qfit::decay_argument(a + b, gap[std::size_t(t)]);
            double w[4] = {u(rng), gap[std::size_t(t)] > 0 ? 0.3 * u(rng) : 0.0, gap[std::size_t(t)] > 0 ? 0.3 * u(rng) : 0.0, u(rng)};
            const double s = (w[0] + w[1]) + (w[2] + w[3]);
            for (int k = 0; k < 4; ++k)
                xi[4 * std::size_t(t) + std::size_t(k)] = w[k] / s;
        }
        std::vector<double> e0(x.size()), m0(x.size()), T0(4 * x.size());
        double acc0[qfit::kRateStats][4] = {};
        ASSERT_TRUE(qfit::decay_path(qfit::ExpPath::Baseline, x.data(), n, e0.data(), m0.data()));
        ASSERT_TRUE(qfit::move_matrices_path(qfit::ExpPath::Baseline, a, b, e0.data(), m0.data(), n, T0.data()));
        ASSERT_TRUE(qfit::rate_sums_path(qfit::ExpPath::Baseline, a, b, gap.data(), e0.data(), m0.data(), xi.data(), n,
                                         acc0));
        // the forward pass's sweep from the gaps, and the same moves looked up in a table of
        // their distinct gaps (slot 0 is a first step's, not read): the bits of the two loops
        // above, on every path
        std::vector<double> ahead(N + 1, 0.0);
        std::copy(gap.begin(), gap.end(), ahead.begin() + 1);
        const double *ag = ahead.data();
        const std::int64_t steps = n + 1;
        qfit::GapTable table;
        ASSERT_TRUE(qfit::gap_table(&ag, &steps, 1, steps, table));
        table.prepare(a, b);
        for (qfit::ExpPath path : {qfit::ExpPath::Baseline, qfit::ExpPath::Avx2, qfit::ExpPath::Avx512}) {
            std::vector<double> e(x.size()), m(x.size()), T(4 * x.size());
            if (!qfit::decay_moves_path(path, a, b, gap.data(), n, e.data(), m.data(), T.data()))
                continue; // this CPU lacks the path
            EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * 8), 0) << n;
            EXPECT_EQ(std::memcmp(m.data(), m0.data(), m.size() * 8), 0) << n;
            EXPECT_EQ(std::memcmp(T.data(), T0.data(), T.size() * 8), 0) << n;
            std::fill(T.begin(), T.end(), -1.0);
            ASSERT_TRUE(qfit::slot_matrices_path(path, a, b, table.slot.data() + 1, table.rec, n, T.data()));
            EXPECT_EQ(std::memcmp(T.data(), T0.data(), T.size() * 8), 0) << "table " << n;
            std::fill(e.begin(), e.end(), -1.0);
            std::fill(m.begin(), m.end(), -1.0);
            std::fill(T.begin(), T.end(), -1.0);
            ASSERT_TRUE(qfit::slot_moves_path(path, a, b, table.slot.data() + 1, table.rec, n, e.data(), m.data(),
                                              T.data()));
            EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * 8), 0) << "table " << n;
            EXPECT_EQ(std::memcmp(m.data(), m0.data(), m.size() * 8), 0) << "table " << n;
            EXPECT_EQ(std::memcmp(T.data(), T0.data(), T.size() * 8), 0) << "table " << n;
        }
        for (qfit::ExpPath path : {qfit::ExpPath::Avx2, qfit::ExpPath::Avx512}) {
            std::vector<double> e(x.size()), m(x.size()), T(4 * x.size());
            double acc[qfit::kRateStats][4] = {};
            if (!qfit::decay_path(path, x.data(), n, e.data(), m.data()))
                continue; // this CPU lacks the path
            ASSERT_TRUE(qfit::move_matrices_path(path, a, b, e0.data(), m0.data(), n, T.data()));
            ASSERT_TRUE(qfit::rate_sums_path(path, a, b, gap.data(), e0.data(), m0.data(), xi.data(), n, acc));
            EXPECT_EQ(std::memcmp(e.data(), e0.data(), e.size() * 8), 0) << n;
            EXPECT_EQ(std::memcmp(m.data(), m0.data(), m.size() * 8), 0) << n;
            EXPECT_EQ(std::memcmp(T.data(), T0.data(), T.size() * 8), 0) << n;
            EXPECT_EQ(std::memcmp(acc, acc0, sizeof acc), 0) << n;
        }
    }
}

sim::Spaced study_data(std::uint64_t seed, std::size_t n = 6000) {
    return sim::spaced(n, 2e-5, 2e-4, 1000.0, 1.0, 2.5, seed);
}

std::vector<double> gaps_of(const std::vector<double> &pos) {
    std::vector<double> g(pos.size(), 0.0);
    for (std::size_t t = 1; t < pos.size(); ++t)
        g[t] = pos[t] - pos[t - 1];
    return g;
}

// The table of distinct gaps: every step's slot gives back its gap's bits (-0 and +0 apart), a
// series' first step is not read (slot 0), members follow one another, and more distinct gaps
// than the limit give no table.
TEST(EngineSpacing, GapTableHoldsEveryGap) {
    struct Case {
        const char *name;
        std::vector<std::vector<double>> members; // each member's gaps, the first not read
        std::int64_t limit;
        std::size_t distinct; // 0: refused
    };
    const double big = 1e300, tiny = 4.9e-324;
    const Case cases[] = {
        {"one gap", {{0, 5, 5, 5, 5}}, 10, 1},
        {"first step not read", {{123, 5, 5}}, 1, 1},
        {"zeros of both signs", {{0, 0.0, -0.0, 0.0, 7}}, 10, 3},
        {"extremes", {{0, big, tiny, 0, big, tiny, 1}}, 10, 4},
        {"members share entries", {{0, 3, 4}, {9, 4, 3, 8}, {1}}, 10, 3},
        {"at the limit", {{0, 1, 2, 3, 1, 2, 3}}, 3, 3},
        {"over the limit", {{0, 1, 2, 3, 4}}, 3, 0},
        {"no moves", {{0}, {5}}, 10, 0},
    };
    for (const Case &c : cases) {
        std::vector<const double *> gaps;
        std::vector<std::int64_t> steps;
        for (const std::vector<double> &g : c.members) {
            gaps.push_back(g.data());
            steps.push_back(std::int64_t(g.size()));
        }
        qfit::GapTable t;
        const bool ok = qfit::gap_table(gaps.data(), steps.data(), gaps.size(), c.limit, t);
        ASSERT_EQ(ok, c.distinct > 0) << c.name;
        if (!ok) {
            EXPECT_TRUE(t.empty() && t.slot.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(t.gap.size(), c.distinct) << c.name;
        std::size_t at = 0;
        for (const std::vector<double> &g : c.members) {
            EXPECT_EQ(t.slot[at], 0u) << c.name;
            for (std::size_t i = 1; i < g.size(); ++i) {
                ASSERT_LT(t.slot[at + i], t.gap.size()) << c.name;
                EXPECT_EQ(std::memcmp(&t.gap[t.slot[at + i]], &g[i], 8), 0) << c.name << " step " << i;
            }
            at += g.size();
        }
        EXPECT_EQ(at, t.slot.size()) << c.name;
    }
}

// A fit uses a table only where it needs no more memory than the factors kept per move: 4 bytes
// a step and 40 a distinct gap against 16 a move of the longest member on each thread, and at
// most a quarter of the moves distinct.
TEST(EngineSpacing, GapTableLimitKeepsMemory) {
    struct Case {
        const char *name;
        std::vector<std::int64_t> steps;
        int workers;
    };
    const Case cases[] = {
        {"one series", {1000000}, 1},         {"one series, more threads", {1000000}, 8},
        {"even members", {5000, 5000, 5000}, 3}, {"many members, one thread", std::vector<std::int64_t>(40, 1000), 1},
        {"one long, many short", {100000, 10, 10, 10, 10, 10}, 2}, {"single steps", {1, 1, 1}, 2},
    };
    for (const Case &c : cases) {
        const std::int64_t limit = qfit::gap_table_limit(c.steps.data(), c.steps.size(), c.workers);
        std::vector<std::int64_t> moves;
        std::int64_t total = 0, all = 0;
        for (std::int64_t n : c.steps) {
            moves.push_back(n - 1);
            total += n;
            all += n - 1;
        }
        std::sort(moves.rbegin(), moves.rend());
        std::int64_t kept = 0; // the factors kept per move: the longest member on each thread
        for (std::size_t i = 0; i < moves.size() && i < std::size_t(c.workers); ++i)
            kept += 16 * moves[i];
        EXPECT_GE(limit, 0) << c.name;
        EXPECT_LE(limit, all / 4) << c.name;
        if (limit > 0)
            EXPECT_LE(4 * total + 40 * limit, kept) << c.name;
        if (c.steps.size() == 1)
            EXPECT_EQ(limit, all / 4) << c.name; // one series: always room for a quarter
    }
    const std::vector<std::int64_t> many(40, 1000);
    EXPECT_EQ(qfit::gap_table_limit(many.data(), many.size(), 1), 0); // 40 steps of index per kept move
}

// The E-step with a table of its distinct gaps gives the bits of the one that forms every
// move's factors: the statistics and every lfdr, over several windows, with gaps of 0, for
// gaps that repeat much and gaps that hardly repeat (the table forced), under both nulls.
TEST(EngineSpacing, GapTableGivesThePerMoveBits) {
    struct Case {
        const char *name;
        double median, sigma, offset; // gaps ceil(median exp(sigma N)), + offset u (u uniform)
        std::size_t n;
    };
    const Case cases[] = {
        {"repeated gaps", 30.0, 0.5, 0.0, 9000},
        {"few repeats", 1000.0, 1.0, 1.0, 9000},
        {"one gap", 1.0, 0.0, 0.0, 5000},
    };
    for (const Case &c : cases) {
        sim::Spaced s = sim::spaced(c.n, 2e-3, 2e-2, c.median, c.sigma, 2.5, 31);
        std::vector<double> gap = gaps_of(s.position);
        std::mt19937_64 rng(4);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        for (std::size_t t = 1; t < gap.size(); ++t) {
            gap[t] += c.offset * u(rng);
            if (t % 1000 == 7)
                gap[t] = 0.0; // a step at the same position as the one before
            if (t % 2500 == 11)
                gap[t] = 1e9;
        }
        const std::int64_t n = std::int64_t(c.n);
        const double *g = gap.data();
        qfit::GapTable table;
        ASSERT_TRUE(qfit::gap_table(&g, &n, 1, n, table)) << c.name;
        if (c.offset == 0)
            EXPECT_LT(std::int64_t(table.gap.size()), n / 4) << c.name;
        for (bool empirical : {false, true}) {
            quorvel_params p = qfit::start(s.z.data(), n, empirical, 2);
            p.rate[0] = 1.0 / (20 * c.median);
            p.rate[1] = 1.0 / (3 * c.median);
            table.prepare(p.rate[0], p.rate[1]);
            const qfit::GapSlots slots = table.at(0);
            const std::size_t len = std::size_t(qfit::stats_length(p));
            std::vector<double> st0(len), st1(len), lf0(c.n), lf1(c.n);
            qfit::Workspace w0, w1;
            qfit::estep(s.z.data(), n, p, w0, st0.data(), lf0.data(), nullptr, gap.data());
            qfit::estep(s.z.data(), n, p, w1, st1.data(), lf1.data(), nullptr, gap.data(), &slots);
            ASSERT_TRUE(std::isfinite(st0.back())) << c.name;
            EXPECT_NE(st0[std::size_t(qfit::stat_rate(p))], 0.0) << c.name;
            EXPECT_EQ(std::memcmp(st0.data(), st1.data(), len * 8), 0) << c.name << " empirical " << empirical;
            EXPECT_EQ(std::memcmp(lf0.data(), lf1.data(), c.n * 8), 0) << c.name << " empirical " << empirical;
        }
    }
}

// A study whose gaps repeat (so that its fits take the table): the same bits on 1 and 5 threads,
// per series and shared, and each series' fit as its own fit from its data.
TEST(EngineSpacing, GapTableSameBitsOnAnyThreads) {
    std::vector<double> z, pos;
    std::vector<std::int32_t> series;
    std::vector<sim::Spaced> parts;
    for (std::uint64_t s = 0; s < 3; ++s) {
        parts.push_back(sim::spaced(2500 + 1500 * s, 2e-3, 2e-2, 30.0, 0.5, 2.5, 40 + s));
        for (std::size_t t = 0; t < parts[s].z.size(); ++t) {
            z.push_back(parts[s].z[t]);
            pos.push_back(parts[s].position[t]);
            series.push_back(std::int32_t(s));
        }
    }
    const std::int64_t n = std::int64_t(z.size());
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        quorvel_options o = spaced_options(1);
        o.model = model;
        Result one, five;
        one.rc = quorvel_fit(z.data(), n, series.data(), pos.data(), &o, &one.r, &one.err);
        ASSERT_EQ(one.rc, QUORVEL_OK) << one.err.message;
        o.threads = 5;
        five.rc = quorvel_fit(z.data(), n, series.data(), pos.data(), &o, &five.r, &five.err);
        ASSERT_EQ(five.rc, QUORVEL_OK) << five.err.message;
        EXPECT_EQ(std::memcmp(quorvel_result_lfdr(one.r), quorvel_result_lfdr(five.r), std::size_t(n) * 8), 0);
        for (int s = 0; s < 3; ++s) {
            const quorvel_series_fit a = one.series(s), b = five.series(s);
            EXPECT_EQ(std::memcmp(&a.params, &b.params, sizeof a.params), 0) << "series " << s;
            EXPECT_GT(a.params.rate[0], 0.0) << "series " << s;
        }
    }
}

// The log-likelihood of every accepted EM iteration is at least the one before (a step that
// lowered it is retried shorter, which the driver does not count as an iteration), within each
// candidate, for theoretical and empirical nulls and one to three components.
TEST(EngineSpacing, EmNeverGoesDown) {
    for (bool empirical : {false, true})
        for (int L : {1, 2, 3})
            for (std::uint64_t seed : {1, 2}) {
                const sim::Spaced s = study_data(seed, 3000);
                const std::vector<double> gap = gaps_of(s.position);
                quorvel_options o = spaced_options(L);
                o.null_model = empirical ? QUORVEL_NULL_EMPIRICAL : QUORVEL_NULL_THEORETICAL;
                o.tol = 1e-12;
                o.max_iter = 300;
                Driver *d = nullptr;
                quorvel_error err;
                ASSERT_EQ(Driver::create(s.z.data(), std::int64_t(s.z.size()), o, d, &err, "the series", gap.data()),
                          QUORVEL_OK)
                    << err.message;
                std::unique_ptr<Driver> hold(d);
                qfit::Workspace w;
                double last = -INFINITY; // the last accepted log-likelihood of the candidate
                int fed = 0, retreats = 0;
                bool running = false; // the candidate has an accepted E-step
                while (!d->done()) {
                    const quorvel_params p = d->params();
                    std::vector<double> st(std::size_t(qfit::stats_length(p)));
                    const double ll = qfit::estep(s.z.data(), std::int64_t(s.z.size()), p, w, st.data(), nullptr,
                                                  nullptr, gap.data());
                    ASSERT_TRUE(std::isfinite(ll));
                    const int before = d->iterations_done();
                    ASSERT_GE(d->feed(st.data(), &err), 0) << err.message;
                    ++fed;
                    if (d->done())
                        break;
                    const int after = d->iterations_done();
                    if (after == before) { // a rate step halved: not accepted
                        ++retreats;
                        continue;
                    }
                    if (after == before + 1 && running) // an accepted iteration of the same candidate
                        EXPECT_GE(ll, last - 1e-12 * std::fabs(last)) << "L " << L << " iteration " << after;
                    last = ll;
                    running = after > 0; // (0: the candidate ended, the next one starts)
                }
                EXPECT_LT(retreats, fed / 2) << "L " << L;
                EXPECT_GT(d->result().params.rate[0], 0.0);
            }
}

// The safeguard itself: an E-step whose log-likelihood is lower than the last accepted one is
// answered with half the rate step from the same point (the rest of the M-step kept), down to
// no rate step at all after kMaxHalvings tries, which is then accepted whatever it gives.
TEST(EngineSpacing, ALowerLogLikelihoodHalvesTheRateStep) {
    const sim::Spaced s = study_data(5, 3000);
    const std::vector<double> gap = gaps_of(s.position);
    const quorvel_options o = spaced_options(1);
    Driver *d = nullptr;
    quorvel_error err;
    ASSERT_EQ(Driver::create(s.z.data(), std::int64_t(s.z.size()), o, d, &err, "the series", gap.data()), QUORVEL_OK);
    std::unique_ptr<Driver> hold(d);
    qfit::Workspace w;
    auto estep = [&](const quorvel_params &p, std::vector<double> &st) {
        st.assign(std::size_t(qfit::stats_length(p)), 0.0);
        return qfit::estep(s.z.data(), std::int64_t(s.z.size()), p, w, st.data(), nullptr, nullptr, gap.data());
    };
    std::vector<double> st;
    // to the second iteration of the one-component candidate
    while (!(d->params().components == 1 && d->iterations_done() == 2)) {
        estep(d->params(), st);
        ASSERT_EQ(d->feed(st.data(), &err), 0) << err.message;
    }
    const quorvel_params accepted = d->params();
    const double ll = estep(accepted, st);
    ASSERT_EQ(d->feed(st.data(), &err), 0);
    const quorvel_params trial = d->params();
    ASSERT_EQ(d->iterations_done(), 3);
    const double step[2] = {std::log(trial.rate[0] / accepted.rate[0]), std::log(trial.rate[1] / accepted.rate[1])};
    ASSERT_TRUE(step[0] != 0 || step[1] != 0);
    for (int h = 1; h <= qfit::kMaxHalvings; ++h) {
        estep(d->params(), st);
        st.back() = ll - 100.0; // lower than the accepted one
        ASSERT_EQ(d->feed(st.data(), &err), 0);
        const quorvel_params p = d->params();
        EXPECT_EQ(d->iterations_done(), 3) << h; // not an iteration
        const double f = h < qfit::kMaxHalvings ? std::ldexp(1.0, -h) : 0.0;
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(std::log(p.rate[k] / accepted.rate[k]), f * step[k], 1e-12) << h;
        EXPECT_EQ(std::memcmp(p.mean, trial.mean, sizeof p.mean), 0) << h; // the same M-step of the rest
        EXPECT_EQ(std::memcmp(p.sd, trial.sd, sizeof p.sd), 0) << h;
        EXPECT_EQ(std::memcmp(p.init, trial.init, sizeof p.init), 0) << h;
    }
    EXPECT_EQ(d->params().rate[0], accepted.rate[0]);
    EXPECT_EQ(d->params().rate[1], accepted.rate[1]);
    estep(d->params(), st);
    st.back() = ll - 100.0;
    ASSERT_GE(d->feed(st.data(), &err), 0);
    EXPECT_TRUE(d->done() || d->iterations_done() == 4); // accepted (or the end of the candidate)
}

// On data simulated from the chain the rates come back within their sampling error (about 600
// signal runs: a few per cent), and the chain along the positions fits far better than the one
// over steps.
TEST(EngineSpacing, RecoversTheRates) {
    const sim::Spaced s = study_data(7, 20000);
    quorvel_options o = spaced_options(1);
    o.threads = 4;
    Result f, g;
    f.rc = quorvel_fit(s.z.data(), std::int64_t(s.z.size()), nullptr, s.position.data(), &o, &f.r, &f.err);
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    o.spacing = QUORVEL_SPACING_STEPS;
    g.rc = quorvel_fit(s.z.data(), std::int64_t(s.z.size()), nullptr, s.position.data(), &o, &g.r, &g.err);
    ASSERT_EQ(g.rc, QUORVEL_OK) << g.err.message;
    const quorvel_series_fit a = f.series(), b = g.series();
    EXPECT_TRUE(a.converged);
    EXPECT_NEAR(a.params.rate[0] / 2e-5, 1.0, 0.15);
    EXPECT_NEAR(a.params.rate[1] / 2e-4, 1.0, 0.15);
    EXPECT_NEAR(a.params.mean[0], 2.5, 0.1);
    EXPECT_EQ(b.params.rate[0], 0.0);
    EXPECT_LT(a.bic, b.bic - 100);
    // the reported matrix is the move over the median gap
    double P[2][2];
    qfit::transition_at(a.params.rate[0], a.params.rate[1], 1000.0, P);
    EXPECT_NEAR(a.params.trans[0][1], P[0][1], 0.2 * P[0][1]);
}

// Integer positions near 2^62, where doubles tell neighbours apart no more, give the gaps of the
// same positions counted from 0 as doubles: the same bits.
TEST(EngineSpacing, IntegerGapsAreExact) {
    const sim::Spaced s = study_data(3, 2000);
    std::vector<std::int64_t> big(s.position.size());
    for (std::size_t t = 0; t < big.size(); ++t)
        big[t] = (std::int64_t(1) << 62) + std::int64_t(s.position[t]);
    const quorvel_options o = spaced_options(1);
    Result f, g;
    f.rc = quorvel_fit(s.z.data(), std::int64_t(s.z.size()), nullptr, s.position.data(), &o, &f.r, &f.err);
    g.rc = quorvel_fit_i64(s.z.data(), std::int64_t(s.z.size()), nullptr, big.data(), &o, &g.r, &g.err);
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    ASSERT_EQ(g.rc, QUORVEL_OK) << g.err.message;
    EXPECT_EQ(std::memcmp(quorvel_result_lfdr(f.r), quorvel_result_lfdr(g.r), s.z.size() * sizeof(double)), 0);
    const quorvel_series_fit a = f.series(), b = g.series();
    EXPECT_EQ(std::memcmp(&a.params, &b.params, sizeof a.params), 0);
}

// A study of several series interleaved in the input, per series and shared: the same bits on 1
// and 5 threads, and accelerated or not. (Through the plan's parts, each fit from its own data and
// gaps or driven by hand: the spaced cases of test_plan.cpp's EnginePlanRun.)
TEST(EngineSpacing, SameBitsOnAnyThreadsAndAccelerated) {
    std::vector<double> z, pos;
    std::vector<std::int32_t> series;
    std::vector<sim::Spaced> parts;
    for (std::uint64_t s = 0; s < 4; ++s)
        parts.push_back(study_data(20 + s, 400 + 300 * s));
    std::mt19937_64 rng(9);
    std::vector<std::size_t> taken(parts.size(), 0);
    for (;;) {
        std::vector<std::size_t> open;
        for (std::size_t s = 0; s < parts.size(); ++s)
            if (taken[s] < parts[s].z.size())
                open.push_back(s);
        if (open.empty())
            break;
        const std::size_t s = open[rng() % open.size()];
        z.push_back(parts[s].z[taken[s]]);
        pos.push_back(parts[s].position[taken[s]] + 0.5); // (positions in a series' order)
        series.push_back(std::int32_t(s));
        ++taken[s];
    }
    // reversed input order within the study: the engine sorts each series by position
    std::reverse(z.begin(), z.end());
    std::reverse(pos.begin(), pos.end());
    std::reverse(series.begin(), series.end());
    const std::int64_t n = std::int64_t(z.size());
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        quorvel_options o = spaced_options(2);
        o.model = model;
        o.null_model = QUORVEL_NULL_EMPIRICAL;
        Result one, five;
        one.rc = quorvel_fit(z.data(), n, series.data(), pos.data(), &o, &one.r, &one.err);
        ASSERT_EQ(one.rc, QUORVEL_OK) << one.err.message;
        o.threads = 5;
        five.rc = quorvel_fit(z.data(), n, series.data(), pos.data(), &o, &five.r, &five.err);
        ASSERT_EQ(five.rc, QUORVEL_OK);
        EXPECT_EQ(std::memcmp(quorvel_result_lfdr(one.r), quorvel_result_lfdr(five.r), std::size_t(n) * 8), 0);
        {   // spacing by position runs plain EM whether accelerated or not
            quorvel_options acc = o;
            acc.accelerate = 1;
            Result a;
            a.rc = quorvel_fit(z.data(), n, series.data(), pos.data(), &acc, &a.r, &a.err);
            ASSERT_EQ(a.rc, QUORVEL_OK) << a.err.message;
            EXPECT_EQ(std::memcmp(quorvel_result_lfdr(one.r), quorvel_result_lfdr(a.r), std::size_t(n) * 8), 0);
        }
        for (int s = 0; s < 4; ++s)
            EXPECT_GT(one.series(s).params.rate[0], 0.0) << "series " << s;
    }
}

struct Refusal {
    const char *name;
    std::vector<double> position;   // empty: none given
    int code;
    const char *words;               // in the message
    std::int64_t index;
};

TEST(EngineSpacing, RefusesBadPositions) {
    const sim::Spaced s = study_data(4, 200);
    std::vector<double> good = s.position;
    auto with = [&](std::size_t i, double v) {
        std::vector<double> p = good;
        p[i] = v;
        return p;
    };
    std::vector<double> far(200, -1.7e308);
    std::fill(far.begin() + 100, far.end(), 1.7e308);
    const Refusal cases[] = {
        {"no positions", {}, QUORVEL_E_INPUT, "needs the positions", -1},
        {"NaN", with(17, NAN), QUORVEL_E_INPUT, "position 17 is NaN", 17},
        {"infinite", with(30, INFINITY), QUORVEL_E_INPUT, "position 30 is inf", 30},
        {"gap beyond the doubles", far, QUORVEL_E_INPUT, "too far apart", 100},
        {"all equal", std::vector<double>(200, 5.0), QUORVEL_E_MODEL, "all its positions equal", -1},
    };
    const quorvel_options o = spaced_options(1);
    for (const Refusal &c : cases) {
        Result f;
        f.rc = quorvel_fit(s.z.data(), 200, nullptr, c.position.empty() ? nullptr : c.position.data(), &o, &f.r, &f.err);
        EXPECT_EQ(f.rc, c.code) << c.name << ": " << f.err.message;
        EXPECT_NE(std::string(f.err.message).find(c.words), std::string::npos) << c.name << ": " << f.err.message;
        EXPECT_EQ(f.err.index, c.index) << c.name;
    }
    // E-steps of spaced parameters need gaps, finite and >= 0
    Result f;
    f.rc = quorvel_fit(s.z.data(), 200, nullptr, good.data(), &o, &f.r, &f.err);
    ASSERT_EQ(f.rc, QUORVEL_OK) << f.err.message;
    const quorvel_params p = f.series().params;
    ASSERT_GT(p.rate[0], 0.0);
    std::vector<double> gap = gaps_of(good), st(std::size_t(quorvel_stats_length_for(&p)));
    const std::int64_t len = 200;
    quorvel_error err;
    EXPECT_EQ(quorvel_esteps_gaps(s.z.data(), nullptr, &len, 1, &p, &o, st.data(), nullptr, nullptr, &err),
              QUORVEL_E_INPUT);
    gap[9] = -1;
    EXPECT_EQ(quorvel_esteps_gaps(s.z.data(), gap.data(), &len, 1, &p, &o, st.data(), nullptr, nullptr, &err),
              QUORVEL_E_INPUT);
    EXPECT_EQ(err.index, 9);
    // a driver spaced by position: the same checks of its gaps
    EXPECT_EQ(quorvel_driver_new_gaps(s.z.data(), nullptr, 200, &o, &err), nullptr);
    EXPECT_EQ(err.code, QUORVEL_E_INPUT);
    EXPECT_EQ(quorvel_driver_new_gaps(s.z.data(), gap.data(), 200, &o, &err), nullptr);
    EXPECT_EQ(err.index, 9);
    EXPECT_NE(std::string(err.message).find("gap 9 is -1"), std::string::npos) << err.message;
    gap[9] = 0;
    quorvel_driver *d = quorvel_driver_new_gaps(s.z.data(), gap.data(), 200, &o, &err);
    EXPECT_NE(d, nullptr) << err.message;
    quorvel_driver_free(d);
    EXPECT_EQ(quorvel_estep(s.z.data(), 200, &p, &o, st.data(), &err), QUORVEL_E_INPUT);
    std::vector<double> lf(200);
    EXPECT_EQ(quorvel_posterior(s.z.data(), 200, &p, lf.data(), nullptr, &err), QUORVEL_E_INPUT);
    quorvel_options bad = o;
    bad.spacing = 2;
    EXPECT_EQ(quorvel_options_check(&bad, &err), QUORVEL_E_INPUT);
    EXPECT_NE(std::string(err.message).find("spacing must be"), std::string::npos) << err.message;
}

} // namespace
