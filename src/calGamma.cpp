// calGamma: posterior probability of each pair of consecutive states (xi) and of each state
// (gamma) for every move t -> t+1. Portable scalar kernel, SSE2 and AVX2 kernels.
#include "quorvel.h"
#include "kernels.h"

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
#endif

namespace quorvel {
namespace detail {

namespace {

// The columns of the state-column arrays, split once so that kernels index by step alone.
struct Columns {
    const double *a0, *a1, *b0, *b1;
    double *g0, *g1;
    Columns(const double *alpha, const double *beta, double *gamma, std::int64_t n)
        : a0(alpha), a1(alpha + n), b0(beta), b1(beta + n), g0(gamma), g1(gamma + n) {}
};

// One move, in the fixed rounding order that every kernel reproduces lane by lane:
//  - the density factors are the weighted sums 1*f0 + 0*f1 and 0*f0 + 1*f1, so a NaN or
//    infinite density of either state poisons both (0 * inf is NaN);
//  - each weight is ((alpha * T) * e) * beta, left to right;
//  - the normaliser is a running sum from +0 in the order (0,0), (0,1), (1,0), (1,1);
//  - each pairwise value is its own division by S (no reciprocal), and gamma(t, j) is
//    (0 + X(j,0)) + X(j,1).
inline void gamma_move(const Columns &c, const double *trans, const double *f0, const double *f1,
                       double *xi, std::int64_t t) {
    const double *T = trans + 4 * t;
    const double d0 = f0[t + 1];
    const double d1 = f1[t + 1];
    const double e0 = 1.0 * d0 + 0.0 * d1;
    const double e1 = 0.0 * d0 + 1.0 * d1;
    const double w00 = c.a0[t] * T[0] * e0 * c.b0[t + 1];
    const double w01 = c.a0[t] * T[2] * e1 * c.b1[t + 1];
    const double w10 = c.a1[t] * T[1] * e0 * c.b0[t + 1];
    const double w11 = c.a1[t] * T[3] * e1 * c.b1[t + 1];
    const double s = 0.0 + w00 + w01 + w10 + w11;
    const double x00 = w00 / s;
    const double x01 = w01 / s;
    const double x10 = w10 / s;
    const double x11 = w11 / s;
    double *X = xi + 4 * t;
    X[0] = x00;
    X[1] = x10;
    X[2] = x01;
    X[3] = x11;
    c.g0[t] = 0.0 + x00 + x01;
    c.g1[t] = 0.0 + x10 + x11;
}

} // namespace

void gamma_scalar(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n) {
    const Columns c(alpha, beta, gamma, n);
    for (std::int64_t t = 0; t + 1 < n; ++t)
        gamma_move(c, trans, f0, f1, xi, t);
}

#if defined(QUORVEL_X86_64)

void gamma_sse2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n) {
    const Columns c(alpha, beta, gamma, n);
    const std::int64_t moves = n - 1;
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    std::int64_t t = 0;
    for (; t + 2 <= moves; t += 2) {
        // Blocks t and t+1 regrouped into one vector per transition element.
        const __m128d p0 = _mm_loadu_pd(trans + 4 * t);     // T00 T10 of move t
        const __m128d p1 = _mm_loadu_pd(trans + 4 * t + 2); // T01 T11 of move t
        const __m128d p2 = _mm_loadu_pd(trans + 4 * t + 4); // T00 T10 of move t+1
        const __m128d p3 = _mm_loadu_pd(trans + 4 * t + 6); // T01 T11 of move t+1
        const __m128d T00 = _mm_unpacklo_pd(p0, p2);
        const __m128d T10 = _mm_unpackhi_pd(p0, p2);
        const __m128d T01 = _mm_unpacklo_pd(p1, p3);
        const __m128d T11 = _mm_unpackhi_pd(p1, p3);
        const __m128d d0 = _mm_loadu_pd(f0 + t + 1);
        const __m128d d1 = _mm_loadu_pd(f1 + t + 1);
        const __m128d e0 = _mm_add_pd(_mm_mul_pd(one, d0), _mm_mul_pd(zero, d1));
        const __m128d e1 = _mm_add_pd(_mm_mul_pd(zero, d0), _mm_mul_pd(one, d1));
        const __m128d A0 = _mm_loadu_pd(c.a0 + t);
        const __m128d A1 = _mm_loadu_pd(c.a1 + t);
        const __m128d B0 = _mm_loadu_pd(c.b0 + t + 1);
        const __m128d B1 = _mm_loadu_pd(c.b1 + t + 1);
        const __m128d w00 = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(A0, T00), e0), B0);
        const __m128d w01 = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(A0, T01), e1), B1);
        const __m128d w10 = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(A1, T10), e0), B0);
        const __m128d w11 = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(A1, T11), e1), B1);
        const __m128d s =
            _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(zero, w00), w01), w10), w11);
        const __m128d x00 = _mm_div_pd(w00, s);
        const __m128d x01 = _mm_div_pd(w01, s);
        const __m128d x10 = _mm_div_pd(w10, s);
        const __m128d x11 = _mm_div_pd(w11, s);
        _mm_storeu_pd(xi + 4 * t, _mm_unpacklo_pd(x00, x10));
        _mm_storeu_pd(xi + 4 * t + 2, _mm_unpacklo_pd(x01, x11));
        _mm_storeu_pd(xi + 4 * t + 4, _mm_unpackhi_pd(x00, x10));
        _mm_storeu_pd(xi + 4 * t + 6, _mm_unpackhi_pd(x01, x11));
        _mm_storeu_pd(c.g0 + t, _mm_add_pd(_mm_add_pd(zero, x00), x01));
        _mm_storeu_pd(c.g1 + t, _mm_add_pd(_mm_add_pd(zero, x10), x11));
    }
    for (; t < moves; ++t)
        gamma_move(c, trans, f0, f1, xi, t);
}

