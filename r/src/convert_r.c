/* convert_r.c: the R package's .Call entry points for z-values from summary statistics, over
 * the engine's conversions (quorvel_z_from_effect, quorvel_z_from_p, quorvel_z_look_like_p).
 * R/convert.R hands them double vectors of one length; the engine checks the values, and its
 * error comes back as data, which R/convert.R raises as R/quorvel.R raises the others. */
#include "exact.h"

#include <stdint.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "quorvel_fit.h"

/* list(z = the z-values), or the engine's error as list(error_code, index (1-based), series,
 * message). */
static SEXP z_or_error(int status, const quorvel_error *err, SEXP z) {
    if (status != QUORVEL_OK) {
        const char *names[] = {"error_code", "index", "series", "message", ""};
        SEXP out = PROTECT(mkNamed(VECSXP, names));
        SET_VECTOR_ELT(out, 0, ScalarInteger(err->code));
        SET_VECTOR_ELT(out, 1, ScalarReal(err->index >= 0 ? (double)err->index + 1.0 : NA_REAL));
        SET_VECTOR_ELT(out, 2, ScalarInteger(NA_INTEGER));
        SET_VECTOR_ELT(out, 3, mkString(err->message));
        UNPROTECT(1);
        return out;
    }
    const char *names[] = {"z", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, z);
    UNPROTECT(1);
    return out;
}

/* which: 0 for an effect over its standard error, 1 for a p-value with the sign of an effect;
 * scale: QUORVEL_EFFECT_BETA or QUORVEL_EFFECT_RATIO. On all the cores (the bits do not depend
 * on it), as quorvel_fit by default. */
SEXP quorvel_r_z_convert(SEXP as, SEXP bs, SEXP whichs, SEXP scales) {
    const R_xlen_t n = XLENGTH(as);
    SEXP z = PROTECT(allocVector(REALSXP, n));
    quorvel_error err;
    memset(&err, 0, sizeof err);
    err.index = -1;
    err.series = -1;
    const int scale = asInteger(scales);
    const int status = asInteger(whichs) == 1
                           ? quorvel_z_from_p(REAL(as), REAL(bs), (int64_t)n, scale, 0, REAL(z), &err)
                           : quorvel_z_from_effect(REAL(as), REAL(bs), (int64_t)n, scale, 0, REAL(z), &err);
    SEXP out = z_or_error(status, &err, z);
    UNPROTECT(1);
    return out;
}

SEXP quorvel_r_z_look_like_p(SEXP zs) {
    return ScalarLogical(quorvel_z_look_like_p(REAL(zs), (int64_t)XLENGTH(zs)) != 0);
}
