// calGamma's kernel, written once over the vector types of simd.h: the portable, SSE2, AVX2 and
// AVX-512 kernels are its instances, so the rounding order below is the only one.
#ifndef QUORVEL_GAMMA_KERNEL_H
#define QUORVEL_GAMMA_KERNEL_H

#include "simd.h"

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

// The weights and normaliser of moves t .. t+width-1, one vector per pair (j, k).
template <class V> struct Weights {
    typename V::reg w00, w01, w10, w11, s;
};

// The fixed rounding order of a move:
//  - the density factors are the weighted sums 1*f0 + 0*f1 and 0*f0 + 1*f1, so a NaN or
//    infinite density of either state poisons both (0 * inf is NaN);
//  - each weight is ((alpha * T) * e) * beta, left to right;
//  - the normaliser is a running sum from +0 in the order (0,0), (0,1), (1,0), (1,1).
template <class V>
inline Weights<V> weights(const Columns &c, const double *trans, const double *f0,
                          const double *f1, std::int64_t t) {
    using R = typename V::reg;
    const R zero = V::set1(0.0), one = V::set1(1.0);
    R T[4]; // T00, T10, T01, T11 (storage order j + 2k)
    V::load_blocks(trans + 4 * t, T);
    const R d0 = V::load(f0 + t + 1), d1 = V::load(f1 + t + 1);
    const R e0 = V::add(V::mul(one, d0), V::mul(zero, d1));
    const R e1 = V::add(V::mul(zero, d0), V::mul(one, d1));
    const R A0 = V::load(c.a0 + t), A1 = V::load(c.a1 + t);
    const R B0 = V::load(c.b0 + t + 1), B1 = V::load(c.b1 + t + 1);
    Weights<V> w;
    w.w00 = V::mul(V::mul(V::mul(A0, T[0]), e0), B0);
    w.w01 = V::mul(V::mul(V::mul(A0, T[2]), e1), B1);
    w.w10 = V::mul(V::mul(V::mul(A1, T[1]), e0), B0);
    w.w11 = V::mul(V::mul(V::mul(A1, T[3]), e1), B1);
    w.s = V::add(V::add(V::add(V::add(zero, w.w00), w.w01), w.w10), w.w11);
    return w;
}

// Each pairwise value is its own division by S (no reciprocal), and gamma(t, j) is
// (0 + X(j,0)) + X(j,1).
template <class V>
inline void divide_and_store(const Columns &c, const Weights<V> &w, double *xi, std::int64_t t) {
    using R = typename V::reg;
    const R zero = V::set1(0.0);
    const R X[4] = {V::div(w.w00, w.s), V::div(w.w10, w.s), V::div(w.w01, w.s),
                    V::div(w.w11, w.s)}; // storage order j + 2k
    V::store_blocks(xi + 4 * t, X);
    V::store(c.g0 + t, V::add(V::add(zero, X[0]), X[2]));
    V::store(c.g1 + t, V::add(V::add(zero, X[1]), X[3]));
}

// With `pipelined`, the next vector of moves has its weights formed before this one's
// divisions are issued, so that the divider never waits on the multiply-add chain that feeds
// the normaliser. Moves left over are done one at a time.
template <class V, bool pipelined>
void gamma_kernel(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n) {
    const Columns c(alpha, beta, gamma, n);
    const std::int64_t moves = n - 1;
    constexpr std::int64_t w = V::width;
    std::int64_t t = 0;
    if (pipelined) {
        if (t + w <= moves) {
            Weights<V> cur = weights<V>(c, trans, f0, f1, t);
            for (; t + 2 * w <= moves; t += w) {
                const Weights<V> next = weights<V>(c, trans, f0, f1, t + w);
                divide_and_store<V>(c, cur, xi, t);
                cur = next;
            }
            divide_and_store<V>(c, cur, xi, t);
            t += w;
        }
    } else {
        for (; t + w <= moves; t += w)
            divide_and_store<V>(c, weights<V>(c, trans, f0, f1, t), xi, t);
    }
    for (; t < moves; ++t)
        divide_and_store<Scalar>(c, weights<Scalar>(c, trans, f0, f1, t), xi, t);
}

} // namespace
} // namespace detail
} // namespace quorvel

#endif