namespace {

// Rows r0..r3 (one transition block each) become columns: out[i] holds element i of each.
__attribute__((target("avx2"))) inline void transpose4(__m256d r0, __m256d r1, __m256d r2,
                                                       __m256d r3, __m256d out[4]) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1); // r0[0] r1[0] r0[2] r1[2]
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1); // r0[1] r1[1] r0[3] r1[3]
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

} // namespace

namespace {

// The weights and normaliser of moves t .. t+3, one vector per pair (j, k).
struct Weights4 {
    __m256d w00, w01, w10, w11, s;
};

__attribute__((target("avx2"))) inline Weights4 weights4(const Columns &c, const double *trans,
                                                         const double *f0, const double *f1,
                                                         std::int64_t t) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const double *blk = trans + 4 * t;
    __m256d T[4]; // T00, T10, T01, T11 of moves t .. t+3 (storage order j + 2k)
    transpose4(_mm256_loadu_pd(blk), _mm256_loadu_pd(blk + 4), _mm256_loadu_pd(blk + 8),
               _mm256_loadu_pd(blk + 12), T);
    const __m256d d0 = _mm256_loadu_pd(f0 + t + 1);
    const __m256d d1 = _mm256_loadu_pd(f1 + t + 1);
    const __m256d e0 = _mm256_add_pd(_mm256_mul_pd(one, d0), _mm256_mul_pd(zero, d1));
    const __m256d e1 = _mm256_add_pd(_mm256_mul_pd(zero, d0), _mm256_mul_pd(one, d1));
    const __m256d A0 = _mm256_loadu_pd(c.a0 + t);
    const __m256d A1 = _mm256_loadu_pd(c.a1 + t);
    const __m256d B0 = _mm256_loadu_pd(c.b0 + t + 1);
    const __m256d B1 = _mm256_loadu_pd(c.b1 + t + 1);
    Weights4 w;
    w.w00 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(A0, T[0]), e0), B0);
    w.w01 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(A0, T[2]), e1), B1);
    w.w10 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(A1, T[1]), e0), B0);
    w.w11 = _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(A1, T[3]), e1), B1);
    w.s = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(zero, w.w00), w.w01), w.w10), w.w11);
    return w;
}

__attribute__((target("avx2"))) inline void store4(const Columns &c, const Weights4 &w,
                                                   double *xi, std::int64_t t) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d x00 = _mm256_div_pd(w.w00, w.s);
    const __m256d x01 = _mm256_div_pd(w.w01, w.s);
    const __m256d x10 = _mm256_div_pd(w.w10, w.s);
    const __m256d x11 = _mm256_div_pd(w.w11, w.s);
    __m256d X[4];
    transpose4(x00, x10, x01, x11, X);
    _mm256_storeu_pd(xi + 4 * t, X[0]);
    _mm256_storeu_pd(xi + 4 * t + 4, X[1]);
    _mm256_storeu_pd(xi + 4 * t + 8, X[2]);
    _mm256_storeu_pd(xi + 4 * t + 12, X[3]);
    _mm256_storeu_pd(c.g0 + t, _mm256_add_pd(_mm256_add_pd(zero, x00), x01));
    _mm256_storeu_pd(c.g1 + t, _mm256_add_pd(_mm256_add_pd(zero, x10), x11));
}

} // namespace

__attribute__((target("avx2"))) void gamma_avx2(const double *alpha, const double *beta,
                                                const double *trans, const double *f0,
                                                const double *f1, double *gamma, double *xi,
                                                std::int64_t n) {
    const Columns c(alpha, beta, gamma, n);
    const std::int64_t moves = n - 1;
    std::int64_t t = 0;
    // The next block's weights are formed before this block's divisions are issued, so that
    // the divider never waits on the multiply-add chain that feeds the normaliser.
    if (t + 4 <= moves) {
        Weights4 cur = weights4(c, trans, f0, f1, t);
        for (; t + 8 <= moves; t += 4) {
            const Weights4 next = weights4(c, trans, f0, f1, t + 4);
            store4(c, cur, xi, t);
            cur = next;
        }
        store4(c, cur, xi, t);
        t += 4;
    }
    for (; t < moves; ++t)
        gamma_move(c, trans, f0, f1, xi, t);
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
#if defined(QUORVEL_X86_64)
    if (len >= quorvel::detail::kAvx2MinSteps && quorvel::detail::cpu_has_avx2())
        quorvel::detail::gamma_avx2(alpha, beta, trans, f0, f1, gamma, xi, len);
    else
        quorvel::detail::gamma_sse2(alpha, beta, trans, f0, f1, gamma, xi, len);
#else
    quorvel::detail::gamma_scalar(alpha, beta, trans, f0, f1, gamma, xi, len);
#endif
}
