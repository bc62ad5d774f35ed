/* quorvel.h: the four inner loops of inference in a two-state hidden Markov chain with
 * per-step transition probabilities (forward, backward, local fdr, posteriors). C and C++. */
#ifndef QUORVEL_H
#define QUORVEL_H

/*
 * Conventions
 * -----------
 * Every argument is passed by address, the series length included, and no routine returns a
 * value, checks its inputs or reports an error: zero denominators and non-finite inputs simply
 * propagate through IEEE 754 double arithmetic. Each product, sum and quotient is rounded on its
 * own in a fixed order, so results are reproducible bit for bit on every build and CPU (the sign
 * and payload of a NaN are not: IEEE 754 leaves them open). The routines keep no state, allocate
 * nothing, never touch the floating-point environment and may run on any number of threads at
 * once, as long as no array written by one running call is read or written by another.
 *
 * The caller owns every array and allocates at least the sizes below; nothing beyond them is
 * ever read or written, and no element a routine does not list as written is changed.
 *
 * Layouts (n steps, t = 0 .. n-1, states s = 0 (null) and 1 (signal))
 * -------------------------------------------------------------------
 *  n      series length, a signed 32-bit int. Every routine handles every n up to 2^31 - 1.
 *         Too short a series (n < 2; n < 1 for calLfdr) makes a call return at once without
 *         touching any array, so every array pointer may then be NULL.
 *
 *  state-column array (alpha, beta, gamma): 2*n doubles, an n x 2 table stored column by
 *         column. Step t of state s is element [t + s*n]:
 *             [ a(0,0) a(1,0) ... a(n-1,0) | a(0,1) a(1,1) ... a(n-1,1) ]
 *
 *  transition array (trans): 4*(n-1) doubles, one block of four per move t -> t+1
 *         (t = 0 .. n-2). The probability of state j at step t moving to state k at step t+1
 *         is element [4*t + j + 2*k]; inside a block the order is 0->0, 1->0, 0->1, 1->1,
 *         i.e. the 2x2 matrix (from = row, to = column) stored column by column.
 *
 *  pairwise posterior array (xi): 4*(n-1) doubles in the transition layout; element
 *         [4*t + j + 2*k] is P(state j at t, state k at t+1 | whole series).
 *
 *  densities (f0, f1): n doubles each, the likelihood of step t's observation under state 0
 *         and under state 1. Element 0 is read by no routine.
 *
 *  scale: n doubles. scale[t], t >= 1, is the reciprocal of forward row t's sum before
 *         normalisation (written by calAlpha). scale[0] is the host's: calAlpha never writes
 *         it and calBeta reads it. scale[n-1] is an input of no routine.
 *
 *  lfdr:  n doubles, the local false discovery rate P(state 0 at t | whole series).
 *
 * A full pass
 * -----------
 *  1. The host fills f0, f1, trans, row 0 of alpha and scale[0] (usually
 *     scale[0] = 1 / (pi0*f0[0] + pi1*f1[0]) and alpha row 0 = (pi0*f0[0]*scale[0],
 *     pi1*f1[0]*scale[0]) for initial probabilities pi).
 *  2. calAlpha fills rows 1 .. n-1 of alpha and scale[1 .. n-1].
 *  3. The host fills row n-1 of beta (usually (1, 1)).
 *  4. calBeta fills rows n-2 .. 0 of beta, scaling row t by scale[t].
 *  5. calLfdr and calGamma, in either order, turn alpha and beta into lfdr (every step), gamma
 *     (rows 0 .. n-2) and xi (every move).
 *  The log-likelihood of the series is -sum(log(scale[t])), t = 0 .. n-1.
 */

#if defined(__cplusplus)
extern "C" {
#endif

#if defined(_WIN32)
#define QUORVEL_API
#elif defined(__GNUC__)
#define QUORVEL_API __attribute__((visibility("default")))
#else
#define QUORVEL_API
#endif

/* Scaled forward recursion, t = 1 .. n-1:
 *   u0 = (T(t-1,0,0)*a(t-1,0) + a(t-1,1)*T(t-1,1,0)) * f0[t]
 *   u1 = (a(t-1,0)*T(t-1,0,1) + a(t-1,1)*T(t-1,1,1)) * f1[t]
 *   scale[t] = m = 1 / (u1 + u0);  a(t,0) = m*u0;  a(t,1) = u1*m
 * Reads:  alpha row 0, all of trans, f0[1..n-1], f1[1..n-1].
 * Writes: alpha rows 1 .. n-1, scale[1 .. n-1]. Row 0 and scale[0] are left as they are. */
QUORVEL_API void calAlpha(double *alpha, double *scale, const double *trans, const double *f0,
                          const double *f1, const int *n);

/* Scaled backward recursion, t = n-2 .. 0:
 *   b(t,0) = (T(t,0,0)*f0[t+1]*b(t+1,0) + T(t,0,1)*f1[t+1]*b(t+1,1)) * scale[t]
 *   b(t,1) = (T(t,1,0)*f0[t+1]*b(t+1,0) + T(t,1,1)*f1[t+1]*b(t+1,1)) * scale[t]
 * (three-factor products left to right).
 * Reads:  beta row n-1, scale[0 .. n-2], all of trans, f0[1..n-1], f1[1..n-1].
 * Writes: beta rows 0 .. n-2. Row n-1 is left as it is; entry values of rows 0 .. n-2 are
 * never read. */
QUORVEL_API void calBeta(double *beta, const double *scale, const double *trans, const double *f0,
                         const double *f1, const int *n);

/* Local false discovery rate, t = 0 .. n-1:
 *   x = a(t,0)*b(t,0);  y = a(t,1)*b(t,1);  lfdr[t] = x / (y + x)
 * Reads:  every element of alpha and beta, once.
 * Writes: lfdr[0 .. n-1]; entry values are never read.
 * lfdr may be the very storage of one column of alpha or of beta (for instance lfdr = alpha,
 * overwriting state 0's column): the results are those of separate storage. No other overlap
 * is supported. */
QUORVEL_API void calLfdr(const double *alpha, const double *beta, double *lfdr, const int *n);

/* Posterior state and pair probabilities, for each move t = 0 .. n-2:
 *   e0 = 1*f0[t+1] + 0*f1[t+1];  e1 = 0*f0[t+1] + 1*f1[t+1]
 *   w(j,k) = a(t,j)*T(t,j,k)*e_k*b(t+1,k)     (left to right)
 *   S = 0 + w(0,0) + w(0,1) + w(1,0) + w(1,1) (in that order)
 *   xi[4t+j+2k] = w(j,k) / S;  gamma(t,j) = (0 + xi[4t+j]) + xi[4t+j+2]
 * An infinite or NaN density of either state at t+1 makes the whole move NaN.
 * Reads:  alpha rows 0 .. n-2, beta rows 1 .. n-1, all of trans, f0[1..n-1], f1[1..n-1].
 * Writes: gamma rows 0 .. n-2 and all of xi. Row n-1 of gamma is left as it is (the state-0
 * posterior of the last step is lfdr[n-1]). */
QUORVEL_API void calGamma(const double *alpha, const double *beta, const double *trans,
                          const double *f0, const double *f1, double *gamma, double *xi,
                          const int *n);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVEL_H */
