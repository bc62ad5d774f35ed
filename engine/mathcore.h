// The engine's logarithm of one value, written once for the vector loops (kernel_loops.h) and
// the scalar callers (special.cpp): only integer bit operations and IEEE +, -, *, / in a fixed
// order, so that every path, compiler and C library gives the same bits. Also frexp inline.
#ifndef QUORVEL_ENGINE_MATHCORE_H
#define QUORVEL_ENGINE_MATHCORE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qfit {

#if defined(__GNUC__)
#define QFIT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define QFIT_ALWAYS_INLINE inline
#endif

// log(x) for a positive, normal, finite x (no check: a zero, a subnormal, an infinity or a NaN
// gives a meaningless value). x = 2^k z with z in [sqrt(1/2), sqrt(2)): k and z come from the
// bits alone (the offset of sqrt(1/2)'s bits makes the borrow pick k), then log z = 2 atanh(s)
// with s = f / (2 + f), f = z - 1 (exact), from the polynomial of the classic fdlibm scheme
// (coefficients minimax on |s| <= 0.1716, error below 2^-58.45), and k ln 2 added in two parts
// (k * kLn2Hi is exact). k becomes a double through the 2^52 trick, so nothing converts.
// log_core_k adds the integer kadd to k before it is used (|kadd| < 2^20: k + kadd is exact), so
// that log(x 2^kadd) costs no rounding of x 2^kadd; log_core is kadd = 0 (k + 0 = k, +0 for 0).
QFIT_ALWAYS_INLINE double log_core_k(double x, double kadd) {
    const std::uint64_t kOffset = 0x3fe6a09e667f3bcdull; // the bits of sqrt(1/2)
    const std::uint64_t kHigh = 0xfff0000000000000ull;
    std::uint64_t ix;
    std::memcpy(&ix, &x, 8);
    const std::uint64_t tmp = ix - kOffset;
    const std::uint64_t iz = ix - (tmp & kHigh);                                     // 2^-k x
    const std::uint64_t kb = ((tmp + (std::uint64_t(1023) << 52)) >> 52) | 0x4330000000000000ull; // 2^52 + k + 1023
    double z, kd;
    std::memcpy(&z, &iz, 8);
    std::memcpy(&kd, &kb, 8);
    const double k = (kd - (0x1p52 + 1023.0)) + kadd;
    const double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
    const double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01;
    const double kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01;
    const double kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01;
    const double kLg7 = 1.479819860511658591e-01;
    const double f = z - 1.0;
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double s2 = s * s, s4 = s2 * s2;
    const double t1 = s4 * (kLg2 + s4 * (kLg4 + s4 * kLg6));
    const double t2 = s2 * (kLg1 + s4 * (kLg3 + s4 * (kLg5 + s4 * kLg7)));
    const double R = t2 + t1;
    return k * kLn2Hi - ((hfsq - (s * (hfsq + R) + k * kLn2Lo)) - f);
}

QFIT_ALWAYS_INLINE double log_core(double x) { return log_core_k(x, 0.0); }

// std::frexp(x, &e), the same value and exponent (both exact), from the bits where x is normal:
// a call of the C library a step was a few per cent of an E-step (log_likelihood). Zero,
// subnormal, infinite and NaN x go to std::frexp itself.
QFIT_ALWAYS_INLINE double split_exponent(double x, int &e) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const int biased = int((b >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF)
        return std::frexp(x, &e);
    e = biased - 1022;
    b = (b & ~(std::uint64_t(0x7FF) << 52)) | (std::uint64_t(1022) << 52);
    std::memcpy(&x, &b, sizeof x);
    return x;
}

} // namespace qfit

#endif
