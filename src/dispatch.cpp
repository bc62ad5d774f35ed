// The kernel selectors: which kernel of each family serves a call, from the CPU's features and
// the series length. Asked on every call; the library keeps no cached choice.
#include "cpu.h"
#include "kernels.h"

namespace quorvel {
namespace detail {

#if defined(QUORVEL_X86_64)
namespace {
// SSE2 is part of x86-64; the widest kernels the CPU has (AVX-512, else AVX2) serve when the
// series is long enough to be worth the query, which is asked once.
int level(std::int64_t n) {
    return n >= quorvel_cpu_avx2_min_steps() ? quorvel_cpu_level() : QUORVEL_CPU_SSE2;
}
} // namespace

LfdrKernel lfdr_kernel_for(std::int64_t n) {
    switch (level(n)) {
    case QUORVEL_CPU_AVX512:
        return lfdr_avx512;
    case QUORVEL_CPU_AVX2:
        return lfdr_avx2;
    default:
        return lfdr_sse2;
    }
}
GammaKernel gamma_kernel_for(std::int64_t n) {
    switch (level(n)) {
    case QUORVEL_CPU_AVX512:
        return gamma_avx512;
    case QUORVEL_CPU_AVX2:
        return gamma_avx2;
    default:
        return gamma_sse2;
    }
}
#else
LfdrKernel lfdr_kernel_for(std::int64_t) { return lfdr_scalar; }
GammaKernel gamma_kernel_for(std::int64_t) { return gamma_scalar; }
#endif

} // namespace detail
} // namespace quorvel
