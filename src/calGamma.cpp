// calGamma: posterior probability of each pair of consecutive states (xi) and of each state
// (gamma) for every move t -> t+1. The portable and SSE2 kernels (AVX2 and AVX-512 in
// kernels_avx2.cpp and kernels_avx512.cpp), all instances of gamma_kernel.h.
#include "quorvel.h"
#include "kernels.h"
#include "gamma_kernel.h"

namespace quorvel {
namespace detail {

void gamma_scalar(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n) {
    gamma_kernel<Scalar, false>(alpha, beta, trans, f0, f1, gamma, xi, n);
}

#if defined(QUORVEL_X86_64)
void gamma_sse2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n) {
    gamma_kernel<Sse2, false>(alpha, beta, trans, f0, f1, gamma, xi, n);
}
#endif

} // namespace detail
} // namespace quorvel

extern "C" void calGamma(const double *alpha, const double *beta, const double *trans,
                         const double *f0, const double *f1, double *gamma, double *xi,
                         const int *n) {
    const std::int64_t len = *n;
    if (len < 2)
        return;
    quorvel::detail::gamma_kernel_for(len)(alpha, beta, trans, f0, f1, gamma, xi, len);
}
