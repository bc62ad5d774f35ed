// The vector types the kernels are written over: one set of operations (load, store, set1,
// mul, add, div, and the transposes between transition blocks and per-element vectors) for one
// lane (the portable kernels and every tail), two (SSE2), four (AVX2) and eight (AVX-512). Each
// operation is one IEEE operation per lane, so a kernel written once over these gives the same
// bits at every width. Everything here has internal linkage: the AVX2 and AVX-512 files,
// compiled for their instructions, share no inline code with the files that run on any CPU.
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

#if defined(QUORVEL_AVX512_REGION)

// Only in the file compiled for AVX-512 (kernels_avx512.cpp, which switches AVX-512F on for its
// own functions), whose kernels run after the CPU query says yes. AVX-512F alone: the
// arithmetic is unmasked, full-width, one rounding per lane as in the narrower types.
struct Avx512 {
    using reg = __m512d;
    static constexpr int width = 8;
    static reg load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, reg v) { _mm512_storeu_pd(p, v); }
    static reg set1(double x) { return _mm512_set1_pd(x); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg div(reg a, reg b) { return _mm512_div_pd(a, b); }
    // a and b hold four rows of four (two each); pick(a, b, i), i = 0 or 2, gives column i of
    // the four rows, then column i + 1: two calls transpose the 4 x 4, and undo it.
    static reg pick(reg a, reg b, int i) {
        const __m512i idx = i == 0 ? _mm512_setr_epi64(0, 4, 8, 12, 1, 5, 9, 13)
                                   : _mm512_setr_epi64(2, 6, 10, 14, 3, 7, 11, 15);
        return _mm512_permutex2var_pd(a, idx, b);
    }
    // The low halves of a and b side by side, and the high halves.
    static reg lows(reg a, reg b) {
        return _mm512_permutex2var_pd(a, _mm512_setr_epi64(0, 1, 2, 3, 8, 9, 10, 11), b);
    }
    static reg highs(reg a, reg b) {
        return _mm512_permutex2var_pd(a, _mm512_setr_epi64(4, 5, 6, 7, 12, 13, 14, 15), b);
    }
    // Eight blocks in four vectors of two: pick transposes blocks 0..3 and blocks 4..7, then
    // each element's half from the first four joins its half from the last four.
    static void load_blocks(const double *blk, reg T[4]) {
        const reg r0 = load(blk), r1 = load(blk + 8), r2 = load(blk + 16), r3 = load(blk + 24);
        const reg u01 = pick(r0, r1, 0), u23 = pick(r0, r1, 2); // blocks 0..3
        const reg v01 = pick(r2, r3, 0), v23 = pick(r2, r3, 2); // blocks 4..7
        T[0] = lows(u01, v01);
        T[1] = highs(u01, v01);
        T[2] = lows(u23, v23);
        T[3] = highs(u23, v23);
    }
    // The inverse: the halves split back into four-block vectors, which pick transposes back.
    static void store_blocks(double *blk, const reg X[4]) {
        const reg u01 = lows(X[0], X[1]), v01 = highs(X[0], X[1]);
        const reg u23 = lows(X[2], X[3]), v23 = highs(X[2], X[3]);
        store(blk, pick(u01, u23, 0));
        store(blk + 8, pick(u01, u23, 2));
        store(blk + 16, pick(v01, v23, 0));
        store(blk + 24, pick(v01, v23, 2));
    }
};

#endif
#endif

} // namespace
} // namespace detail
} // namespace quorvel

#endif
