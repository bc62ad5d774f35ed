// The vector types the kernels are written over: one set of operations (load, store, set1,
// mul, add, div, and the transposes between transition blocks and per-element vectors) for one
// lane (the portable kernels and every tail), two (SSE2) and four (AVX2). Each operation is one
// IEEE operation per lane, so a kernel written once over these gives the same bits at every
// width. Everything here has internal linkage: the AVX2 file, compiled for AVX2, shares no
// inline code with the files that run on any CPU.
#ifndef QUORVEL_SIMD_H
#define QUORVEL_SIMD_H

#include "kernels.h"

#if defined(QUORVEL_X86_64)
#include <immintrin.h>
#endif

namespace quorvel {
namespace detail {
namespace {

// Blocks in and out: load_blocks turns the transition blocks of `width` consecutive moves
// (4 * width doubles) into four vectors, element j + 2k of every block in vector j + 2k;
// store_blocks is its inverse.

struct Scalar {
    using reg = double;
    static constexpr int width = 1;
    static reg load(const double *p) { return *p; }
    static void store(double *p, reg v) { *p = v; }
    static reg set1(double x) { return x; }
    static reg mul(reg a, reg b) { return a * b; }
    static reg add(reg a, reg b) { return a + b; }
    static reg div(reg a, reg b) { return a / b; }
    static void load_blocks(const double *blk, reg T[4]) {
        for (int i = 0; i < 4; ++i)
            T[i] = blk[i];
    }
    static void store_blocks(double *blk, const reg X[4]) {
        for (int i = 0; i < 4; ++i)
            blk[i] = X[i];
    }
};

#if defined(QUORVEL_X86_64)

// SSE2 is part of x86-64: these serve in any file.
struct Sse2 {
    using reg = __m128d;
    static constexpr int width = 2;
    static reg load(const double *p) { return _mm_loadu_pd(p); }
    static void store(double *p, reg v) { _mm_storeu_pd(p, v); }
    static reg set1(double x) { return _mm_set1_pd(x); }
    static reg mul(reg a, reg b) { return _mm_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm_add_pd(a, b); }
    static reg div(reg a, reg b) { return _mm_div_pd(a, b); }
    // Two blocks: each half of one (T00 T10 | T01 T11) pairs with the same half of the next.
    static void load_blocks(const double *blk, reg T[4]) {
        const reg p0 = load(blk), p1 = load(blk + 2), p2 = load(blk + 4), p3 = load(blk + 6);
        T[0] = _mm_unpacklo_pd(p0, p2);
        T[1] = _mm_unpackhi_pd(p0, p2);
        T[2] = _mm_unpacklo_pd(p1, p3);
        T[3] = _mm_unpackhi_pd(p1, p3);
    }
    static void store_blocks(double *blk, const reg X[4]) {
        store(blk, _mm_unpacklo_pd(X[0], X[1]));
        store(blk + 2, _mm_unpacklo_pd(X[2], X[3]));
        store(blk + 4, _mm_unpackhi_pd(X[0], X[1]));
        store(blk + 6, _mm_unpackhi_pd(X[2], X[3]));
    }
};

#if defined(QUORVEL_AVX2_REGION)

// Only in the file compiled for AVX2 (kernels_avx2.cpp, which switches AVX2 on for its own
// functions), whose kernels run after the CPU query says yes.
struct Avx2 {
    using reg = __m256d;
    static constexpr int width = 4;
    static reg load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, reg v) { _mm256_storeu_pd(p, v); }
    static reg set1(double x) { return _mm256_set1_pd(x); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg div(reg a, reg b) { return _mm256_div_pd(a, b); }
    // Rows r[0..3] become columns: out[i] holds element i of each row. Its own inverse.
    static void transpose(const reg r[4], reg out[4]) {
        const reg t0 = _mm256_unpacklo_pd(r[0], r[1]); // r0[0] r1[0] r0[2] r1[2]
        const reg t1 = _mm256_unpackhi_pd(r[0], r[1]); // r0[1] r1[1] r0[3] r1[3]
        const reg t2 = _mm256_unpacklo_pd(r[2], r[3]);
        const reg t3 = _mm256_unpackhi_pd(r[2], r[3]);
        out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    static void load_blocks(const double *blk, reg T[4]) {
        const reg rows[4] = {load(blk), load(blk + 4), load(blk + 8), load(blk + 12)};
        transpose(rows, T);
    }
    static void store_blocks(double *blk, const reg X[4]) {
        reg rows[4];
        transpose(X, rows);
        for (int i = 0; i < 4; ++i)
            store(blk + 4 * i, rows[i]);
    }
};

#endif
#endif

} // namespace
} // namespace detail
} // namespace quorvel

#endif
