// calLfdr: local false discovery rate x / (y + x) of every step, with x and y the state-0 and
// state-1 products of alpha and beta. The portable and SSE2 kernels (AVX2 and AVX-512 in
// kernels_avx2.cpp and kernels_avx512.cpp), all instances of lfdr_kernel.h.
#include "quorvel.h"
#include "kernels.h"
#include "lfdr_kernel.h"

namespace quorvel {
namespace detail {

void lfdr_scalar(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    lfdr_kernel<Scalar, 1>(alpha, beta, lfdr, n);
}

#if defined(QUORVEL_X86_64)
void lfdr_sse2(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    lfdr_kernel<Sse2, 1>(alpha, beta, lfdr, n);
}
#endif

} // namespace detail
} // namespace quorvel

extern "C" void calLfdr(const double *alpha, const double *beta, double *lfdr, const int *n) {
    const std::int64_t len = *n;
    if (len < 1)
        return;
    quorvel::detail::lfdr_kernel_for(len)(alpha, beta, lfdr, len);
}
