// An independent plain-C++ statement of the four routines, written from their formulas in the
// documented rounding order. The library's kernels, portable and SIMD, must match it bit for bit.
#ifndef QUORVEL_TEST_REFERENCE_H
#define QUORVEL_TEST_REFERENCE_H

#include <cstdint>

namespace ref {

// Columns are stored one after the other: a[t] is state 0 and a[n + t] state 1. The caller fills
// row 0 and scale[0], because the loop starts at step 1 and reads row t - 1.
inline void alpha(double *a, double *scale, const double *T, const double *f0, const double *f1,
                  std::int64_t n) {
    for (std::int64_t t = 1; t < n; ++t) {
        const double *B = T + 4 * (t - 1);
        double p = a[t - 1], q = a[n + t - 1];
        double s0 = B[0] * p;
        double s1 = q * B[1];
        double u0 = (s0 + s1) * f0[t];
        double r0 = p * B[2];
        double r1 = q * B[3];
        double u1 = (r0 + r1) * f1[t];
        double sum = u1 + u0;
        // The reciprocal is rounded before it multiplies, so u0 / sum could differ in the last
        // bit. With u0 = 0.3 and u1 = 0.1, m is about 2.5 and the row about 0.75, 0.25.
        double m = 1.0 / sum;
        scale[t] = m;
        a[t] = m * u0;
        a[n + t] = u1 * m;
    }
}

// Row n - 1 must be set beforehand; the loop runs down from n - 2, each row needing the one after
// it.
inline void beta(double *b, const double *scale, const double *T, const double *f0,
                 const double *f1, std::int64_t n) {
    for (std::int64_t t = n - 2; t >= 0; --t) {
        const double *B = T + 4 * t;
        double r0 = b[t + 1], r1 = b[n + t + 1], g0 = f0[t + 1], g1 = f1[t + 1];
        // Transition times density comes first, then the later row; another grouping rounds
        // differently.
        double p00 = B[0] * g0;
        p00 = p00 * r0;
        double p01 = B[2] * g1;
        p01 = p01 * r1;
        double p10 = B[1] * g0;
        p10 = p10 * r0;
        double p11 = B[3] * g1;
        p11 = p11 * r1;
        double s0 = p00 + p01;
        double s1 = p10 + p11;
        b[t] = s0 * scale[t];
        b[n + t] = s1 * scale[t];
    }
}

inline void lfdr(const double *a, const double *b, double *out, std::int64_t n) {
    for (std::int64_t t = 0; t < n; ++t) {
        // Both products are taken before out[t] is stored, so out may overlay a column of a or b.
        double x = a[t] * b[t];
        double y = a[n + t] * b[n + t];
        double sum = y + x;
        out[t] = x / sum;
    }
}

// Fills g rows 0 to n - 2 and 4 * (n - 1) cells of xi; the last g row stays untouched.
inline void gamma(const double *a, const double *b, const double *T, const double *f0,
                  const double *f1, double *g, double *xi, std::int64_t n) {
    for (std::int64_t t = 0; t + 1 < n; ++t) {
        double e[2];
        for (int k = 0; k < 2; ++k) {
            // The zero-weighted term must stay: for k = 0 an infinite f1 gives 0 * inf, hence NaN.
            double c0 = double(1 - k) * f0[t + 1];
            double c1 = double(k) * f1[t + 1];
            e[k] = c0 + c1;
        }
        double w[2][2];
        double S = 0.0;
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                double v = a[j * n + t] * T[4 * t + j + 2 * k];
                v = v * e[k];
                v = v * b[k * n + t + 1];
                w[j][k] = v;
            }
        S = S + w[0][0];
        S = S + w[0][1];
        S = S + w[1][0];
        S = S + w[1][1];
        for (int j = 0; j < 2; ++j) {
            double acc = 0.0;
            for (int k = 0; k < 2; ++k) {
                double x = w[j][k] / S;
                // For t = 2, j = 1, k = 0 this is cell 9.
                xi[4 * t + j + 2 * k] = x;
                // Sums the already rounded quotients.
                acc = acc + x;
            }
            g[j * n + t] = acc;
        }
    }
}

} // namespace ref

#endif
