// z-values from summary statistics: an effect over its standard error, or a two-sided p-value
// with the sign of an effect, and the test that a column of z-values looks like p-values. Every
// front end converts through these, so that the same columns give the same z-values everywhere.
#include "checks.h"
#include "model.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

using qfit::clear;
using qfit::fail;
using qfit::guard;
using qfit::shortest;

// --- the natural log ---------------------------------------------------------------------------
// The system's log is correctly rounded only most of the time, and glibc's and mingw's differ in
// the last bit for some arguments: z-values computed through them differed between Linux and
// Windows for 31 of 400,000 p-values and 3 of 3,000 odds ratios. The engine's own log (plain
// double operations in one fixed order, error below 1 ulp) gives the same bits everywhere;
// log_scaled(x, shift) is log(x * 2^shift) with the shift added to the exponent exactly, so
// log(p / 2) costs no rounding of p / 2, and subnormal x are exact.
using qfit::log_scaled;

// --- the normal quantile -----------------------------------------------------------------------
// Wichura's algorithm AS 241 (PPND16; Applied Statistics 37:477-484, 1988), rational functions
// of degree 7 with the published coefficients, in three regions of the lower tail q: near the
// middle (|q - 1/2| <= 0.425) in r = 0.180625 - (q - 1/2)^2; beyond, in r = sqrt(-log q) - 1.6
// up to r = 5 and r - 5 after that. Evaluated by Horner's rule in the paper's order.
constexpr double kA[8] = {3.3871328727963666080e+00, 1.3314166789178437745e+02, 1.9715909503065514427e+03,
                          1.3731693765509461125e+04, 4.5921953931549871457e+04, 6.7265770927008700853e+04,
                          3.3430575583588128105e+04, 2.5090809287301226727e+03};
constexpr double kB[8] = {1.0,
                          4.2313330701600911252e+01, 6.8718700749205790830e+02, 5.3941960214247511077e+03,
                          2.1213794301586595867e+04, 3.9307895800092710610e+04, 2.8729085735721942674e+04,
                          5.2264952788528545610e+03};
constexpr double kC[8] = {1.42343711074968357734e+00, 4.63033784615654529590e+00, 5.76949722146069140550e+00,
                          3.64784832476320460504e+00, 1.27045825245236838258e+00, 2.41780725177450611770e-01,
                          2.27238449892691845833e-02, 7.74545014278341407640e-04};
constexpr double kD[8] = {1.0,
                          2.05319162663775882187e+00, 1.67638483018380384940e+00, 6.89767334985100004550e-01,
                          1.48103976427480074590e-01, 1.51986665636164571966e-02, 5.47593808499534494600e-04,
                          1.05075007164441684324e-09};
constexpr double kE[8] = {6.65790464350110377720e+00, 5.46378491116411436990e+00, 1.78482653991729133580e+00,
                          2.96560571828504891230e-01, 2.65321895265761230930e-02, 1.24266094738807843860e-03,
                          2.71155556874348757815e-05, 2.01033439929228813265e-07};
constexpr double kF[8] = {1.0,
                          5.99832206555887937690e-01, 1.36929880922735805310e-01, 1.48753612908506148525e-02,
                          7.86869131145613259100e-04, 1.84631831751005468180e-05, 1.42151175831644588870e-07,
                          2.04426310338993978564e-15};

double horner(const double (&c)[8], double x) {
    double s = c[7];
    for (int k = 6; k >= 0; --k)
        s = s * x + c[k];
    return s;
}

// Phi^-1(1 - p/2) for p in (0, 1]: minus the lower quantile at q = p/2, which is formed without
// cancellation (1 - p/2 would be 1 for every p below 2^-53): q - 1/2 = p/2 - 1/2 near the middle,
// log q = log(p * 2^-1) beyond, exact for every p down to the smallest subnormal (5e-324 gives
// 38.4854...). Within 7 ulps of the exact quantile over the whole range (measured against 200-bit
// arithmetic: 6.3 at worst, near p = 1e-192); p = 1 gives +0.
double upper_quantile(double p) {
    const double q = 0.5 * p - 0.5;
    if (std::fabs(q) <= 0.425) {
        const double r = 0.180625 - q * q;
        return (-q) * horner(kA, r) / horner(kB, r) + 0.0;
    }
    const double r = std::sqrt(-log_scaled(p, -1));
    if (r <= 5.0) {
        const double t = r - 1.6;
        return horner(kC, t) / horner(kD, t);
    }
    const double t = r - 5.0;
    return horner(kE, t) / horner(kF, t);
}

bool effect_ok(double v, int scale) { return std::isfinite(v) && (scale == QUORVEL_EFFECT_BETA || v > 0); }

// The effect's name in messages: the name front ends give the argument (beta and se, p and
// sign), or the ratio's.
const char *effect_name(int scale, bool of_p) {
    return scale == QUORVEL_EFFECT_RATIO ? "odds ratio" : of_p ? "sign" : "beta";
}

std::string element(const char *what, std::int64_t i) { return std::string(what) + " " + std::to_string(i); }

int check_common(const void *a, const void *b, const double *z, std::int64_t n, int scale, int threads,
                 quorvel_error *err) {
    if (n < 0)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "n must be >= 0, got " + std::to_string(n));
    if (scale != QUORVEL_EFFECT_BETA && scale != QUORVEL_EFFECT_RATIO)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "scale must be QUORVEL_EFFECT_BETA or QUORVEL_EFFECT_RATIO, got " + std::to_string(scale));
    const int rc = qfit::check_option(QUORVEL_OPTION_THREADS, double(threads), err);
    if (rc != QUORVEL_OK)
        return rc;
    if (n > 0 && (!a || !b || !z))
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the input and output arrays must be given");
    return QUORVEL_OK;
}

