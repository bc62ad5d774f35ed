// The E-step's inner loops, each compiled three times (baseline, AVX2 and AVX-512F) and chosen
// per call from the CPU: exp(x) for x <= 0, log(x) for x > 0 and a block of per-step log
// densities. Every
// instantiation does the same IEEE operations element by element (maxima through the max
// instruction, which the compiler cannot form from a select under the default trapping-math
// rules), so they give the same bits.
#include "mathcore.h"
#include "model.h"

#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define QFIT_X86 1
#if defined(__GLIBC__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// The header is C: its inline functions return _Bool, which ISO C++ calls bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define QFIT_GLIBC_CPU_FEATURES 1
#endif
#endif
#endif

namespace qfit {

namespace {

#if defined(__GNUC__)
#define QFIT_INLINE inline __attribute__((always_inline))
#else
#define QFIT_INLINE inline
#endif

// dst[i] = max(lo, src[i]) and dst[i] = max(dst[i], src[i]) with std::max's meaning
// ((a < b) ? b : a), through the instruction of the path's width.
struct Sse2 {
    static QFIT_INLINE void max_const(double lo, const double *src, double *dst, std::int64_t n) {
        std::int64_t i = 0;
#if defined(QFIT_X86)
        const __m128d c = _mm_set1_pd(lo);
        for (; i + 2 <= n; i += 2) // maxpd(a, b) = a > b ? a : b
            _mm_storeu_pd(dst + i, _mm_max_pd(c, _mm_loadu_pd(src + i)));
#endif
        for (; i < n; ++i)
            dst[i] = src[i] < lo ? lo : src[i];
    }
    static QFIT_INLINE void max_into(double *dst, const double *src, std::int64_t n) {
        std::int64_t i = 0;
#if defined(QFIT_X86)
        for (; i + 2 <= n; i += 2)
            _mm_storeu_pd(dst + i, _mm_max_pd(_mm_loadu_pd(src + i), _mm_loadu_pd(dst + i)));
#endif
        for (; i < n; ++i)
            dst[i] = dst[i] < src[i] ? src[i] : dst[i];
    }
};

#if defined(QFIT_X86) && defined(__GNUC__)
#define QFIT_HAVE_AVX2_PATH 1
struct Avx2 {
    static QFIT_INLINE __attribute__((target("avx2"))) void max_const(double lo, const double *src, double *dst,
                                                                     std::int64_t n) {
        std::int64_t i = 0;
        const __m256d c = _mm256_set1_pd(lo);
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(dst + i, _mm256_max_pd(c, _mm256_loadu_pd(src + i)));
        for (; i < n; ++i)
            dst[i] = src[i] < lo ? lo : src[i];
    }
    static QFIT_INLINE __attribute__((target("avx2"))) void max_into(double *dst, const double *src, std::int64_t n) {
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(dst + i, _mm256_max_pd(_mm256_loadu_pd(src + i), _mm256_loadu_pd(dst + i)));
        for (; i < n; ++i)
            dst[i] = dst[i] < src[i] ? src[i] : dst[i];
    }
};

// AVX-512F: eight lanes. Only F is switched on, so that the compiler uses no instruction that
// the query (cpu_has_avx512) does not vouch for.
#define QFIT_HAVE_AVX512_PATH 1
struct Avx512 {
    // vmaxpd with every lane kept. (_mm512_max_pd itself trips gcc 12's -Wmaybe-uninitialized:
    // its unused pass-through operand is left undefined.)
    static QFIT_INLINE __attribute__((target("avx512f"))) __m512d max(__m512d a, __m512d b) {
        return _mm512_mask_max_pd(a, __mmask8(0xff), a, b);
    }
    static QFIT_INLINE __attribute__((target("avx512f"))) void max_const(double lo, const double *src, double *dst,
                                                                        std::int64_t n) {
        std::int64_t i = 0;
        const __m512d c = _mm512_set1_pd(lo);
        for (; i + 8 <= n; i += 8)
            _mm512_storeu_pd(dst + i, max(c, _mm512_loadu_pd(src + i)));
        for (; i < n; ++i)
            dst[i] = src[i] < lo ? lo : src[i];
    }
    static QFIT_INLINE __attribute__((target("avx512f"))) void max_into(double *dst, const double *src, std::int64_t n) {
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm512_storeu_pd(dst + i, max(_mm512_loadu_pd(src + i), _mm512_loadu_pd(dst + i)));
        for (; i < n; ++i)
            dst[i] = dst[i] < src[i] ? src[i] : dst[i];
    }
};
#endif

#define QFIT_NAME(f) f##_baseline
#define QFIT_TARGET
#define QFIT_V Sse2
#include "kernel_loops.h"
#undef QFIT_NAME
#undef QFIT_TARGET
#undef QFIT_V

#if defined(QFIT_HAVE_AVX2_PATH)
#define QFIT_NAME(f) f##_avx2
#define QFIT_TARGET __attribute__((target("avx2")))
#define QFIT_V Avx2
#include "kernel_loops.h"
#undef QFIT_NAME
#undef QFIT_TARGET
#undef QFIT_V
#endif

#if defined(QFIT_HAVE_AVX512_PATH)
#define QFIT_NAME(f) f##_avx512
#define QFIT_TARGET __attribute__((target("avx512f")))
#define QFIT_V Avx512
#include "kernel_loops.h"
#undef QFIT_NAME
#undef QFIT_TARGET
#undef QFIT_V
#endif

} // namespace

// The same answers as the library's query (src/cpu.c): glibc's table of usable features where
// there is one, so that both follow GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,...; elsewhere the
// compiler's runtime, from CPUID and XGETBV (for AVX-512 it requires the opmask and ZMM state
// on, as for AVX the YMM state), read-only after its own initialisation.
bool cpu_has_avx2() {
#if defined(QFIT_GLIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(QFIT_HAVE_AVX2_PATH)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool cpu_has_avx512() {
    if (!cpu_has_avx2())
        return false;
#if defined(QFIT_GLIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX512F);
#elif defined(QFIT_HAVE_AVX512_PATH)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
#else
    return false;
#endif
}

namespace {
// The widest path this CPU has, for Auto.
ExpPath widest() {
    if (cpu_has_avx512())
        return ExpPath::Avx512;
    return cpu_has_avx2() ? ExpPath::Avx2 : ExpPath::Baseline;
}
} // namespace

namespace {
template <class T> struct Same { using type = T; };

// Runs a loop on `path` (Auto: the widest this CPU has), given its build for each path (null
// where that path is not compiled in). False when the path is not built or the CPU lacks it.
template <class F, class... Args>
bool on_path(ExpPath path, typename Same<F>::type *avx512, typename Same<F>::type *avx2, F *baseline,
             Args &&...args) {
    if (path == ExpPath::Auto)
        path = widest();
    F *loop = baseline;
    if (path == ExpPath::Avx512) {
        if (!avx512 || !cpu_has_avx512())
            return false;
        loop = avx512;
    } else if (path == ExpPath::Avx2) {
        if (!avx2 || !cpu_has_avx2())
            return false;
        loop = avx2;
    }
    loop(std::forward<Args>(args)...);
    return true;
}

#if defined(QFIT_HAVE_AVX512_PATH)
#define QFIT_AVX512_LOOP(f) &f##_avx512
#else
#define QFIT_AVX512_LOOP(f) nullptr
#endif
#if defined(QFIT_HAVE_AVX2_PATH)
#define QFIT_AVX2_LOOP(f) &f##_avx2
#else
#define QFIT_AVX2_LOOP(f) nullptr
#endif
} // namespace

bool exp_nonpositive_path(ExpPath path, const double *x, double *out, std::int64_t n) {
    return on_path(path, QFIT_AVX512_LOOP(exp_loop), QFIT_AVX2_LOOP(exp_loop), &exp_loop_baseline, x, out, n);
}

void exp_nonpositive(const double *x, double *out, std::int64_t n) { exp_nonpositive_path(ExpPath::Auto, x, out, n); }

bool log_positive_path(ExpPath path, const double *x, double *out, std::int64_t n) {
    return on_path(path, QFIT_AVX512_LOOP(log_loop), QFIT_AVX2_LOOP(log_loop), &log_loop_baseline, x, out, n);
}

void log_positive(const double *x, double *out, std::int64_t n) { log_positive_path(ExpPath::Auto, x, out, n); }

double log1(double x) { return log_core(x); }

double exp_any(double x) {
    double e, y = x > 0 ? -x : x;
    exp_nonpositive(&y, &e, 1);
    return x <= 0 ? e : 1.0 / e;
}

bool density_block(const DensityBlock &b, ExpPath path) {
    return on_path(path, QFIT_AVX512_LOOP(density_loop), QFIT_AVX2_LOOP(density_loop), &density_loop_baseline, b);
}

bool decay_path(ExpPath path, const double *x, std::int64_t count, double *e, double *m) {
    return on_path(path, QFIT_AVX512_LOOP(decay_loop), QFIT_AVX2_LOOP(decay_loop), &decay_loop_baseline, x, e, m,
                   count);
}

void decay(const double *x, std::int64_t count, double *e, double *m) { decay_path(ExpPath::Auto, x, count, e, m); }

bool move_matrices_path(ExpPath path, double a, double b, const double *e, const double *m, std::int64_t count,
                        double *out) {
    const double r = a + b, pi0 = b / r, pi1 = a / r;
    return on_path(path, QFIT_AVX512_LOOP(matrix_loop), QFIT_AVX2_LOOP(matrix_loop), &matrix_loop_baseline, pi0,
                   pi1, e, m, count, out);
}

void move_matrices(double a, double b, const double *e, const double *m, std::int64_t count, double *out) {
    move_matrices_path(ExpPath::Auto, a, b, e, m, count, out);
}

bool decay_moves_path(ExpPath path, double a, double b, const double *gap, std::int64_t count, double *e, double *m,
                      double *out) {
    const double r = a + b, pi0 = b / r, pi1 = a / r;
    return on_path(path, QFIT_AVX512_LOOP(moves_loop), QFIT_AVX2_LOOP(moves_loop), &moves_loop_baseline, r, pi0, pi1,
                   gap, count, e, m, out);
}

void decay_moves(double a, double b, const double *gap, std::int64_t count, double *e, double *m, double *out) {
    decay_moves_path(ExpPath::Auto, a, b, gap, count, e, m, out);
}

bool slot_matrices_path(ExpPath path, double a, double b, const std::uint32_t *slot, const double *rec,
                        std::int64_t count, double *out) {
    const double r = a + b, pi0 = b / r, pi1 = a / r;
    return on_path(path, QFIT_AVX512_LOOP(slot_matrix_loop), QFIT_AVX2_LOOP(slot_matrix_loop),
                   &slot_matrix_loop_baseline, pi0, pi1, slot, rec, count, out);
}

void slot_matrices(double a, double b, const std::uint32_t *slot, const double *rec, std::int64_t count,
                   double *out) {
    slot_matrices_path(ExpPath::Auto, a, b, slot, rec, count, out);
}

bool slot_moves_path(ExpPath path, double a, double b, const std::uint32_t *slot, const double *rec,
                     std::int64_t count, double *e, double *m, double *out) {
    const double r = a + b, pi0 = b / r, pi1 = a / r;
    return on_path(path, QFIT_AVX512_LOOP(slot_moves_loop), QFIT_AVX2_LOOP(slot_moves_loop),
                   &slot_moves_loop_baseline, pi0, pi1, slot, rec, count, e, m, out);
}

void slot_moves(double a, double b, const std::uint32_t *slot, const double *rec, std::int64_t count, double *e,
                double *m, double *out) {
    slot_moves_path(ExpPath::Auto, a, b, slot, rec, count, e, m, out);
}

bool rate_sums_path(ExpPath path, double a, double b, const double *gap, const double *e, const double *m,
                    const double *xi, std::int64_t moves, double (&acc)[kRateStats][4]) {
    return on_path(path, QFIT_AVX512_LOOP(rate_loop), QFIT_AVX2_LOOP(rate_loop), &rate_loop_baseline, a, b, gap, e,
                   m, xi, moves, acc);
}

void rate_sums(double a, double b, const double *gap, const double *e, const double *m, const double *xi,
               std::int64_t moves, double (&acc)[kRateStats][4]) {
    rate_sums_path(ExpPath::Auto, a, b, gap, e, m, xi, moves, acc);
}

bool moment_sums_path(ExpPath path, const double *zs, const double *g1, const double *term, const double *f1,
                      double c, std::int64_t rows, double (&acc)[3][4]) {
    return on_path(path, QFIT_AVX512_LOOP(moments_loop), QFIT_AVX2_LOOP(moments_loop), &moments_loop_baseline, zs,
                   g1, term, f1, c, rows, acc);
}

void moment_sums(const double *zs, const double *g1, const double *term, const double *f1, double c, std::int64_t rows,
                 double (&acc)[3][4]) {
    moment_sums_path(ExpPath::Auto, zs, g1, term, f1, c, rows, acc);
}

bool null_pair_rows_path(ExpPath path, const NullPairRows &b, std::int64_t r0, std::int64_t r1,
                         double (&acc)[kNullPer][4]) {
    return on_path(path, QFIT_AVX512_LOOP(null_pair_loop), QFIT_AVX2_LOOP(null_pair_loop), &null_pair_loop_baseline,
                   b, r0, r1, acc);
}

bool null_free_rows_path(ExpPath path, const NullFreeRows &b, std::int64_t r0, std::int64_t r1,
                         double (&acc)[kNullPer][4], double *shift) {
    return on_path(path, QFIT_AVX512_LOOP(null_free_loop), QFIT_AVX2_LOOP(null_free_loop), &null_free_loop_baseline,
                   b, r0, r1, acc, shift);
}

#undef QFIT_AVX512_LOOP
#undef QFIT_AVX2_LOOP

} // namespace qfit
