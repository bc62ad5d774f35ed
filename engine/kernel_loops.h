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
        if (b.pair) {
            // A step entered from the signal state has the null's stationary law (centre mu0,
            // scale sd): the previous z-value then carries a signal mean, which is not the
            // null's. The null's term is the larger of the two laws' logs; the pair factor
            // pf = +-exp(-|lc - lm|) carries the smaller one's ratio to it, with the sign of lc -
            // lm telling which (see pair_trans in model.cpp). NaN in either log reaches both.
            double *qm = b.work + std::size_t(b.L + 3) * b.stride, *lqm = shift, *pf = b.pf;
            for (std::int64_t t = 0; t < m; ++t) {
                const double d = (z[t] - mu0) * b.isd0f;
                qm[t] = 1.0 + (d * d) * inu;
            }
            QFIT_NAME(log_loop)(qm, lqm, m);
            for (std::int64_t t = 0; t < m; ++t) {
                const double lm = (b.c0f - hp * lqm[t]) + 0.0 * qm[t], lc = l0[t], diff = lc - lm;
                l0[t] = (lc > lm ? lc : lm) + 0.0 * diff;
                std::uint64_t db;
                std::memcpy(&db, &diff, 8);
                db |= 0x8000000000000000ull; // -|diff|
                std::memcpy(qm + t, &db, 8);
                pf[t] = diff;
            }
            QFIT_NAME(exp_loop)(qm, lqm, m);
            for (std::int64_t t = 0; t < m; ++t) {
                std::uint64_t eb, sb;
                std::memcpy(&eb, lqm + t, 8);
                std::memcpy(&sb, pf + t, 8);
                eb = (eb & 0x7fffffffffffffffull) | (sb & 0x8000000000000000ull); // the sign of lc - lm
                std::memcpy(pf + t, &eb, 8);
                shift[t] = l0[t];
            }
            if (b.first)
                pf[0] = 1.0; // no move enters a series' first step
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
    if (!b.f0) // (no signal state: only the shifts, the null's log densities, are wanted)
        return;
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

// --- the E-step's sums --------------------------------------------------------------------------

// Per-row terms v[0 .. len-1] of rows first .. first+len-1 added into the lanes r % 4 in row
// order: in groups of four where first is a multiple of 4, so that the adds vectorise.
QFIT_TARGET static inline void QFIT_NAME(add_lanes)(double *lane, const double *v, std::int64_t first,
                                                    std::int64_t len) {
    std::int64_t i = 0;
    if (first % 4 == 0)
        for (; i + 4 <= len; i += 4) {
            lane[0] += v[i];
            lane[1] += v[i + 1];
            lane[2] += v[i + 2];
            lane[3] += v[i + 3];
        }
    for (; i < len; ++i)
        lane[(first + i) & 3] += v[i];
}

// The t null's sums of rows r0 .. r1-1 of a window with a signal state (see null_sums_pair in
// model.cpp): each row's eleven terms in chunks, then added into the lanes r % 4 in row order
// (r0 is 1 or a multiple of 4), so that the terms vectorise at any width.
QFIT_TARGET static void QFIT_NAME(null_pair_loop)(const NullPairRows &b, std::int64_t r0, std::int64_t r1,
                                                  double (&acc)[kNullPer][4]) {
    constexpr std::int64_t kChunk = 256;
    double v[kNullPer][kChunk];
    const double a1 = b.a1, la1 = b.la1, mu0 = b.mu0;
    for (std::int64_t c0 = r0; c0 < r1; c0 += kChunk) {
        const std::int64_t len = kChunk < r1 - c0 ? kChunk : r1 - c0;
        for (std::int64_t i = 0; i < len; ++i) {
            const std::int64_t r = c0 + i;
            const double gc = b.xi[4 * (r - 1)], gm = b.xi[4 * (r - 1) + 1];
            const double u = a1 / b.q[r], vv = (la1 - b.lq[r]) - u, wt = gc * u;
            const double um = a1 / b.qm[r], vm = (la1 - b.lqm[r]) - um, wm = gm * um;
            const double x = b.zs[r - 1] - mu0, y = b.zs[r] - mu0;
            v[kNullW][i] = wt;
            v[kNullWX][i] = wt * x;
            v[kNullWY][i] = wt * y;
            v[kNullWXX][i] = wt * x * x;
            v[kNullWXY][i] = wt * x * y;
            v[kNullWYY][i] = wt * y * y;
            v[kNullFirstW][i] = wm;
            v[kNullFirstWY][i] = wm * y;
            v[kNullFirstWYY][i] = wm * y * y;
            v[kNullLogU][i] = gc * vv + gm * vm;
            v[kNullLogQ][i] = gc * b.lq[r] + gm * b.lqm[r];
        }
        for (int q = 0; q < kNullPer; ++q)
            QFIT_NAME(add_lanes)(acc[q], v[q], c0, len);
    }
}

// The t null's sums of the no-signal model over rows r0 .. r1-1 of a window (see null_sums in
// model.cpp): every step in the AR form with weight 1, its eight terms in chunks, then added
// into the lanes r % 4 in row order (r0 is 1 or a multiple of 4), so that the terms vectorise
// at any width. With shift, also every row's log density of the null, (c0 - hp log q) + 0 q,
// into its lanes r % 4 (the log-likelihood's sum).
QFIT_TARGET static void QFIT_NAME(null_free_loop)(const NullFreeRows &b, std::int64_t r0, std::int64_t r1,
                                                  double (&acc)[kNullPer][4], double *shift) {
    constexpr std::int64_t kChunk = 256;
    constexpr int kTerms = 7; // W, WX, WY, WXX, WXY, WYY, LogU: LogQ is lq itself
    double v[kTerms][kChunk];
    const double a1 = b.a1, la1 = b.la1, mu0 = b.mu0, c0 = b.c0, hp = b.hp;
    const double *q = b.q, *lq = b.lq, *zs = b.zs;
    for (std::int64_t c0r = r0; c0r < r1; c0r += kChunk) {
        const std::int64_t len = kChunk < r1 - c0r ? kChunk : r1 - c0r;
        for (std::int64_t i = 0; i < len; ++i) {
            const std::int64_t r = c0r + i;
            const double u = a1 / q[r], vv = (la1 - lq[r]) - u;
            const double x = zs[r - 1] - mu0, y = zs[r] - mu0;
            v[0][i] = u;
            v[1][i] = u * x;
            v[2][i] = u * y;
            v[3][i] = u * x * x;
            v[4][i] = u * x * y;
            v[5][i] = u * y * y;
            v[6][i] = vv;
        }
        const int to[kTerms] = {kNullW, kNullWX, kNullWY, kNullWXX, kNullWXY, kNullWYY, kNullLogU};
        for (int k = 0; k < kTerms; ++k)
            QFIT_NAME(add_lanes)(acc[to[k]], v[k], c0r, len);
        QFIT_NAME(add_lanes)(acc[kNullLogQ], lq + c0r, c0r, len);
        if (shift) {
            for (std::int64_t i = 0; i < len; ++i) {
                const std::int64_t r = c0r + i;
                v[0][i] = (c0 - hp * lq[r]) + 0.0 * q[r];
            }
            QFIT_NAME(add_lanes)(shift, v[0], c0r, len);
        }
    }
}

// One component's weighted moments over rows 0 .. rows-1 of a window into the lanes r % 4: the
// responsibility w = g1 (term / f1) (0 where f1 is 0, which only a signal posterior of 0 has),
// then w, w d and w d^2 with d = z - c, in chunks so that the terms vectorise at any width.
QFIT_TARGET static void QFIT_NAME(moments_loop)(const double *__restrict zs, const double *__restrict g1,
                                                const double *__restrict term, const double *__restrict f1, double c,
                                                std::int64_t rows, double (&acc)[3][4]) {
    constexpr std::int64_t kChunk = 512;
    double v[3][kChunk];
    for (std::int64_t c0 = 0; c0 < rows; c0 += kChunk) {
        const std::int64_t len = kChunk < rows - c0 ? kChunk : rows - c0;
        for (std::int64_t i = 0; i < len; ++i) {
            const std::int64_t r = c0 + i;
            const double q = term[r] / f1[r], wt = f1[r] > 0 ? g1[r] * q : 0.0, d = zs[r] - c;
            v[0][i] = wt;
            v[1][i] = wt * d;
            v[2][i] = wt * d * d;
        }
        for (int k = 0; k < 3; ++k)
            QFIT_NAME(add_lanes)(acc[k], v[k], c0, len);
    }
}

// --- spacing by position ------------------------------------------------------------------------
// Choices are made on the bits (non-negative doubles order as their bit patterns), never by a
// floating-point comparison or branch, so that every loop vectorises; each chosen value is
// exactly the one a branch would give.

// 1 - exp(-x) = x (1 - x/2 (1 - x/3 (1 - ... (1 - x/16)))) for 0 <= x < 0.5, written out
// innermost first: the first term left out, x^16 / 17!, is below 2^-56 of the sum there, and
// every factor lies in (0.6, 1], so the nesting loses nothing. Below 0.5 exp(-x) >= 0.6, where
// 1 - exp(-x) formed by subtraction would keep only the absolute accuracy of exp(-x).
QFIT_TARGET static inline double QFIT_NAME(decay_series)(double x) {
    double t = 1.0 - x * (1.0 / 16);
    t = 1.0 - (x * (1.0 / 15)) * t;
    t = 1.0 - (x * (1.0 / 14)) * t;
    t = 1.0 - (x * (1.0 / 13)) * t;
    t = 1.0 - (x * (1.0 / 12)) * t;
    t = 1.0 - (x * (1.0 / 11)) * t;
    t = 1.0 - (x * (1.0 / 10)) * t;
    t = 1.0 - (x * (1.0 / 9)) * t;
    t = 1.0 - (x * (1.0 / 8)) * t;
    t = 1.0 - (x * (1.0 / 7)) * t;
    t = 1.0 - (x * (1.0 / 6)) * t;
    t = 1.0 - (x * (1.0 / 5)) * t;
    t = 1.0 - (x * (1.0 / 4)) * t;
    t = 1.0 - (x * (1.0 / 3)) * t;
    t = 1.0 - (x * (1.0 / 2)) * t;
    return x * t;
}

// e = exp(-x), m = 1 - exp(-x) for x >= 0: the series below 0.5 (e then 1 - m), else 1 - e. The
// series is formed for every move (it vectorises, and most moves of a fit lie below 0.5); the
// exponential only for the moves at or above 0.5, gathered per chunk and put back, which gives
// the same values as forming both everywhere and choosing.
QFIT_TARGET static void QFIT_NAME(decay_loop)(const double *__restrict x, double *__restrict e, double *__restrict m,
                                              std::int64_t n) {
    constexpr std::int64_t kChunk = 512;
    const std::int64_t kHalf = 0x3fe0000000000000ll; // the bits of 0.5
    double big[kChunk], ebig[kChunk];
    std::int32_t at[kChunk];
    for (std::int64_t c0 = 0; c0 < n; c0 += kChunk) {
        const std::int64_t len = kChunk < n - c0 ? kChunk : n - c0;
        const double *xc = x + c0;
        double *ec = e + c0, *mc = m + c0;
        std::int64_t count = 0;
        for (std::int64_t t = 0; t < len; ++t) { // (written every time, kept where x >= 0.5)
            std::int64_t xb;
            std::memcpy(&xb, xc + t, 8);
            at[count] = std::int32_t(t);
            big[count] = -xc[t];
            count += xb >= kHalf;
        }
        for (std::int64_t t = 0; t < len; ++t) {
            std::int64_t xb;
            std::memcpy(&xb, xc + t, 8);
            const std::int64_t small = -std::int64_t(xb < kHalf); // all ones below 0.5
            const std::int64_t cut = xb & small;                   // x, or +0
            double xs;
            std::memcpy(&xs, &cut, 8);
            const double s = QFIT_NAME(decay_series)(xs);
            mc[t] = s;
            ec[t] = 1.0 - s;
        }
        QFIT_NAME(exp_loop)(big, ebig, count);
        for (std::int64_t i = 0; i < count; ++i) {
            ec[at[i]] = ebig[i];
            mc[at[i]] = 1.0 - ebig[i];
        }
    }
}

// The matrices of n moves (library layout) from pi0, pi1 and their decay factors: P00 = pi0 +
// pi1 e and P11 = pi1 + pi0 e (at most 1), P10 = pi0 m, P01 = pi1 m; m = 0 gives the identity.
QFIT_TARGET static void QFIT_NAME(matrix_loop)(double pi0, double pi1, const double *__restrict e,
                                               const double *__restrict m, std::int64_t n, double *__restrict out) {
    std::int64_t oneb;
    const double one = 1.0;
    std::memcpy(&oneb, &one, 8);
    for (std::int64_t t = 0; t < n; ++t) {
        const double et = e[t], mt = m[t];
        const double s0 = pi0 + pi1 * et, s1 = pi1 + pi0 * et;
        std::int64_t mb, s0b, s1b;
        std::memcpy(&mb, &mt, 8);
        std::memcpy(&s0b, &s0, 8);
        std::memcpy(&s1b, &s1, 8);
        const std::int64_t stay = -std::int64_t(mb == 0);              // a gap of 0
        const std::int64_t top0 = -std::int64_t(s0b > oneb), top1 = -std::int64_t(s1b > oneb);
        const std::int64_t p00 = ((s0b & ~top0) | (oneb & top0)) & ~stay, p11 = ((s1b & ~top1) | (oneb & top1)) & ~stay;
        const std::int64_t q00 = p00 | (oneb & stay), q11 = p11 | (oneb & stay);
        std::memcpy(out + 4 * t, &q00, 8);
        out[4 * t + 1] = pi0 * mt;
        out[4 * t + 2] = pi1 * mt;
        std::memcpy(out + 4 * t + 3, &q11, 8);
    }
}

// The forward pass's work per window in one sweep, chunk by chunk so that every intermediate
// stays in L1: x = decay_argument(r, d) of each gap, its decay factors (kept by the caller for
// the backward pass) and the move's matrix; the same operations, and bits, as the loops above
// one after another.
QFIT_TARGET static void QFIT_NAME(moves_loop)(double r, double pi0, double pi1, const double *__restrict gap,
                                              std::int64_t n, double *__restrict e, double *__restrict m,
                                              double *__restrict out) {
    constexpr std::int64_t kChunk = 512;
    double x[kChunk];
    for (std::int64_t c0 = 0; c0 < n; c0 += kChunk) {
        const std::int64_t len = kChunk < n - c0 ? kChunk : n - c0;
        for (std::int64_t i = 0; i < len; ++i)
            x[i] = decay_argument(r, gap[c0 + i]);
        QFIT_NAME(decay_loop)(x, e + c0, m + c0, len);
        QFIT_NAME(matrix_loop)(pi0, pi1, e + c0, m + c0, len, out + 4 * c0);
    }
}

// Per move, with x = r d, e = exp(-x), m = 1 - e, kappa = x e / m (d log m / d log r) and omega
// = kappa x / m, A = P00 = pi0 + pi1 e and B = P11 = pi1 + pi0 e, the derivatives of the log
// transition probabilities in (u, v) = (log a, log b):
//   log P01 = u + log m - log r: d_u = pi0 + pi1 kappa, d_v = -pi0 (1 - kappa);
//   log P10 = v + log m - log r: d_u = -pi1 (1 - kappa), d_v = pi1 + pi0 kappa;
//   their second derivatives alike: uu pi1 kappa - pi1^2 omega - pi0 pi1, uv pi0 pi1 (1 - omega),
//   vv pi0 kappa - pi0^2 omega - pi0 pi1;
//   log P00 = log(b + a e) - log r: d_u = -pi1 (pi0 m + pi1 x e) / A, d_v = pi0 pi1 h / A with
//   h = m - x e; second derivatives from A_uu / A - (A_u / A)^2 and so on, where A_u / A =
//   pi1 e (1 - pi1 x) / A, A_v / A = pi0 (1 - pi1 x e) / A, A_uu / A = pi1 e ((1 - pi1 x)^2 -
//   pi1 x) / A, A_uv / A = -pi0 pi1 x e (1 - pi1 x) / A, A_vv / A = pi0 ((1 - pi1 x e) + pi0 pi1
//   x^2 e) / A, minus log r's pi0 pi1 (uu, vv) and plus it (uv);
//   log P11 the same with a and b (u and v, pi0 and pi1) exchanged.
// Each first derivative is written without the cancellation of its two halves. Moves over a
// gap of 0 add nothing: their off-diagonal posteriors are 0 and their diagonal probabilities 1.
// The rates' sums over n moves in blocks: every move's five terms (a move over a gap of 0 with
// the safe m = 1, e = 0, x = 0 and the weight 0), then added into the lanes t % 4 in step order.
QFIT_TARGET static void QFIT_NAME(rate_loop)(double a, double b, const double *__restrict gap,
                                             const double *__restrict e, const double *__restrict m,
                                             const double *__restrict xi, std::int64_t moves,
                                             double (&acc)[kRateStats][4]) {
    const double r = a + b, pi0 = b / r, pi1 = a / r, p01 = pi0 * pi1;
    const double one = 1.0, cap = 800.0;
    std::int64_t oneb, capb;
    std::memcpy(&oneb, &one, 8);
    std::memcpy(&capb, &cap, 8);
    constexpr std::int64_t kChunk = 256;
    double v[kRateStats][kChunk];
    for (std::int64_t c0 = 0; c0 < moves; c0 += kChunk) {
        const std::int64_t len = kChunk < moves - c0 ? kChunk : moves - c0;
        for (std::int64_t i = 0; i < len; ++i) {
            const std::int64_t t = c0 + i;
            const double rx = r * gap[t];
            std::int64_t mb, eb, xb;
            std::memcpy(&mb, m + t, 8);
            std::memcpy(&eb, e + t, 8);
            std::memcpy(&xb, &rx, 8);
            const std::int64_t moved = -std::int64_t(mb != 0);
            xb = xb < capb ? xb : capb; // (decay_argument: at most 800)
            const std::int64_t mtb = (mb & moved) | (oneb & ~moved), wb = oneb & moved;
            eb &= moved;
            xb &= moved;
            double mt, et, x, w;
            std::memcpy(&mt, &mtb, 8);
            std::memcpy(&et, &eb, 8);
            std::memcpy(&x, &xb, 8);
            std::memcpy(&w, &wb, 8);
            const double x00 = w * xi[4 * t], x10 = w * xi[4 * t + 1], x01 = w * xi[4 * t + 2],
                         x11 = w * xi[4 * t + 3];
            const double im = 1.0 / mt;
            const double kappa = x * et * im, omega = kappa * x * im, xe = x * et, h = mt - xe;
            const double iA = 1.0 / (pi0 + pi1 * et), iB = 1.0 / (pi1 + pi0 * et);
            const double a_u = -pi1 * (pi0 * mt + pi1 * xe) * iA, a_v = p01 * h * iA;
            const double b_v = -pi0 * (pi1 * mt + pi0 * xe) * iB, b_u = p01 * h * iB;
            const double o01_u = pi0 + pi1 * kappa, o01_v = -pi0 * (1.0 - kappa);
            const double o10_u = -pi1 * (1.0 - kappa), o10_v = pi1 + pi0 * kappa;
            v[0][i] = ((x00 * a_u + x11 * b_u) + (x01 * o01_u + x10 * o10_u));
            v[1][i] = ((x00 * a_v + x11 * b_v) + (x01 * o01_v + x10 * o10_v));
            const double Au = pi1 * et * (1.0 - pi1 * x) * iA, Av = pi0 * (1.0 - pi1 * xe) * iA;
            const double Auu = pi1 * et * ((1.0 - pi1 * x) * (1.0 - pi1 * x) - pi1 * x) * iA;
            const double Auv = -p01 * xe * (1.0 - pi1 * x) * iA;
            const double Avv = pi0 * ((1.0 - pi1 * xe) + p01 * x * xe) * iA;
            const double Bv = pi0 * et * (1.0 - pi0 * x) * iB, Bu = pi1 * (1.0 - pi0 * xe) * iB;
            const double Bvv = pi0 * et * ((1.0 - pi0 * x) * (1.0 - pi0 * x) - pi0 * x) * iB;
            const double Buv = -p01 * xe * (1.0 - pi0 * x) * iB;
            const double Buu = pi1 * ((1.0 - pi0 * xe) + p01 * x * xe) * iB;
            const double off = x01 + x10, all = (x00 + x11) + off;
            v[2][i] = ((x00 * (Auu - Au * Au) + x11 * (Buu - Bu * Bu)) + off * (pi1 * kappa - pi1 * pi1 * omega)) -
                      all * p01;
            v[3][i] = ((x00 * (Auv - Au * Av) + x11 * (Buv - Bu * Bv)) - off * (p01 * omega)) + all * p01;
            v[4][i] = ((x00 * (Avv - Av * Av) + x11 * (Bvv - Bv * Bv)) + off * (pi0 * kappa - pi0 * pi0 * omega)) -
                      all * p01;
        }
        for (int q = 0; q < kRateStats; ++q)
            QFIT_NAME(add_lanes)(acc[q], v[q], c0, len);
    }
}

// With a table of the fit's distinct gaps (GapTable; rec: 4 doubles a distinct gap, P00, P11, e
// and m): the matrices of n moves from the table's entries by each move's slot, P10 = pi0 m and
// P01 = pi1 m formed again as matrix_loop forms them, and with slot_moves_loop their decay
// factors as well. The entries are asked for a few moves ahead: the table is read in no order,
// and the passes around it push it out of L1.
// (slot_entry: move t's entry, the one kSlotAhead moves on asked for, and t's matrix written out)
QFIT_TARGET static inline const double *QFIT_NAME(slot_entry)(double pi0, double pi1,
                                                              const std::uint32_t *__restrict slot,
                                                              const double *__restrict rec, std::int64_t t,
                                                              std::int64_t n, double *__restrict out) {
    constexpr std::int64_t kSlotAhead = 16;
    if (t + kSlotAhead < n)
        __builtin_prefetch(rec + 4 * std::size_t(slot[t + kSlotAhead]));
    const double *q = rec + 4 * std::size_t(slot[t]);
    out[4 * t] = q[0];
    out[4 * t + 1] = pi0 * q[3];
    out[4 * t + 2] = pi1 * q[3];
    out[4 * t + 3] = q[1];
    return q;
}

QFIT_TARGET static void QFIT_NAME(slot_matrix_loop)(double pi0, double pi1, const std::uint32_t *__restrict slot,
                                                    const double *__restrict rec, std::int64_t n,
                                                    double *__restrict out) {
    for (std::int64_t t = 0; t < n; ++t)
        QFIT_NAME(slot_entry)(pi0, pi1, slot, rec, t, n, out);
}

QFIT_TARGET static void QFIT_NAME(slot_moves_loop)(double pi0, double pi1, const std::uint32_t *__restrict slot,
                                                   const double *__restrict rec, std::int64_t n,
                                                   double *__restrict e, double *__restrict m,
                                                   double *__restrict out) {
    for (std::int64_t t = 0; t < n; ++t) {
        const double *q = QFIT_NAME(slot_entry)(pi0, pi1, slot, rec, t, n, out);
        e[t] = q[2];
        m[t] = q[3];
    }
}
