// Times every routine at an in-cache and two in-memory sizes, beside its portable scalar kernel
// and beside probes of the machine's limits: a register-held chain for the recursions, and for
// calLfdr and calGamma the divider's throughput and a streaming kernel over the same bytes.
#include "cpu.h"
#include "kernels.h"
#include "quorvel.h"
#include "support.h"

#include <benchmark/benchmark.h>

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
#endif

#include <cstdint>
#include <memory>
#include <vector>

namespace qd = quorvel::detail;

namespace {

// A consistent pass's inputs and outputs for n steps: the simulated series of the tests.
struct Data {
    // Must stay an int, because the exported routines take the length as a pointer to this field.
    int n;
    // Declared before `out`, because members are built in declaration order and full_pass reads
    // the finished `in`.
    qt::PassInputs in;
    qt::PassArrays out;
    // Short names for the vectors inside `in` and `out`. A copied Data would still refer to the
    // vectors of its source, so each object is used through a reference or pointer.
    const std::vector<double> &trans, &f0, &f1;
    std::vector<double> &alpha, &beta, &scale, &lfdr, &gamma, &xi;
    explicit Data(int n_)
        : n(n_), in(qt::simulate(n_, 12345)), out(qt::full_pass(in)), trans(in.trans), f0(in.f0),
          f1(in.f1), alpha(out.alpha), beta(out.beta), scale(out.scale), lfdr(out.lfdr),
          gamma(out.gamma), xi(out.xi) {}
};

// Looks the size up among the sets built so far and builds it on a miss. Benchmarks of one size
// therefore share the same arrays. That works because the kernels and stream probes that write
// lfdr, gamma and xi leave the inputs of the others alone.
Data &data_for(int n) {
    // One data set per size, built once, outside the timed loops.
    static std::vector<std::unique_ptr<Data>> cache;
    for (auto &d : cache)
        if (d->n == n)
            return *d;
    // Held by pointer so that references handed out earlier survive when the vector grows and
    // moves its elements.
    cache.push_back(std::make_unique<Data>(n));
    return *cache.back();
}

// Call this after the timed loop, since the iteration count is read here. `n` is the number of
// steps that did work in one iteration.
void report(benchmark::State &st, std::int64_t n, std::int64_t bytes_per_step) {
    // The flags turn n into n * iterations / time and then invert it, giving seconds per step.
    // With 4095 steps, 1000 iterations and 4.095 ms the value is 1e-9, which the console prints as
    // 1n.
    st.counters["ns_per_step"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    st.SetBytesProcessed(std::int64_t(st.iterations()) * n * bytes_per_step);
}

// Bytes each routine reads and writes per step.
constexpr std::int64_t kAlphaBytes = 8 * (4 + 2 + 2 + 1); // trans, f, alpha row, scale
// Nine doubles, 72 bytes, the same as for the forward step.
constexpr std::int64_t kBetaBytes = 8 * (4 + 2 + 1 + 2);  // trans, f, scale, beta row
// Two alpha and two beta values read, one lfdr written: 40 bytes.
constexpr std::int64_t kLfdrBytes = 8 * (4 + 1);
// In order: alpha, beta, trans and f read, gamma and xi written. That is 16 doubles, 128 bytes per
// move.
constexpr std::int64_t kGammaBytes = 8 * (2 + 2 + 4 + 2 + 2 + 4);

// Times run(d) on the data for the benchmark's size; `skip` steps of the series have no work
// (the first for the recursions and calGamma). A kernel that needs more than the CPU has
// (`level`, of cpu.h) is reported as skipped.
template <void (*run)(Data &), std::int64_t bytes, int skip, int level = 0> void BM_run(benchmark::State &st) {
    // Tested before any data is built or the kernel is called, because an unsupported instruction
    // would end the whole program instead of this one entry.
    if (quorvel_cpu_level() < level) {
        st.SkipWithError("this CPU lacks the kernel's instructions");
        return;
    }
    // Fetched ahead of the loop, so that simulating the series and the full pass are not timed.
    Data &d = data_for(int(st.range(0)));
    for (auto _ : st) {
        run(d);
        // Makes the compiler treat the written arrays as observed, so it can't drop or merge the
        // stores of repeated, identical passes.
        benchmark::ClobberMemory();
    }
    // With n = 4096 and skip = 1 the cost is spread over 4095 steps.
    report(st, d.n - skip, bytes);
}

// ---- recursions ---------------------------------------------------------------------------

void alpha_exported(Data &d) {
    calAlpha(d.alpha.data(), d.scale.data(), d.trans.data(), d.f0.data(), d.f1.data(), &d.n);
}
void alpha_kernel(Data &d) {
    // Goes straight to the kernel, so the gap to alpha_exported is the difference between the
    // exported entry and the plain scalar loop.
    qd::alpha_scalar(d.alpha.data(), d.scale.data(), d.trans.data(), d.f0.data(), d.f1.data(), d.n);
}
void beta_exported(Data &d) {
    calBeta(d.beta.data(), d.scale.data(), d.trans.data(), d.f0.data(), d.f1.data(), &d.n);
}
void beta_kernel(Data &d) {
    // Reads the scale that the forward pass left in the shared data, as beta_exported does.
    qd::beta_scalar(d.beta.data(), d.scale.data(), d.trans.data(), d.f0.data(), d.f1.data(), d.n);
}

// The forward step's dependency chain held in registers, with the same loads and no stores:
// the latency bound of the recursion.
void BM_alpha_chain_probe(benchmark::State &st) {
    Data &d = data_for(int(st.range(0)));
    const double *T = d.trans.data(), *f0 = d.f0.data(), *f1 = d.f1.data();
    for (auto _ : st) {
        // Any positive start will do: the probe measures how long each step waits for the one
        // before, not the values.
        double p = 0.5, q = 0.5;
        for (std::int64_t t = 1; t < d.n; ++t) {
            // Four doubles per move, indexed from + 2 * to: B[1] leads from state 1 to state 0,
            // and B[2] from 0 to 1.
            const double *B = T + 4 * (t - 1);
            const double u0 = (B[0] * p + q * B[1]) * f0[t];
            const double u1 = (p * B[2] + q * B[3]) * f1[t];
            // One division and two multiplications rescale the pair to sum to 1. With p = q = 0.5,
            // B = {0.9, 0.2, 0.1, 0.8}, f0 = 2 and f1 = 1, u0 is 1.1 and u1 is 0.45, so p becomes
            // about 0.71 and q about 0.29.
            const double m = 1.0 / (u1 + u0);
            p = m * u0;
            q = u1 * m;
        }
        // The final pair depends on each earlier step, so keeping these two values alive keeps the
        // whole chain from being removed.
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(q);
    }
    // The byte figure is the routine's own, stores included, so that both rows report throughput
    // on the same basis.
    report(st, d.n - 1, kAlphaBytes);
}

// The backward counterpart. It multiplies by the stored scale instead of dividing, so no division
// sits in its chain.
void BM_beta_chain_probe(benchmark::State &st) {
    Data &d = data_for(int(st.range(0)));
    const double *T = d.trans.data(), *f0 = d.f0.data(), *f1 = d.f1.data(), *sc = d.scale.data();
    for (auto _ : st) {
        double r0 = 1, r1 = 1;
        // Runs from the last move down to 0 and ends when t reaches -1, which is why the index has
        // to be signed.
        for (std::int64_t t = d.n - 2; t >= 0; --t) {
            const double *B = T + 4 * t;
            const double g0 = f0[t + 1], g1 = f1[t + 1];
            // These products use only loaded values, so the CPU can compute them ahead. Only the
            // multiplications by r0 and r1, the sum and the scaling have to wait for the previous
            // step.
            const double a = B[0] * g0, b = B[2] * g1, c = B[1] * g0, e = B[3] * g1;
            const double v0 = (a * r0 + b * r1) * sc[t];
            const double v1 = (c * r0 + e * r1) * sc[t];
            r0 = v0;
            r1 = v1;
        }
        benchmark::DoNotOptimize(r0);
        benchmark::DoNotOptimize(r1);
    }
    report(st, d.n - 1, kBetaBytes);
}

// ---- lfdr -----------------------------------------------------------------------------------

template <void (*K)(const double *, const double *, double *, std::int64_t)> void lfdr_kernel(Data &d) {
    // K is a template argument, so one wrapper serves the scalar and vector kernels and the call
    // target is fixed at compile time.
    K(d.alpha.data(), d.beta.data(), d.lfdr.data(), d.n);
}
void lfdr_exported(Data &d) { calLfdr(d.alpha.data(), d.beta.data(), d.lfdr.data(), &d.n); }

#if defined(QUORVEL_X86_64)

// `divisions` independent vector divisions over an L1-resident block at the width of the
// widest kernels (four or eight lanes) with eight chains in flight: the divider's throughput.
__attribute__((target("avx2"))) double divide_l1_avx2(std::int64_t divisions) {
    // The aligned loads below need this 32-byte alignment. The two arrays take 4 KiB together.
    alignas(32) static thread_local double num[256], den[256];
    static thread_local bool ready = false;
    // Filled on a thread's first call and kept, so later calls spend their time dividing. The
    // denominators start at 3, so none is zero.
    if (!ready) {
        for (int i = 0; i < 256; ++i) {
            num[i] = 1.0 + i;
            den[i] = 3.0 + i;
        }
        ready = true;
    }
    // Each accumulator takes one division per pass. The divisions don't depend on each other, only
    // the additions do, so the additions don't hold the divider back.
    __m256d acc[8];
    for (int k = 0; k < 8; ++k)
        acc[k] = _mm256_setzero_pd();
    std::int64_t done = 0;
    while (done < divisions) {
        // A pass makes 8 * 4 = 32 divisions, so the count is rounded up to a multiple of 32: 16380
        // asked for means 16384 done.
        for (int i = 0; i < 256 && done < divisions; i += 32, done += 32)
            for (int k = 0; k < 8; ++k)
                acc[k] = _mm256_add_pd(acc[k], _mm256_div_pd(_mm256_load_pd(num + i + 4 * k),
                                                             _mm256_load_pd(den + i + 4 * k)));
    }
    __m256d s = acc[0];
    for (int k = 1; k < 8; ++k)
        s = _mm256_add_pd(s, acc[k]);
    // One lane is enough, since it depends on each vector division made above.
    return _mm256_cvtsd_f64(s);
}

// The same scheme with eight lanes: 64 divisions per pass over 8 KiB, so 4096 divisions take 64
// passes.
__attribute__((target("avx512f"))) double divide_l1_avx512(std::int64_t divisions) {
    alignas(64) static thread_local double num[512], den[512];
    static thread_local bool ready = false;
    if (!ready) {
        for (int i = 0; i < 512; ++i) {
            num[i] = 1.0 + i;
            den[i] = 3.0 + i;
        }
        ready = true;
    }
    __m512d acc[8];
    for (int k = 0; k < 8; ++k)
        acc[k] = _mm512_setzero_pd();
    std::int64_t done = 0;
    while (done < divisions) {
        for (int i = 0; i < 512 && done < divisions; i += 64, done += 64)
            for (int k = 0; k < 8; ++k)
                acc[k] = _mm512_add_pd(acc[k], _mm512_div_pd(_mm512_load_pd(num + i + 8 * k),
                                                             _mm512_load_pd(den + i + 8 * k)));
    }
    __m512d s = acc[0];
    for (int k = 1; k < 8; ++k)
        s = _mm512_add_pd(s, acc[k]);
    return _mm512_reduce_add_pd(s);
}

// The argument counts single divisions, not vectors, so callers needn't know the width in use.
double divide_l1(std::int64_t divisions) {
    return quorvel_cpu_level() >= QUORVEL_CPU_AVX512 ? divide_l1_avx512(divisions) : divide_l1_avx2(divisions);
}

void BM_lfdr_divide_probe(benchmark::State &st) {
    const std::int64_t n = st.range(0);
    for (auto _ : st)
        benchmark::DoNotOptimize(divide_l1(n));
    // Charges one division to each step. The bytes are those calLfdr would move, although this
    // probe touches none of its arrays.
    report(st, n, kLfdrBytes);
}

// Reads the four columns and writes lfdr, with one add per step instead of the arithmetic, at
// the width of the widest kernels.
__attribute__((target("avx2"))) void lfdr_stream_avx2(Data &d) {
    const double *alpha = d.alpha.data(), *beta = d.beta.data();
    double *out = d.lfdr.data();
    const std::int64_t n = d.n;
    std::int64_t t = 0;
    // Alpha and beta hold state 0 in elements 0 to n-1 and state 1 from n on, hence the n + t
    // loads. With n = 10 this loop covers 0 to 7 and the scalar loop 8 and 9.
    for (; t + 4 <= n; t += 4) {
        const __m256d a = _mm256_add_pd(_mm256_loadu_pd(alpha + t), _mm256_loadu_pd(beta + t));
        const __m256d b = _mm256_add_pd(_mm256_loadu_pd(alpha + n + t), _mm256_loadu_pd(beta + n + t));
        _mm256_storeu_pd(out + t, _mm256_add_pd(a, b));
    }
    for (; t < n; ++t)
        out[t] = alpha[t] + beta[t] + alpha[n + t] + beta[n + t];
}

__attribute__((target("avx512f"))) void lfdr_stream_avx512(Data &d) {
    const double *alpha = d.alpha.data(), *beta = d.beta.data();
    double *out = d.lfdr.data();
    const std::int64_t n = d.n;
    std::int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        const __m512d a = _mm512_add_pd(_mm512_loadu_pd(alpha + t), _mm512_loadu_pd(beta + t));
        const __m512d b = _mm512_add_pd(_mm512_loadu_pd(alpha + n + t), _mm512_loadu_pd(beta + n + t));
        // Overwrites the shared lfdr with plain sums, which is harmless because no benchmark here
        // reads lfdr as input.
        _mm512_storeu_pd(out + t, _mm512_add_pd(a, b));
    }
    for (; t < n; ++t)
        out[t] = alpha[t] + beta[t] + alpha[n + t] + beta[n + t];
}

void lfdr_stream(Data &d) {
    if (quorvel_cpu_level() >= QUORVEL_CPU_AVX512)
        lfdr_stream_avx512(d);
    else
        lfdr_stream_avx2(d);
}

#endif

// ---- gamma ----------------------------------------------------------------------------------

template <void (*K)(const double *, const double *, const double *, const double *, const double *,
                    double *, double *, std::int64_t)>
void gamma_kernel(Data &d) {
    K(d.alpha.data(), d.beta.data(), d.trans.data(), d.f0.data(), d.f1.data(), d.gamma.data(),
      d.xi.data(), d.n);
}
void gamma_exported(Data &d) {
    calGamma(d.alpha.data(), d.beta.data(), d.trans.data(), d.f0.data(), d.f1.data(),
             d.gamma.data(), d.xi.data(), &d.n);
}

#if defined(QUORVEL_X86_64)

void BM_gamma_divide_probe(benchmark::State &st) {
    // A series of n steps has n - 1 moves. Four divisions are charged to each, as many as the xi
    // values a move writes.
    const std::int64_t moves = st.range(0) - 1;
    for (auto _ : st)
        benchmark::DoNotOptimize(divide_l1(4 * moves));
    report(st, moves, kGammaBytes);
}

// Reads every input of calGamma and writes gamma and xi, one add per output, at the width of
// the widest kernels.
__attribute__((target("avx2"))) void gamma_stream_avx2(Data &d) {
    double *gamma = d.gamma.data(), *xi = d.xi.data();
    // Reads at t + 1 must stay below n, so the loops stop at m = n - 1. The second column still
    // starts at n, and the last row of gamma is left untouched.
    const std::int64_t n = d.n, m = n - 1;
    const double *a = d.alpha.data(), *b = d.beta.data(), *T = d.trans.data(), *f0 = d.f0.data(),
                 *f1 = d.f1.data();
    std::int64_t t = 0;
    for (; t + 4 <= m; t += 4) {
        const __m256d e = _mm256_add_pd(_mm256_loadu_pd(f0 + t + 1), _mm256_loadu_pd(f1 + t + 1));
        const __m256d g0 = _mm256_add_pd(_mm256_loadu_pd(a + t), _mm256_loadu_pd(b + t + 1));
        const __m256d g1 = _mm256_add_pd(_mm256_loadu_pd(a + n + t), _mm256_loadu_pd(b + n + t + 1));
        _mm256_storeu_pd(gamma + t, _mm256_add_pd(g0, e));
        _mm256_storeu_pd(gamma + n + t, _mm256_add_pd(g1, e));
        // Four moves own 16 consecutive xi values, written as four vectors. The lanes of `e` don't
        // match the moves; only the memory traffic matters here.
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_pd(xi + 4 * t + 4 * k, _mm256_add_pd(_mm256_loadu_pd(T + 4 * t + 4 * k), e));
    }
    for (; t < m; ++t) {
        gamma[t] = a[t] + b[t + 1] + f0[t + 1];
        gamma[n + t] = a[n + t] + b[n + t + 1] + f1[t + 1];
        for (int k = 0; k < 4; ++k)
            xi[4 * t + k] = T[4 * t + k] + f0[t + 1];
    }
}

__attribute__((target("avx512f"))) void gamma_stream_avx512(Data &d) {
    double *gamma = d.gamma.data(), *xi = d.xi.data();
    const std::int64_t n = d.n, m = n - 1;
    const double *a = d.alpha.data(), *b = d.beta.data(), *T = d.trans.data(), *f0 = d.f0.data(),
                 *f1 = d.f1.data();
    std::int64_t t = 0;
    // For n = 4096 there are 4095 moves: 4088 go through this loop and the last 7 through the
    // scalar one.
    for (; t + 8 <= m; t += 8) {
        const __m512d e = _mm512_add_pd(_mm512_loadu_pd(f0 + t + 1), _mm512_loadu_pd(f1 + t + 1));
        const __m512d g0 = _mm512_add_pd(_mm512_loadu_pd(a + t), _mm512_loadu_pd(b + t + 1));
        const __m512d g1 = _mm512_add_pd(_mm512_loadu_pd(a + n + t), _mm512_loadu_pd(b + n + t + 1));
        _mm512_storeu_pd(gamma + t, _mm512_add_pd(g0, e));
        _mm512_storeu_pd(gamma + n + t, _mm512_add_pd(g1, e));
        for (int k = 0; k < 4; ++k)
            _mm512_storeu_pd(xi + 4 * t + 8 * k, _mm512_add_pd(_mm512_loadu_pd(T + 4 * t + 8 * k), e));
    }
    for (; t < m; ++t) {
        gamma[t] = a[t] + b[t + 1] + f0[t + 1];
        gamma[n + t] = a[n + t] + b[n + t + 1] + f1[t + 1];
        for (int k = 0; k < 4; ++k)
            xi[4 * t + k] = T[4 * t + k] + f0[t + 1];
    }
}

void gamma_stream(Data &d) {
    if (quorvel_cpu_level() >= QUORVEL_CPU_AVX512)
        gamma_stream_avx512(d);
    else
        gamma_stream_avx2(d);
}

// What the per-call CPU query costs (a trapped CPUID under a hypervisor).
void BM_cpu_query(benchmark::State &st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(quorvel_cpu_level());
}
BENCHMARK(BM_cpu_query);

#endif

void sizes(benchmark::internal::Benchmark *b) {
    // For calLfdr these sizes move about 160 KiB, 10 MiB and 160 MB per pass, and for calGamma 512
    // KiB, 32 MiB and 512 MB.
    b->Arg(4096)->Arg(1 << 18)->Arg(4000000)->Unit(benchmark::kMicrosecond);
}

// Leaves BM_run's level at 0, so kernels that need a CPU check are registered with
// BENCHMARK_TEMPLATE directly. Name() replaces the long template name in the output and in
// filters.
#define QUORVEL_BENCH(name, run, bytes, skip) \
    BENCHMARK_TEMPLATE(BM_run, run, bytes, skip)->Name(name)->Apply(sizes)

QUORVEL_BENCH("BM_calAlpha", alpha_exported, kAlphaBytes, 1);
QUORVEL_BENCH("BM_alpha_scalar", alpha_kernel, kAlphaBytes, 1);
BENCHMARK(BM_alpha_chain_probe)->Apply(sizes);
QUORVEL_BENCH("BM_calBeta", beta_exported, kBetaBytes, 1);
QUORVEL_BENCH("BM_beta_scalar", beta_kernel, kBetaBytes, 1);
BENCHMARK(BM_beta_chain_probe)->Apply(sizes);
QUORVEL_BENCH("BM_calLfdr", lfdr_exported, kLfdrBytes, 0);
QUORVEL_BENCH("BM_lfdr_scalar", lfdr_kernel<qd::lfdr_scalar>, kLfdrBytes, 0);
QUORVEL_BENCH("BM_calGamma", gamma_exported, kGammaBytes, 1);
QUORVEL_BENCH("BM_gamma_scalar", gamma_kernel<qd::gamma_scalar>, kGammaBytes, 1);
#if defined(QUORVEL_X86_64)
// SSE2 belongs to the x86-64 baseline, so this kernel needs no level.
QUORVEL_BENCH("BM_lfdr_sse2", lfdr_kernel<qd::lfdr_sse2>, kLfdrBytes, 0);
// The fourth argument makes BM_run report the entry as skipped on a CPU below that level.
BENCHMARK_TEMPLATE(BM_run, lfdr_kernel<qd::lfdr_avx2>, kLfdrBytes, 0, QUORVEL_CPU_AVX2)
    ->Name("BM_lfdr_avx2")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_run, lfdr_kernel<qd::lfdr_avx512>, kLfdrBytes, 0, QUORVEL_CPU_AVX512)
    ->Name("BM_lfdr_avx512")->Apply(sizes);
BENCHMARK(BM_lfdr_divide_probe)->Apply(sizes);
QUORVEL_BENCH("BM_lfdr_stream_probe", lfdr_stream, kLfdrBytes, 0);
QUORVEL_BENCH("BM_gamma_sse2", gamma_kernel<qd::gamma_sse2>, kGammaBytes, 1);
BENCHMARK_TEMPLATE(BM_run, gamma_kernel<qd::gamma_avx2>, kGammaBytes, 1, QUORVEL_CPU_AVX2)
    ->Name("BM_gamma_avx2")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_run, gamma_kernel<qd::gamma_avx512>, kGammaBytes, 1, QUORVEL_CPU_AVX512)
    ->Name("BM_gamma_avx512")->Apply(sizes);
BENCHMARK(BM_gamma_divide_probe)->Apply(sizes);
QUORVEL_BENCH("BM_gamma_stream_probe", gamma_stream, kGammaBytes, 1);
#endif

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
