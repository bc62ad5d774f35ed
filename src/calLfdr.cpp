// calLfdr: local false discovery rate x / (y + x) of every step, with x and y the state-0 and
// state-1 products of alpha and beta. Portable scalar kernel, SSE2 and AVX2 kernels.
#include "quorvel.h"
#include "kernels.h"

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
#endif

namespace quorvel {
namespace detail {

// lfdr may be the storage of one column of alpha or beta. Every kernel reads a step's four
// inputs before it stores that step's result and writes only index t for inputs at index t,
// so such an overlap gives the results of separate storage. Tails are done in scalar (never
// by an overlapping vector), since a recomputed step would read an already written value.
namespace {

// The state-0 product is both numerator and addend; one division, no reciprocal.
inline void lfdr_steps(const double *a0, const double *a1, const double *b0, const double *b1,
                       double *lfdr, std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; ++t) {
        const double x = a0[t] * b0[t];
        const double y = a1[t] * b1[t];
        lfdr[t] = x / (y + x);
    }
}

} // namespace

void lfdr_scalar(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    lfdr_steps(alpha, alpha + n, beta, beta + n, lfdr, 0, n);
}

#if defined(QUORVEL_X86_64)

void lfdr_sse2(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    const double *a0 = alpha;
    const double *a1 = alpha + n;
    const double *b0 = beta;
    const double *b1 = beta + n;
    std::int64_t t = 0;
    for (; t + 2 <= n; t += 2) {
        const __m128d x = _mm_mul_pd(_mm_loadu_pd(a0 + t), _mm_loadu_pd(b0 + t));
        const __m128d y = _mm_mul_pd(_mm_loadu_pd(a1 + t), _mm_loadu_pd(b1 + t));
        _mm_storeu_pd(lfdr + t, _mm_div_pd(x, _mm_add_pd(y, x)));
    }
    lfdr_steps(a0, a1, b0, b1, lfdr, t, n);
}

__attribute__((target("avx2"))) void lfdr_avx2(const double *alpha, const double *beta,
                                               double *lfdr, std::int64_t n) {
    const double *a0 = alpha;
    const double *a1 = alpha + n;
    const double *b0 = beta;
    const double *b1 = beta + n;
    std::int64_t t = 0;
    // Two independent vectors per iteration keep two divisions in flight.
    for (; t + 8 <= n; t += 8) {
        const __m256d xa = _mm256_mul_pd(_mm256_loadu_pd(a0 + t), _mm256_loadu_pd(b0 + t));
        const __m256d ya = _mm256_mul_pd(_mm256_loadu_pd(a1 + t), _mm256_loadu_pd(b1 + t));
        const __m256d xb = _mm256_mul_pd(_mm256_loadu_pd(a0 + t + 4), _mm256_loadu_pd(b0 + t + 4));
        const __m256d yb = _mm256_mul_pd(_mm256_loadu_pd(a1 + t + 4), _mm256_loadu_pd(b1 + t + 4));
        _mm256_storeu_pd(lfdr + t, _mm256_div_pd(xa, _mm256_add_pd(ya, xa)));
        _mm256_storeu_pd(lfdr + t + 4, _mm256_div_pd(xb, _mm256_add_pd(yb, xb)));
    }
    for (; t + 4 <= n; t += 4) {
        const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(a0 + t), _mm256_loadu_pd(b0 + t));
        const __m256d y = _mm256_mul_pd(_mm256_loadu_pd(a1 + t), _mm256_loadu_pd(b1 + t));
        _mm256_storeu_pd(lfdr + t, _mm256_div_pd(x, _mm256_add_pd(y, x)));
    }
    lfdr_steps(a0, a1, b0, b1, lfdr, t, n);
}

#endif

} // namespace detail
} // namespace quorvel

extern "C" void calLfdr(const double *alpha, const double *beta, double *lfdr, const int *n) {
    const std::int64_t len = *n;
    if (len < 1)
        return;
#if defined(QUORVEL_X86_64)
    if (len >= quorvel::detail::kAvx2MinSteps && quorvel::detail::cpu_has_avx2())
        quorvel::detail::lfdr_avx2(alpha, beta, lfdr, len);
    else
        quorvel::detail::lfdr_sse2(alpha, beta, lfdr, len);
#else
    quorvel::detail::lfdr_scalar(alpha, beta, lfdr, len);
#endif
}
