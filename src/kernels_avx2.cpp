// The AVX2 kernels of calLfdr and calGamma: instances of the kernels written once in
// lfdr_kernel.h and gamma_kernel.h. This file alone switches AVX2 on, for its own functions
// (kernels_avx512.cpp switches on AVX-512F, which implies it); its kernels run only once the CPU
// query has said yes.
#include "kernels.h"

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
// AVX2 is switched on here, in the source, not by a flag on this one file: every build of the
// library (CMake, the Python package, the R package) compiles all files with the same flags.
// The intrinsics' header comes first, so the region holds our functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define QUORVEL_AVX2_REGION 1
#include "gamma_kernel.h"
#include "lfdr_kernel.h"

namespace quorvel {
namespace detail {

// Two vectors per iteration keep two divisions in flight.
void lfdr_avx2(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    lfdr_kernel<Avx2, 2>(alpha, beta, lfdr, n);
}

void gamma_avx2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n) {
    gamma_kernel<Avx2, true>(alpha, beta, trans, f0, f1, gamma, xi, n);
}

} // namespace detail
} // namespace quorvel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
