// The E-step's inner loops, written once and compiled once per path: kernels.cpp includes this
// file with QFIT_TARGET (the path's target attribute), QFIT_V (its max helpers) and QFIT_NAME
// (the path's suffix) defined. No include guard, on purpose.

// x = k ln2 + r with |r| <= ln2/2 and exp(r) from its Taylor series to r^12. The truncation
// error is r^13/13! relative, largest at r = -ln2/2 where it is 2.08 * 2^-53 (the alternating
// tail makes it at most the first omitted term); with the rounding of the evaluation the
// result stays within 3 ulp of exp(x). 2^k is applied in two halves so that results in
// the subnormal range round once. k is found with the 1.5 * 2^52 rounding trick and 2^k made
// from its bits, so the loop has no branches or conversions and vectorises.
QFIT_TARGET static void QFIT_NAME(exp_loop)(const double *__restrict x, double *__restrict out, std::int64_t n) {
    QFIT_V::max_const(-745.2, x, out, n); // below it the result is 0 (or a subnormal rounded to 0)
    const double kMagic = 0x1.8p52;
    const double kInvLn2 = 1.4426950408889634;
    const double kLn2Hi = 6.93147180369123816490e-01; // high bits of ln 2: k * kLn2Hi is exact
    const double kLn2Lo = 1.90821492927058770002e-10;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = out[i];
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

// The engine's logarithm (mathcore.h) of every value: x and out must not overlap.
QFIT_TARGET static void QFIT_NAME(log_loop)(const double *__restrict x, double *__restrict out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = log_core(x[i]);
}

// Log densities of one block of steps: the null's and each component's log terms, their
// maximum per step (the shift, also summed in four lanes), and the shifted exponentials: f0,
// each component's term and their sum f1. With a t null also every step's d^2 and log q,
// q = 1 + d^2 / df, d the step's residual over its scale.
QFIT_TARGET static void QFIT_NAME(density_loop)(const DensityBlock &b) {
    const std::int64_t m = b.m;
    const double *z = b.z;
    double *l0 = b.work, *shift = b.work + std::size_t(b.L + 1) * b.stride;
    if (b.tnull) {
        double *q = b.work + std::size_t(b.L + 2) * b.stride, *d2 = b.d2, *lq = b.lq;
        const double mu0 = b.mu0, rho = b.rho, isd = b.isd0, inu = b.inu;
        // every step after the series' first: centred on the previous z-value
        for (std::int64_t t = b.first ? 1 : 0; t < m; ++t) {
            const double d = ((z[t] - mu0) - rho * (z[t - 1] - mu0)) * isd;
            d2[t] = d * d;
            q[t] = 1.0 + d2[t] * inu;
        }
        if (b.first) {
            const double d = (z[0] - mu0) * b.isd0f;
            d2[0] = d * d;
            q[0] = 1.0 + d2[0] * inu;
        }
        QFIT_NAME(log_loop)(q, lq, m);
        // (0 q is 0 for a finite q and NaN for an infinite or NaN one, which the logarithm
        // would not pass on: parameters that break the density then break the results too)
        const double hp = b.hp, c0 = b.c0;
        for (std::int64_t t = 0; t < m; ++t) {
            l0[t] = (c0 - hp * lq[t]) + 0.0 * q[t];
            shift[t] = l0[t];
        }
        if (b.first) {
            l0[0] = (b.c0f - hp * lq[0]) + 0.0 * q[0];
            shift[0] = l0[0];
        }
    } else {
        for (std::int64_t t = 0; t < m; ++t) {
            const double u = (z[t] - b.mu0) * b.isd0;
            l0[t] = b.c0 - 0.5 * u * u;
            shift[t] = l0[t];
        }
    }
    for (int l = 0; l < b.L; ++l) {
        double *out = l0 + std::size_t(l + 1) * b.stride;
        const double mu = b.mu[l], isd = b.isd[l], cl = b.cl[l];
        for (std::int64_t t = 0; t < m; ++t) {
            const double u = (z[t] - mu) * isd;
            out[t] = cl - 0.5 * u * u;
        }
        QFIT_V::max_into(shift, out, m);
    }
    for (std::int64_t t = 0; t < m; ++t)
        b.shift_acc[t % 4] += shift[t];
    for (std::int64_t t = 0; t < m; ++t)
        l0[t] -= shift[t];
    QFIT_NAME(exp_loop)(l0, b.f0, m);
    for (int l = 0; l < b.L; ++l) {
        double *lw = l0 + std::size_t(l + 1) * b.stride, *term = b.term[l];
        for (std::int64_t t = 0; t < m; ++t)
            lw[t] -= shift[t];
        QFIT_NAME(exp_loop)(lw, term, m);
        if (l == 0)
            for (std::int64_t t = 0; t < m; ++t)
                b.f1[t] = term[t];
        else
            for (std::int64_t t = 0; t < m; ++t)
                b.f1[t] += term[t];
    }
}
