// The E-step's inner loops, each compiled twice (baseline and AVX2) and chosen per call from
// the CPU: exp(x) for x <= 0 and a block of per-step log densities. Both instantiations do the
// same IEEE operations element by element (maxima through the max instruction, which the
// compiler cannot form from a select under the default trapping-math rules), so they give the
// same bits.
#include "model.h"

#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define QFIT_X86 1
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

} // namespace

bool cpu_has_avx2() {
#if defined(QFIT_HAVE_AVX2_PATH)
    // Answered by the compiler's runtime from CPUID, read-only after its own initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool exp_nonpositive_path(ExpPath path, const double *x, double *out, std::int64_t n) {
    switch (path) {
    case ExpPath::Baseline:
        exp_loop_baseline(x, out, n);
        return true;
    case ExpPath::Avx2:
#if defined(QFIT_HAVE_AVX2_PATH)
        if (!cpu_has_avx2())
            return false;
        exp_loop_avx2(x, out, n);
        return true;
#else
        return false;
#endif
    case ExpPath::Auto:
        break;
    }
    exp_nonpositive(x, out, n);
    return true;
}

void exp_nonpositive(const double *x, double *out, std::int64_t n) {
#if defined(QFIT_HAVE_AVX2_PATH)
    if (cpu_has_avx2()) {
        exp_loop_avx2(x, out, n);
        return;
    }
#endif
    exp_loop_baseline(x, out, n);
}

void density_block(const DensityBlock &b, ExpPath path) {
#if defined(QFIT_HAVE_AVX2_PATH)
    if (path == ExpPath::Avx2 || (path == ExpPath::Auto && cpu_has_avx2())) {
        density_loop_avx2(b);
        return;
    }
#endif
    (void)path;
    density_loop_baseline(b);
}

} // namespace qfit
