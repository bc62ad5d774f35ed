// calLfdr's kernel, written once over the vector types of simd.h: the portable, SSE2, AVX2 and
// AVX-512 kernels are its instances, so the rounding order below is the only one.
#ifndef QUORVEL_LFDR_KERNEL_H
#define QUORVEL_LFDR_KERNEL_H

#include "simd.h"

namespace quorvel {
namespace detail {
namespace {

// Steps t .. t+width-1: x / (y + x). The state-0 product is both numerator and addend; one
// division, no reciprocal.
template <class V>
inline typename V::reg lfdr_of(const double *a0, const double *a1, const double *b0,
                               const double *b1, std::int64_t t) {
    const typename V::reg x = V::mul(V::load(a0 + t), V::load(b0 + t));
    const typename V::reg y = V::mul(V::load(a1 + t), V::load(b1 + t));
    return V::div(x, V::add(y, x));
}

// lfdr may be the storage of one column of alpha or beta. Every step's four inputs are read
// before that step's result is stored, and inputs at index t only ever give the result at t,
// so such an overlap gives the results of separate storage. Tails are done one step at a time
// (never by an overlapping vector), since a recomputed step would read an already written
// value. `unroll` vectors per iteration keep that many divisions in flight.
template <class V, int unroll>
void lfdr_kernel(const double *alpha, const double *beta, double *lfdr, std::int64_t n) {
    const double *a0 = alpha, *a1 = alpha + n, *b0 = beta, *b1 = beta + n;
    constexpr std::int64_t w = V::width;
    std::int64_t t = 0;
    for (; t + unroll * w <= n; t += unroll * w) {
        typename V::reg r[unroll];
        for (int u = 0; u < unroll; ++u)
            r[u] = lfdr_of<V>(a0, a1, b0, b1, t + u * w);
        for (int u = 0; u < unroll; ++u)
            V::store(lfdr + t + u * w, r[u]);
    }
    for (; t + w <= n; t += w)
        V::store(lfdr + t, lfdr_of<V>(a0, a1, b0, b1, t));
    for (; t < n; ++t)
        lfdr[t] = lfdr_of<Scalar>(a0, a1, b0, b1, t);
}

} // namespace
} // namespace detail
} // namespace quorvel

#endif
