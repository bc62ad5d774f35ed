// One EM iteration of quorvel-lfdr at n = 10^6 (densities, the library's pass, M-step), beside
// the library's pass alone and the host's density evaluation alone.
#include "model.h"
#include "quorvel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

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
    qapp::Options opt;
    opt.components = int(st.range(0));
    qapp::Params p = qapp::start(z, opt);
    qapp::Estep e;
    qapp::e_step(z, p, e);
    for (auto _ : st) {
        p = qapp::m_step(z, p, e, opt);
        qapp::e_step(z, p, e);
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_em_iteration)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_library_pass(benchmark::State &st) {
    const std::vector<double> z = series(kN);
    qapp::Options opt;
    qapp::Estep e;
    qapp::e_step(z, qapp::start(z, opt), e);
    const int n = int(kN);
    for (auto _ : st) {
        calAlpha(e.alpha.data(), e.scale.data(), e.trans.data(), e.f0.data(), e.f1.data(), &n);
        calBeta(e.beta.data(), e.scale.data(), e.trans.data(), e.f0.data(), e.f1.data(), &n);
        calLfdr(e.alpha.data(), e.beta.data(), e.lfdr.data(), &n);
        calGamma(e.alpha.data(), e.beta.data(), e.trans.data(), e.f0.data(), e.f1.data(), e.gamma.data(),
                 e.xi.data(), &n);
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_step"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_library_pass)->Unit(benchmark::kMillisecond);

void BM_exp_nonpositive(benchmark::State &st) {
    std::vector<double> x(kN), y(kN);
    for (std::size_t i = 0; i < kN; ++i)
        x[i] = -double(i % 1000) * 0.05;
    for (auto _ : st) {
        qapp::exp_nonpositive(x.data(), y.data(), std::int64_t(kN));
        benchmark::ClobberMemory();
    }
    st.counters["ns_per_value"] = benchmark::Counter(double(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_exp_nonpositive)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
