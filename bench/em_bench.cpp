// One EM iteration of the engine at n = 10^6 (densities, the library's pass, M-step), beside
// the library's pass alone and the engine's exponential and density loops on each of their
// paths, and the loops of spacing by position on theirs. The iteration and the pass take the
// widest path the CPU has; run the program with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F (or
// -AVX512F,-AVX2) to time them on a narrower one.
#include "model.h"
#include "quorvel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<double> series(std::size_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g;
    std::vector<double> z(n);
    for (std::size_t i = 0; i < n; ++i)
        z[i] = g(rng) + ((i / 50) % 20 == 0 ? 3.0 : 0.0);
    return z;
}

const std::size_t kN = 1000000;

void BM_em_iteration(benchmark::State &st) {
    const std::vector<double> z = series(kN);
    const int L = int(st.range(0));
    quorvel_params p = qfit::start(z.data(), std::int64_t(kN), false, L);
    qfit::Workspace w;
    std::vector<double> stats(std::size_t(qfit::stats_length(p)));
    qfit::estep(z.data(), std::int64_t(kN), p, w, stats.data(), nullptr);
    for (auto _ : st) {
        p = qfit::mstep(p, stats.data(), nullptr);
        qfit::estep(z.data(), std::int64_t(kN), p, w, stats.data(), nullptr);
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_em_iteration)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_library_pass(benchmark::State &st) {
    const std::vector<double> z = series(kN);
    const quorvel_params p = qfit::start(z.data(), std::int64_t(kN), false, 2);
    qfit::Workspace w;
    std::vector<double> stats(std::size_t(qfit::stats_length(p)));
    qfit::estep(z.data(), std::int64_t(kN), p, w, stats.data(), nullptr);
    const std::size_t n = kN;
    std::vector<double> alpha(2 * n), beta(2 * n), scale(n), lfdr(n), gamma(2 * n), xi(4 * (n - 1)), trans(4 * (n - 1));
    for (std::size_t t = 0; t + 1 < n; ++t) {
        trans[4 * t] = p.trans[0][0];
        trans[4 * t + 1] = p.trans[1][0];
        trans[4 * t + 2] = p.trans[0][1];
        trans[4 * t + 3] = p.trans[1][1];
    }
    const double u0 = p.init[0] * w.f0[0], u1 = p.init[1] * w.f1[0];
    scale[0] = 1.0 / (u0 + u1);
    alpha[0] = u0 * scale[0];
    alpha[n] = u1 * scale[0];
    beta[n - 1] = beta[2 * n - 1] = 1.0;
    const int N = int(n);
    for (auto _ : st) {
        calAlpha(alpha.data(), scale.data(), trans.data(), w.f0.data(), w.f1.data(), &N);
        calBeta(beta.data(), scale.data(), trans.data(), w.f0.data(), w.f1.data(), &N);
        calLfdr(alpha.data(), beta.data(), lfdr.data(), &N);
        calGamma(alpha.data(), beta.data(), trans.data(), w.f0.data(), w.f1.data(), gamma.data(), xi.data(), &N);
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_library_pass)->Unit(benchmark::kMillisecond);

// One E-step at n = 10^6 with two components: Args (spacing, null): spacing 0 one matrix for
// every move, 1 the chain along the positions (gaps log-normal with a median of 1000 and a
// stretch of 10^6 every 500 steps, the decay factors, the matrices per window and the rates'
// sums) as a fit runs it, its gaps' table built once outside the timing and the table's decay
// factors formed in every E-step, 2 the same with every move's factors formed (the path of a
// fit whose gaps seldom repeat); null 0 theoretical, 1 the t null. The ratio of spacing 1 to 0
// at one null is the cost of the per-move transitions.
void BM_estep(benchmark::State &st) {
    const std::vector<double> z = series(kN);
    const bool spaced = st.range(0) != 0, emp = st.range(1) != 0, table = st.range(0) == 1;
    quorvel_params p = qfit::start(z.data(), std::int64_t(kN), emp, 2);
    std::mt19937_64 rng(8);
    std::normal_distribution<double> g;
    std::vector<double> gap(kN, 0.0);
    for (std::size_t t = 1; t < kN; ++t)
        gap[t] = t % 500 == 0 ? 1e6 : std::ceil(1000.0 * std::exp(g(rng)));
    if (spaced) {
        p.rate[0] = 0.05 / 1000;
        p.rate[1] = 0.2 / 1000;
    }
    qfit::GapTable tab;
    if (table) {
        const double *g = gap.data();
        const std::int64_t n = std::int64_t(kN);
        if (!qfit::gap_table(&g, &n, 1, qfit::gap_table_limit(&n, 1, 1), tab)) {
            st.SkipWithError("the gaps repeat too little for a table");
            return;
        }
    }
    qfit::Workspace w;
    std::vector<double> stats(std::size_t(qfit::stats_length(p)));
    for (auto _ : st) {
        qfit::GapSlots slots{};
        if (table) {
            tab.prepared[0] = -1; // (formed again in every E-step, as a fit's rates change)
            tab.prepare(p.rate[0], p.rate[1]);
            slots = tab.at(0);
        }
        qfit::estep(z.data(), std::int64_t(kN), p, w, stats.data(), nullptr, nullptr, spaced ? gap.data() : nullptr,
                    table ? &slots : nullptr);
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_estep)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// Arg: 0 the choice per call, 1 the baseline loop, 2 the AVX2 loop, 3 the AVX-512 loop.
qfit::ExpPath path_of(std::int64_t arg) {
    static const qfit::ExpPath paths[] = {qfit::ExpPath::Auto, qfit::ExpPath::Baseline, qfit::ExpPath::Avx2,
                                          qfit::ExpPath::Avx512};
    return paths[arg];
}

void BM_exp_nonpositive(benchmark::State &st) {
    const qfit::ExpPath path = path_of(st.range(0));
    std::vector<double> x(kN), y(kN);
    for (std::size_t i = 0; i < kN; ++i)
        x[i] = -double(i % 1000) * 0.05;
    if (!qfit::exp_nonpositive_path(path, x.data(), y.data(), 1)) {
        st.SkipWithError("this CPU lacks the path");
        return;
    }
    for (auto _ : st) {
        qfit::exp_nonpositive_path(path, x.data(), y.data(), std::int64_t(kN));
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_value"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_exp_nonpositive)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The densities of the E-step with two components, in the engine's blocks of steps.
void BM_density_block(benchmark::State &st) {
    const qfit::ExpPath path = path_of(st.range(0));
    const std::vector<double> z = series(kN);
    const std::size_t block = 2048; // as the engine's E-step
    const int L = 2;
    const double cl[2] = {-1.5, -2.25}, mu[2] = {-2.0, 2.5}, isd[2] = {1.25, 1.0};
    std::vector<double> work((L + 2) * block), f0(kN), f1(kN), terms(L * kN);
    double acc[4] = {0, 0, 0, 0};
    auto pass = [&] {
        for (std::size_t b0 = 0; b0 < kN; b0 += block) {
            const std::size_t m = std::min(block, kN - b0);
            double *tp[2] = {terms.data() + b0, terms.data() + kN + b0};
            const qfit::DensityBlock b{z.data() + b0, std::int64_t(m), block, L, -0.9189385332046727, 0.0, 1.0, cl,
                                       mu, isd, work.data(), f0.data() + b0, f1.data() + b0, tp, acc};
            if (!qfit::density_block(b, path))
                return false;
        }
        return true;
    };
    if (!pass()) {
        st.SkipWithError("this CPU lacks the path");
        return;
    }
    for (auto _ : st) {
        pass();
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_density_block)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The loops of spacing by position over one window of the E-step (4096 moves, in cache): Args
// (loop, path): loop 0 the decay factors, 1 the matrices, 2 the rates' sums, 3 the decay
// factors and matrices from the gaps in one sweep (the forward pass's), and with a table of the
// window's distinct gaps 4 the matrices from it (the forward pass's), 5 the matrices and decay
// factors from it (the backward pass's); path as above.
void BM_spaced_loop(benchmark::State &st) {
    const int loop = int(st.range(0));
    const qfit::ExpPath path = path_of(st.range(1));
    const std::int64_t W = 4096;
    std::mt19937_64 rng(9);
    std::normal_distribution<double> g;
    const double a = 0.05 / 1000, b = 0.2 / 1000;
    const std::size_t w = std::size_t(W);
    std::vector<double> gap(w), x(w), e(w), m(w), xi(4 * w), trans(4 * w);
    for (std::int64_t t = 0; t < W; ++t) {
        gap[std::size_t(t)] = t % 500 == 0 ? 1e6 : std::ceil(1000.0 * std::exp(g(rng)));
        x[std::size_t(t)] = qfit::decay_argument(a + b, gap[std::size_t(t)]);
        const double u = std::exp(g(rng)), v = std::exp(g(rng)); // posteriors summing to 1
        const double s = 1.0 + u + v + u * v;
        xi[std::size_t(4 * t)] = 1.0 / s;
        xi[std::size_t(4 * t + 1)] = u / s;
        xi[std::size_t(4 * t + 2)] = v / s;
        xi[std::size_t(4 * t + 3)] = u * v / s;
    }
    qfit::decay(x.data(), W, e.data(), m.data());
    std::vector<double> ahead(w + 1, 0.0); // (the table's first step is not read)
    std::copy(gap.begin(), gap.end(), ahead.begin() + 1);
    const double *ag = ahead.data();
    const std::int64_t steps = W + 1;
    qfit::GapTable table;
    qfit::gap_table(&ag, &steps, 1, steps, table);
    table.prepare(a, b);
    const std::uint32_t *slot = table.slot.data() + 1;
    double acc[qfit::kRateStats][4] = {};
    auto run = [&] {
        if (loop == 4)
            return qfit::slot_matrices_path(path, a, b, slot, table.rec, W, trans.data());
        if (loop == 5)
            return qfit::slot_moves_path(path, a, b, slot, table.rec, W, e.data(), m.data(), trans.data());
        if (loop == 0)
            return qfit::decay_path(path, x.data(), W, e.data(), m.data());
        if (loop == 1)
            return qfit::move_matrices_path(path, a, b, e.data(), m.data(), W, trans.data());
        if (loop == 3)
            return qfit::decay_moves_path(path, a, b, gap.data(), W, e.data(), m.data(), trans.data());
        return qfit::rate_sums_path(path, a, b, gap.data(), e.data(), m.data(), xi.data(), W, acc);
    };
    if (!run()) {
        st.SkipWithError("this CPU lacks the path");
        return;
    }
    for (auto _ : st) {
        run();
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(acc);
    st.counters["ns_per_move"] = benchmark::Counter(double(W), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_spaced_loop)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2, 3}});

} // namespace

BENCHMARK_MAIN();
