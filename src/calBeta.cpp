// calBeta: the scaled backward recursion, from step n-2 down to 0, scaling row t by scale[t].
// Latency-bound like the forward pass; one scalar kernel serves as reference and fast path.
#include "quorvel.h"
#include "kernels.h"

namespace quorvel {
namespace detail {

void beta_scalar(double *beta, const double *scale, const double *trans, const double *f0,
                 const double *f1, std::int64_t n) {
    double *b0 = beta;
    double *b1 = beta + n;
    double r0 = b0[n - 1];
    double r1 = b1[n - 1];
    // 64-bit indices throughout: 4*(n-2) passes 2^31 - 1 once n exceeds 2^29 + 1.
    for (std::int64_t t = n - 2; t >= 0; --t) {
        const double *T = trans + 4 * t;
        const double g0 = f0[t + 1];
        const double g1 = f1[t + 1];
        // (transition * density) does not depend on the carried row, so it is formed off the
        // critical path; the chain per step is then multiply, add, multiply by the scale.
        const double tg00 = T[0] * g0;
        const double tg01 = T[2] * g1;
        const double tg10 = T[1] * g0;
        const double tg11 = T[3] * g1;
        const double s = scale[t];
        const double v0 = (tg00 * r0 + tg01 * r1) * s;
        const double v1 = (tg10 * r0 + tg11 * r1) * s;
        r0 = v0;
        r1 = v1;
        b0[t] = v0;
        b1[t] = v1;
    }
}

} // namespace detail
} // namespace quorvel

extern "C" void calBeta(double *beta, const double *scale, const double *trans, const double *f0,
                        const double *f1, const int *n) {
    const std::int64_t len = *n;
    if (len < 2)
        return;
    quorvel::detail::beta_scalar(beta, scale, trans, f0, f1, len);
}
