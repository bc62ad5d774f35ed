// Internal kernels behind the four exported routines. Each routine's portable scalar kernel is
// the reference and the fallback; the SIMD kernels must give its results bit for bit.
#ifndef QUORVEL_KERNELS_H
#define QUORVEL_KERNELS_H

#include <cfloat>
#include <cstdint>

// Every intermediate must round to double: x87 extended precision (FLT_EVAL_METHOD 2) would
// change the bits.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "quorvel needs double arithmetic that rounds to double (SSE2 math, not x87)"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEL_X86_64 1
#endif

namespace quorvel {
namespace detail {

// n is the series length, already checked by the exported routine (n >= 2; n >= 1 for lfdr).
void alpha_scalar(double *alpha, double *scale, const double *trans, const double *f0,
                  const double *f1, std::int64_t n);
void beta_scalar(double *beta, const double *scale, const double *trans, const double *f0,
                 const double *f1, std::int64_t n);
void lfdr_scalar(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void gamma_scalar(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n);

#if defined(QUORVEL_X86_64)
void lfdr_sse2(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void lfdr_avx2(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void gamma_sse2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n);
void gamma_avx2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n);
void lfdr_avx512(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void gamma_avx512(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n);

#endif

// The kernels that serve a call of n steps, chosen anew on every call from the CPU's features
// (dispatch.cpp). The recursions have one kernel each and need no choice.
using LfdrKernel = void (*)(const double *alpha, const double *beta, double *lfdr,
                            std::int64_t n);
using GammaKernel = void (*)(const double *alpha, const double *beta, const double *trans,
                             const double *f0, const double *f1, double *gamma, double *xi,
                             std::int64_t n);
LfdrKernel lfdr_kernel_for(std::int64_t n);
GammaKernel gamma_kernel_for(std::int64_t n);

} // namespace detail
} // namespace quorvel

#endif
