// The full pass of the four routines with the host's part in the one order every front end
// shares, its outputs optional, the log-likelihood summed beside the backward pass on long
// series, and the checked variant that tests the results and names the value at fault.
#include "checks.h"
#include "model.h"
#include "threads.h"

#include "quorvel.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace qfit {
using qcommon::available_cpus;
using qcommon::run_workers;

namespace {

// 1 in bit 63 when some x[i] is NaN or infinite (all exponent bits set): the exponent field
// plus 2^52 carries into the sign bit only then. Integer ands, adds and ors: the loop vectorises
// on every x86-64 CPU.
std::uint64_t nonfinite_bits(const double *x, std::size_t n) {
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, x + i, 8);
        bad |= (b & 0x7ff0000000000000ull) + (std::uint64_t(1) << 52);
    }
    return bad;
}

// From this length on the log-likelihood is summed on a second thread while the calling one
// runs the backward pass and the posteriors: its logarithms cost about a fifth of the whole
// pass, and starting a thread a few tens of microseconds.
constexpr std::size_t kSumBesideMin = std::size_t(1) << 16;

} // namespace

int pass(const double *f0, const double *f1, const double *trans, const double init[2], std::int64_t n,
         double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi, double *loglik,
         bool check, quorvel_error *err) {
    if (n < 1 || n > INT32_MAX)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "n must lie in 1 .. 2^31 - 1, got " + std::to_string(n));
    if (!f0 || !f1 || !init || (n > 1 && !trans))
        return fail(err, QUORVEL_E_INPUT, -1, -1, "f0, f1, init and trans must be given");
    const std::size_t N = std::size_t(n);
    std::vector<double> a, b, sc, lf, g, x;
    if (!alpha) {
        a.resize(2 * N);
        alpha = a.data();
    }
    if (!beta) {
        b.resize(2 * N);
        beta = b.data();
    }
    if (!scale) {
        sc.resize(N);
        scale = sc.data();
    }
    if (!lfdr) {
        lf.resize(N);
        lfdr = lf.data();
    }
    if (!gamma) {
        g.resize(2 * N);
        gamma = g.data();
    }
    if (!xi) {
        x.resize(4 * (N - 1) + 1);
        xi = x.data();
    }
    const int m = int(n);
    const double u0 = init[0] * f0[0], u1 = init[1] * f1[0];
    scale[0] = 1.0 / (u0 + u1);
    alpha[0] = u0 * scale[0];
    alpha[N] = u1 * scale[0];
    calAlpha(alpha, scale, trans, f0, f1, &m);
    beta[N - 1] = 1.0;
    beta[2 * N - 1] = 1.0;
    double s = 0;
    auto sum_logs = [&] {
        for (std::size_t t = 0; t < N; ++t)
            s += qfit::log_any(scale[t]);
    };
    auto posteriors = [&] {
        calBeta(beta, scale, trans, f0, f1, &m);
        calLfdr(alpha, beta, lfdr, &m);
        calGamma(alpha, beta, trans, f0, f1, gamma, xi, &m);
    };
    // The sum reads only scale, which the posteriors read too and nothing writes any more.
    if ((loglik || check) && N >= kSumBesideMin && available_cpus() > 1) {
        run_workers(2, [&](int w) { w == 0 ? posteriors() : sum_logs(); });
    } else {
        posteriors();
        if (loglik || check)
            sum_logs();
    }
    gamma[N - 1] = lfdr[N - 1];
    gamma[2 * N - 1] = 1.0 - lfdr[N - 1];
    const double ll = -s;
    if (loglik)
        *loglik = ll;
    // With finite, non-negative inputs nothing can go negative, so only NaN and infinities can
    // go wrong, and a few checks cover every array: a finite log-likelihood means every scale
    // factor is finite and positive, hence every alpha finite; a non-finite backward value in
    // rows 1 .. n-1 turns its move's weights, and so that row of gamma, non-finite, and any
    // non-finite xi does the same to its gamma value; beta's row 0 reaches only lfdr[0], which
    // an infinite state-1 value can leave at 0, so that row is checked itself. Only then are
    // the arrays searched, to name the value at fault.
    if (check && (!std::isfinite(ll) || ((nonfinite_bits(lfdr, N) | nonfinite_bits(gamma, N - 1) |
                                          nonfinite_bits(gamma + N, N - 1) | nonfinite_bits(beta, 1) |
                                          nonfinite_bits(beta + N, 1)) >> 63)))
        return diagnose_pass(f0, f1, n, alpha, beta, scale, lfdr, gamma, xi, ll, err);
    return int(QUORVEL_OK);
}

} // namespace qfit