// f(i) for every i in [0, n), in blocks side by side on up to `threads` threads (0: the CPUs this
// process may use). Each element is its own computation: the bits do not depend on the split.
template <class F> void each(std::int64_t n, int threads, F &&f) {
    constexpr std::int64_t kGrain = std::int64_t(1) << 15;
    const std::int64_t most = threads > 0 ? threads : qcommon::available_cpus();
    const int workers = int(std::max<std::int64_t>(1, std::min(most, (n + kGrain - 1) / kGrain)));
    const auto block = [&](int w) {
        const std::int64_t b = n * w / workers, e = n * (w + 1) / workers;
        for (std::int64_t i = b; i < e; ++i)
            f(i);
    };
    if (workers == 1)
        block(0);
    else
        qcommon::run_workers(workers, block);
}

// An effect that is not finite (or a ratio that is not positive), as both conversions refuse it.
int bad_effect(double v, std::int64_t i, int scale, bool of_p, quorvel_error *err) {
    const std::string what = element(effect_name(scale, of_p), i);
    if (scale == QUORVEL_EFFECT_RATIO && std::isfinite(v))
        return fail(err, QUORVEL_E_INPUT, i, -1,
                    what + " is " + shortest(v) + ": a ratio must be positive (its log is the effect)");
    return fail(err, QUORVEL_E_INPUT, i, -1, what + " is " + shortest(v) + ": an effect must be a finite number");
}

// The effect on the additive scale: beta itself, or the log of a ratio.
double additive(double v, int scale) { return scale == QUORVEL_EFFECT_RATIO ? log_scaled(v, 0) : v; }

// -1, 0 or +1: the side of 0 (of 1 for a ratio) the effect lies on.
int side(double v, int scale) {
    const double origin = scale == QUORVEL_EFFECT_RATIO ? 1.0 : 0.0;
    return v > origin ? 1 : v < origin ? -1 : 0;
}

} // namespace

extern "C" {

QUORVEL_FIT_API int quorvel_z_from_effect(const double *effect, const double *se, int64_t n, int scale, int threads,
                                          double *z, quorvel_error *err) {
    clear(err);
    return guard(err, [&]() -> int {
        const int rc = check_common(effect, se, z, n, scale, threads, err);
        if (rc != QUORVEL_OK)
            return rc;
        // Every element is checked before anything is written: z may be one of the inputs.
        for (std::int64_t i = 0; i < n; ++i) {
            const double b = effect[i], s = se[i];
            if (!effect_ok(b, scale))
                return bad_effect(b, i, scale, false, err);
            if (!(s > 0 && std::isfinite(s)))
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            element("se", i) + " is " + shortest(s) + ": a standard error must be positive and finite");
            const double q = additive(b, scale) / s;
            if (!(std::fabs(q) <= QUORVEL_MAX_ABS_Z))
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            element("z-value", i) + " = " + (scale == QUORVEL_EFFECT_RATIO ? "log(odds ratio)" : "beta") +
                                " / se is " + shortest(q) + ", beyond the bound 1e100 on |z|");
        }
        // + 0.0: a zero z is +0 whatever the effect's sign.
        each(n, threads, [&](std::int64_t i) { z[i] = additive(effect[i], scale) / se[i] + 0.0; });
        return QUORVEL_OK;
    });
}

QUORVEL_FIT_API int quorvel_z_from_p(const double *p, const double *effect, int64_t n, int scale, int threads,
                                     double *z, quorvel_error *err) {
    clear(err);
    return guard(err, [&]() -> int {
        const int rc = check_common(p, effect, z, n, scale, threads, err);
        if (rc != QUORVEL_OK)
            return rc;
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = p[i], e = effect[i];
            if (std::isnan(v))
                return fail(err, QUORVEL_E_INPUT, i, -1, element("p-value", i) + " is NaN");
            if (v == 0)
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            element("p-value", i) +
                                " is 0: p-values lie in (0, 1], and one that underflowed to 0 has lost its z-value "
                                "(convert the effect and its standard error instead)");
            if (!(v > 0 && v <= 1))
                return fail(err, QUORVEL_E_INPUT, i, -1, element("p-value", i) + " is " + shortest(v) + ": p-values lie in (0, 1]");
            if (!effect_ok(e, scale))
                return bad_effect(e, i, scale, true, err);
            if (side(e, scale) == 0 && v < 1)
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            element(effect_name(scale, true), i) + " is " + shortest(e) + " while the p-value is " +
                                shortest(v) +
                                " < 1: the sign of the z-value is unknown (give the effect with more digits, or "
                                "convert the effect and its standard error)");
        }
        each(n, threads, [&](std::int64_t i) {
            const double x = upper_quantile(p[i]);
            z[i] = x == 0 ? 0.0 : side(effect[i], scale) < 0 ? -x : x; // +0 at p = 1, whatever the sign
        });
        return QUORVEL_OK;
    });
}

QUORVEL_FIT_API int quorvel_z_look_like_p(const double *z, int64_t n) {
    if (!z || n < 1)
        return 0;
    for (std::int64_t i = 0; i < n; ++i)
        if (!(z[i] >= 0 && z[i] <= 1)) // NaN is not in [0, 1]
            return 0;
    return 1;
}

} // extern "C"
