// The AVX-512 kernels of calLfdr and calGamma: eight-lane instances of the kernels written once
// in lfdr_kernel.h and gamma_kernel.h. This file alone switches AVX-512F on, for its own
// functions; its kernels run only once the CPU query has said that the CPU has it and that the
// OS saves the opmask and ZMM registers.
#include "kernels.h"

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
// Switched on in the source, as in kernels_avx2.cpp: every build of the library compiles all
// files with the same flags. (AVX-512F implies AVX2 to the compilers; the CPU query requires
// both.) The intrinsics' header comes first, so the region holds our functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
#define QUORVEL_AVX512_REGION 1
#include "gamma_kernel.h"
#include "lfdr_kernel.h"

namespace quorvel {
namespace detail {

// Two vectors per iteration keep two divisions in flight.
void lfdr_avx512(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    lfdr_kernel<Avx512, 2>(alpha, beta, lfdr, n);
}

void gamma_avx512(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n) {
    gamma_kernel<Avx512, true>(alpha, beta, trans, f0, f1, gamma, xi, n);
}

} // namespace detail
} // namespace quorvel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
