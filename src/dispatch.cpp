// The kernel selectors: which kernel of each family serves a call, from the CPU's features and
// the series length. Asked on every call; the library keeps no cached choice.
#include "cpu.h"
#include "kernels.h"

namespace quorvel {
namespace detail {

#if defined(QUORVEL_X86_64)
namespace {
// SSE2 is part of x86-64; AVX2 serves when the CPU has it and the series is long enough to be
// worth the query.
bool use_avx2(std::int64_t n) { return n >= quorvel_cpu_avx2_min_steps() && quorvel_cpu_avx2(); }
} // namespace

LfdrKernel lfdr_kernel_for(std::int64_t n) { return use_avx2(n) ? lfdr_avx2 : lfdr_sse2; }
GammaKernel gamma_kernel_for(std::int64_t n) { return use_avx2(n) ? gamma_avx2 : gamma_sse2; }
#else
LfdrKernel lfdr_kernel_for(std::int64_t) { return lfdr_scalar; }
GammaKernel gamma_kernel_for(std::int64_t) { return gamma_scalar; }
#endif

} // namespace detail
} // namespace quorvel
