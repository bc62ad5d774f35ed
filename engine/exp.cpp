// exp(x) for x <= 0: one loop compiled twice (baseline and AVX2), chosen per call from the CPU.
// Both instantiations do the same IEEE operations lane by lane, so they give the same bits.
#include "model.h"

#include <cstring>

namespace qfit {

namespace {

// x = k ln2 + r with |r| <= ln2/2 and exp(r) from its Taylor series to r^12. The truncation
// error is r^13/13! relative, largest at r = -ln2/2 where it is 2.08 * 2^-53 (the alternating
// tail makes it at most the first omitted term); with the rounding of the evaluation the
// result stays within 3 ulp of exp(x). 2^k is applied in two halves so that results in the
// subnormal range round once. k is found with the 1.5 * 2^52 rounding trick and 2^k made from
// its bits, so the loop has no branches or conversions and vectorises.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void exp_loop(const double *__restrict x, double *__restrict out, std::int64_t n) {
    const double kMagic = 0x1.8p52;
    const double kInvLn2 = 1.4426950408889634;
    const double kLn2Hi = 6.93147180369123816490e-01; // high bits of ln 2: k * kLn2Hi is exact
    const double kLn2Lo = 1.90821492927058770002e-10;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i] < -745.2 ? -745.2 : x[i];
        const double k = (v * kInvLn2 + kMagic) - kMagic;
        const double r = (v - k * kLn2Hi) - k * kLn2Lo;
        // Estrin's scheme: the same polynomial in a shallow tree, so that the latency of one
        // value does not serialise the loop.
        const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
        const double q01 = 1.0 + r, q23 = 0.5 + r * (1.0 / 6), q45 = 1.0 / 24 + r * (1.0 / 120);
        const double q67 = 1.0 / 720 + r * (1.0 / 5040), q89 = 1.0 / 40320 + r * (1.0 / 362880);
        const double qab = 1.0 / 3628800 + r * (1.0 / 39916800), qc = 1.0 / 479001600;
        const double p = (q01 + r2 * q23) + r4 * (q45 + r2 * q67) + r8 * ((q89 + r2 * qab) + r4 * qc);
        const double k1 = (k * 0.5 + kMagic) - kMagic; // k1 and k - k1 both lie in [-538, 0]
        const double k2 = k - k1;
        std::uint64_t b1, b2;
        const double m1 = k1 + kMagic, m2 = k2 + kMagic;
        std::memcpy(&b1, &m1, 8);
        std::memcpy(&b2, &m2, 8);
        b1 = (b1 + 1023) << 52; // the low bits of k + 1.5 * 2^52 hold k; shifted into the exponent
        b2 = (b2 + 1023) << 52;
        double s1, s2;
        std::memcpy(&s1, &b1, 8);
        std::memcpy(&s2, &b2, 8);
        out[i] = p * s1 * s2;
    }
}

void exp_baseline(const double *__restrict x, double *__restrict out, std::int64_t n) {
    exp_loop(x, out, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QFIT_HAVE_AVX2_PATH 1
__attribute__((target("avx2"))) void exp_avx2(const double *__restrict x, double *__restrict out,
                                              std::int64_t n) {
    exp_loop(x, out, n);
}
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
        exp_baseline(x, out, n);
        return true;
    case ExpPath::Avx2:
#if defined(QFIT_HAVE_AVX2_PATH)
        if (!cpu_has_avx2())
            return false;
        exp_avx2(x, out, n);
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
        exp_avx2(x, out, n);
        return;
    }
#endif
    exp_baseline(x, out, n);
}

} // namespace qfit
