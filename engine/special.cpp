// The engine's scalar logarithms and the special functions of the t null's fit, over the
// engine's own logarithm (mathcore.h) so that every platform's C library gives the same bits:
// log of any double, log(x 2^shift), log-gamma and digamma (recurrence up to 12, then the
// asymptotic series), for the t density's constant and the degrees of freedom's M-step.
#include "mathcore.h"
#include "model.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace qfit {

namespace {
constexpr double kShift = 12.0;                        // the series are used from here on
constexpr double kHalfLog2Pi = 0.91893853320467274178; // log(sqrt(2 pi))
} // namespace

// Subnormals are scaled by 2^54 into the normal range and the 54 taken off k exactly.
double log_scaled(double x, int shift) {
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    if ((b >> 52) == 0) { // subnormal (x > 0 by contract)
        x *= 0x1p54;
        shift -= 54;
    }
    return log_core_k(x, double(shift));
}

double log_any(double x) {
    if (!(x > 0))
        return x == 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (x == std::numeric_limits<double>::infinity())
        return x;
    return log_scaled(x, 0);
}

// lgamma(x) = lgamma(x + k) - log(x (x + 1) ... (x + k - 1)), x + k >= 12, then Stirling's
// series (x - 1/2) log x - x + log sqrt(2 pi) + sum B_2j / (2j (2j - 1) x^(2j - 1)) to j = 7;
// the first omitted term is below 2e-18 from x = 12 on.
double lgamma_pos(double x) {
    double prod = 1.0;
    while (x < kShift) {
        prod *= x;
        x += 1.0;
    }
    const double r = 1.0 / x, r2 = r * r;
    const double series =
        r * (1.0 / 12 +
             r2 * (-1.0 / 360 +
                   r2 * (1.0 / 1260 + r2 * (-1.0 / 1680 + r2 * (1.0 / 1188 + r2 * (-691.0 / 360360 + r2 * (1.0 / 156)))))));
    return ((x - 0.5) * log1(x) - x) + kHalfLog2Pi + series - log1(prod);
}

// digamma(x) = digamma(x + k) - sum 1 / (x + i), x + k >= 12, then log x - 1/(2x) - sum B_2j /
// (2j x^2j) to j = 7; the first omitted term is below 3e-18 from x = 12 on.
double digamma_pos(double x) {
    double acc = 0.0;
    while (x < kShift) {
        acc += 1.0 / x;
        x += 1.0;
    }
    const double r = 1.0 / x, r2 = r * r;
    const double series =
        r2 * (1.0 / 12 +
              r2 * (-1.0 / 120 +
                    r2 * (1.0 / 252 + r2 * (-1.0 / 240 + r2 * (1.0 / 132 + r2 * (-691.0 / 32760 + r2 * (1.0 / 12)))))));
    return ((log1(x) - 0.5 * r) - series) - acc;
}

} // namespace qfit
