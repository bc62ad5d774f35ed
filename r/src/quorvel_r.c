/* quorvel_r.c: the R package's .Call entry points over the four routines. The R functions in
 * R/quorvel.R check every argument first; these take plain double vectors of the right sizes. */
#include "exact.h"

#include <math.h>
#include <stdint.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "quorvel.h"

/* One complete pass. trans holds 4 (one matrix for every move) or 4*(n-1) values in the
 * library's layout. The host's part in the order every front end shares:
 * scale[0] = 1 / (init[0]*f0[0] + init[1]*f1[0]), alpha row 0 = (u0*scale[0], u1*scale[0]). */
static SEXP quorvel_r_pass(SEXP f0s, SEXP f1s, SEXP transs, SEXP inits) {
    const R_xlen_t n = XLENGTH(f0s);
    const double *f0 = REAL(f0s), *f1 = REAL(f1s), *init = REAL(inits);
    const int ni = (int)n;
    const R_xlen_t moves = n - 1;
    const double *trans = REAL(transs);
    if (XLENGTH(transs) == 4 && moves != 1) {
        double *full = (double *)R_alloc(moves > 0 ? 4 * moves : 1, sizeof(double));
        for (R_xlen_t t = 0; t < moves; ++t)
            for (int k = 0; k < 4; ++k)
                full[4 * t + k] = trans[k];
        trans = full;
    }
    SEXP alpha = PROTECT(allocMatrix(REALSXP, ni, 2));
    SEXP beta = PROTECT(allocMatrix(REALSXP, ni, 2));
    SEXP scale = PROTECT(allocVector(REALSXP, n));
    SEXP lfdr = PROTECT(allocVector(REALSXP, n));
    SEXP gamma = PROTECT(allocVector(REALSXP, 2 * n));
    SEXP xi = PROTECT(allocVector(REALSXP, 4 * moves));
    double *a = REAL(alpha), *b = REAL(beta), *s = REAL(scale);
    const double u0 = init[0] * f0[0];
    const double u1 = init[1] * f1[0];
    const double s0 = 1.0 / (u0 + u1);
    a[0] = u0 * s0;
    a[n] = u1 * s0;
    s[0] = s0;
    calAlpha(a, s, trans, f0, f1, &ni);
    b[n - 1] = 1.0;
    b[2 * n - 1] = 1.0;
    calBeta(b, s, trans, f0, f1, &ni);
    calLfdr(a, b, REAL(lfdr), &ni);
    calGamma(a, b, trans, f0, f1, REAL(gamma), REAL(xi), &ni);
    double sum = 0.0;
    for (R_xlen_t t = 0; t < n; ++t)
        sum += log(s[t]);
    SEXP out = PROTECT(allocVector(VECSXP, 7));
    SET_VECTOR_ELT(out, 0, alpha);
    SET_VECTOR_ELT(out, 1, beta);
    SET_VECTOR_ELT(out, 2, scale);
    SET_VECTOR_ELT(out, 3, lfdr);
    SET_VECTOR_ELT(out, 4, gamma);
    SET_VECTOR_ELT(out, 5, xi);
    SET_VECTOR_ELT(out, 6, ScalarReal(-sum));
    UNPROTECT(7);
    return out;
}

static const R_CallMethodDef call_methods[] = {
    {"pass", (DL_FUNC)&quorvel_r_pass, 4},
    {NULL, NULL, 0}};

void R_init_quorvel(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
