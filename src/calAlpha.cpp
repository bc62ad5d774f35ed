// calAlpha: the scaled forward recursion. Latency-bound (each row needs the one before), so a
// single scalar kernel with the carried row in registers is both the reference and the fast path.
#include "quorvel.h"
#include "kernels.h"

namespace quorvel {
namespace detail {

void alpha_scalar(double *alpha, double *scale, const double *trans, const double *f0,
                  const double *f1, std::int64_t n) {
    double *a0 = alpha;
    double *a1 = alpha + n;
    double p = a0[0];
    double q = a1[0];
    for (std::int64_t t = 1; t < n; ++t) {
        const double *T = trans + 4 * (t - 1);
        // The density multiplies the rounded two-term sum, not each product.
        const double u0 = (T[0] * p + q * T[1]) * f0[t];
        const double u1 = (p * T[2] + q * T[3]) * f1[t];
        // One rounded reciprocal is both the stored scale and the factor of both values;
        // dividing each value by the sum would round differently.
        const double m = 1.0 / (u1 + u0);
        scale[t] = m;
        p = m * u0;
        q = u1 * m;
        a0[t] = p;
        a1[t] = q;
    }
}

} // namespace detail
} // namespace quorvel

extern "C" void calAlpha(double *alpha, double *scale, const double *trans, const double *f0,
                         const double *f1, const int *n) {
    const std::int64_t len = *n;
    if (len < 2)
        return;
    quorvel::detail::alpha_scalar(alpha, scale, trans, f0, f1, len);
}
