/* quorvel_r.c: the R package's .Call entry points over the fit engine (engine/include/quorvel_fit.h).
 * The R functions in R/quorvel.R convert every argument first; these take vectors of the right
 * types and sizes, have the engine check their values, and hand engine errors back as data, which
 * R/quorvel.R raises as R conditions. */
#include "exact.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "quorvel_fit.h"

/* An engine error as an R list (code, index, series, message); R/quorvel.R turns it into a
 * condition of class quorvel_error. No R error is raised from here while engine memory is held. */
static SEXP engine_error(const quorvel_error *err) {
    const char *names[] = {"error_code", "index", "series", "message", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, ScalarInteger(err->code));
    SET_VECTOR_ELT(out, 1, ScalarReal(err->index >= 0 ? (double)err->index + 1.0 : NA_REAL));
    SET_VECTOR_ELT(out, 2, ScalarInteger(err->series >= 0 ? err->series + 1 : NA_INTEGER));
    SET_VECTOR_ELT(out, 3, mkString(err->message));
    UNPROTECT(1);
    return out;
}

static void clear_error(quorvel_error *err) {
    memset(err, 0, sizeof *err);
    err->index = -1;
    err->series = -1;
}

/* One complete pass through the engine: its check of the inputs (quorvel_pass_check), then
 * quorvel_pass_checked, whose diagnosis of a result that is not finite is the error. trans holds
 * 4 values (one matrix for every move) or 4*(n-1) in the library's layout; init 2 values. */
static SEXP quorvel_r_pass(SEXP f0s, SEXP f1s, SEXP transs, SEXP inits) {
    const R_xlen_t n = XLENGTH(f0s);
    const R_xlen_t moves = n > 0 ? n - 1 : 0;
    const double *trans = REAL(transs);
    const int64_t matrices = XLENGTH(transs) / 4;
    quorvel_error err;
    clear_error(&err);
    if (quorvel_pass_check(REAL(f0s), REAL(f1s), trans, matrices, REAL(inits), (int64_t)n, &err) != QUORVEL_OK)
        return engine_error(&err);
    if (matrices == 1 && moves != 1) {
        double *full = (double *)R_alloc(moves > 0 ? 4 * moves : 1, sizeof(double));
        for (R_xlen_t t = 0; t < moves; ++t)
            memcpy(full + 4 * t, trans, 4 * sizeof(double));
        trans = full;
    }
    const char *names[] = {"alpha", "beta", "scale", "lfdr", "gamma", "xi", "loglik", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP alpha = allocMatrix(REALSXP, (int)n, 2);
    SET_VECTOR_ELT(out, 0, alpha);
    SEXP beta = allocMatrix(REALSXP, (int)n, 2);
    SET_VECTOR_ELT(out, 1, beta);
    SEXP scale = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 2, scale);
    SEXP lfdr = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 3, lfdr);
    /* gamma of steps 1 .. n-1 (the last step's is its lfdr), as an (n-1) x 2 matrix */
    SEXP gamma = allocMatrix(REALSXP, (int)moves, 2);
    SET_VECTOR_ELT(out, 4, gamma);
    double *gfull = (double *)R_alloc(2 * n, sizeof(double));
    /* xi as a 2 x 2 x (n-1) array: the library's layout is R's column-major order */
    SEXP xi = allocVector(REALSXP, 4 * moves);
    SET_VECTOR_ELT(out, 5, xi);
    SEXP dim = PROTECT(allocVector(INTSXP, 3));
    INTEGER(dim)[0] = 2;
    INTEGER(dim)[1] = 2;
    INTEGER(dim)[2] = (int)moves;
    setAttrib(xi, R_DimSymbol, dim);
    UNPROTECT(1);
    double loglik = 0.0;
    if (quorvel_pass_checked(REAL(f0s), REAL(f1s), trans, REAL(inits), (int64_t)n, REAL(alpha), REAL(beta),
                             REAL(scale), REAL(lfdr), gfull, moves > 0 ? REAL(xi) : NULL, &loglik,
                             &err) != QUORVEL_OK) {
        UNPROTECT(1);
        return engine_error(&err);
    }
    if (moves > 0) {
        memcpy(REAL(gamma), gfull, moves * sizeof(double));
        memcpy(REAL(gamma) + moves, gfull + n, moves * sizeof(double));
    }
    SET_VECTOR_ELT(out, 6, ScalarReal(loglik));
    UNPROTECT(1);
    return out;
}

/* One option's value through the engine's check of its range (quorvel_option_check): NULL when
 * it passes, else the engine's error. option is QUORVEL_OPTION_*. */
static SEXP quorvel_r_option_check(SEXP options, SEXP values) {
    quorvel_error err;
    clear_error(&err);
    if (quorvel_option_check(asInteger(options), asReal(values), &err) != QUORVEL_OK)
        return engine_error(&err);
    return R_NilValue;
}

/* The ranges of the options, in the engine's order (quorvel_option_bounds): name, whole, min,
 * max, min_open, max_open, default, range. */
static SEXP quorvel_r_option_bounds(void) {
    const char *names[] = {"name", "whole", "min", "max", "min_open", "max_open", "default", "range", ""};
    int count = 0;
    quorvel_option_range r;
    while (quorvel_option_bounds(count, &r) == QUORVEL_OK)
        ++count;
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP name = allocVector(STRSXP, count);
    SET_VECTOR_ELT(out, 0, name);
    SEXP whole = allocVector(LGLSXP, count);
    SET_VECTOR_ELT(out, 1, whole);
    SEXP lo = allocVector(REALSXP, count);
    SET_VECTOR_ELT(out, 2, lo);
    SEXP hi = allocVector(REALSXP, count);
    SET_VECTOR_ELT(out, 3, hi);
    SEXP lo_open = allocVector(LGLSXP, count);
    SET_VECTOR_ELT(out, 4, lo_open);
    SEXP hi_open = allocVector(LGLSXP, count);
    SET_VECTOR_ELT(out, 5, hi_open);
    SEXP def = allocVector(REALSXP, count);
    SET_VECTOR_ELT(out, 6, def);
    SEXP range = allocVector(STRSXP, count);
    SET_VECTOR_ELT(out, 7, range);
    for (int i = 0; i < count; ++i) {
        quorvel_option_bounds(i, &r);
        SET_STRING_ELT(name, i, mkChar(r.name));
        LOGICAL(whole)[i] = r.whole != 0;
        REAL(lo)[i] = r.min;
        REAL(hi)[i] = r.max;
        LOGICAL(lo_open)[i] = r.min_open != 0;
        LOGICAL(hi_open)[i] = r.max_open != 0;
        REAL(def)[i] = r.default_value;
        SET_STRING_ELT(range, i, mkChar(r.range));
    }
    UNPROTECT(1);
    return out;
}

/* q-values and decisions of the LIS procedure at level q, through the engine's quorvel_decide. */
static SEXP quorvel_r_decide(SEXP lfdrs, SEXP qs) {
    const R_xlen_t n = XLENGTH(lfdrs);
    const char *names[] = {"qvalue", "reject", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP qvalue = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, qvalue);
    SEXP reject = allocVector(LGLSXP, n);
    SET_VECTOR_ELT(out, 1, reject);
    uint8_t *r = (uint8_t *)R_alloc(n > 0 ? n : 1, 1);
    quorvel_error err;
    clear_error(&err);
    if (quorvel_decide(REAL(lfdrs), (int64_t)n, asReal(qs), REAL(qvalue), r, &err) != QUORVEL_OK) {
        UNPROTECT(1);
        return engine_error(&err);
    }
    int *lg = LOGICAL(reject);
    for (R_xlen_t i = 0; i < n; ++i)
        lg[i] = r[i] != 0;
    UNPROTECT(1);
    return out;
}

/* The engine's result is held by an external pointer whose finalizer frees it, so that an R
 * allocation failing (which unwinds through this frame) cannot leak it. */
static void result_finalizer(SEXP holder) {
    quorvel_result *r = (quorvel_result *)R_ExternalPtrAddr(holder);
    if (r != NULL) {
        quorvel_result_free(r);
        R_ClearExternalPtr(holder);
    }
}

/* The engine's cancel callback, called on R's thread (the one that called .Call) while a fit
 * runs: 1 when the user interrupted (Ctrl-C, a front end's stop button, SIGINT). R checks for
 * an interrupt by jumping out of R_CheckUserInterrupt; R_ToplevelExec catches that jump so that
 * it never crosses the engine's frames. The interrupt is then signalled again from R once the
 * engine has stopped and freed what it held. */
static void check_interrupt(void *unused) {
    (void)unused;
    R_CheckUserInterrupt();
}

static int interrupted(void *unused) {
    (void)unused;
    return R_ToplevelExec(check_interrupt, NULL) ? 0 : 1;
}

/* Columns of the per-series parameter matrix. */
enum {
    P_INIT0, P_INIT1, P_T00, P_T01, P_T10, P_T11, P_NULL_MEAN, P_NULL_SD, P_LOGLIK, P_BIC, P_STEPS,
    P_WEIGHT, P_MEAN = P_WEIGHT + QUORVEL_MAX_COMPONENTS, P_SD = P_MEAN + QUORVEL_MAX_COMPONENTS,
    P_NULL_DF = P_SD + QUORVEL_MAX_COMPONENTS, P_NULL_RHO, P_NO_SIGNAL_BIC, P_CHECK_MEAN, P_CHECK_SD,
    P_CHECK_DF, P_CHECK_RHO, P_CHECK_BIC, P_E_STEPS, P_COLUMNS
};
enum { I_COMPONENTS, I_ITERATIONS, I_CONVERGED, I_NOTES, I_COLUMNS };

/* The whole fit. series: integer codes 0 .. S-1 or NULL; position: double or NULL;
 * ints = (null model, components, model, max_iter, threads, accelerate); dbls = (q, tol). */
static SEXP quorvel_r_fit(SEXP zs, SEXP series, SEXP position, SEXP ints, SEXP dbls) {
    const R_xlen_t n = XLENGTH(zs);
    quorvel_options opt;
    quorvel_options_init(&opt);
    const int *iv = INTEGER(ints);
    opt.null_model = iv[0];
    opt.components = iv[1];
    opt.model = iv[2];
    opt.max_iter = iv[3];
    opt.threads = iv[4];
    opt.accelerate = iv[5];
    opt.q = REAL(dbls)[0];
    opt.tol = REAL(dbls)[1];
    opt.cancel = interrupted;

    SEXP holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, result_finalizer, TRUE);
    quorvel_result *res = NULL;
    quorvel_error err;
    clear_error(&err);
    const int status = quorvel_fit(REAL(zs), (int64_t)n, isNull(series) ? NULL : INTEGER(series),
                                   isNull(position) ? NULL : REAL(position), &opt, &res, &err);
    if (status != QUORVEL_OK) {
        UNPROTECT(1);
        return engine_error(&err);
    }
    R_SetExternalPtrAddr(holder, res);

    const char *names[] = {"lfdr", "qvalue", "reject", "loglik", "rejected", "params", "info", "notes", "warned", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP lfdr = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 0, lfdr);
    SEXP qvalue = allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, qvalue);
    SEXP reject = allocVector(LGLSXP, n);
    SET_VECTOR_ELT(out, 2, reject);
    if (n > 0) {
        memcpy(REAL(lfdr), quorvel_result_lfdr(res), n * sizeof(double));
        memcpy(REAL(qvalue), quorvel_result_qvalue(res), n * sizeof(double));
    }
    const uint8_t *rj = quorvel_result_reject(res);
    int *lg = LOGICAL(reject);
    for (R_xlen_t i = 0; i < n; ++i)
        lg[i] = rj[i] != 0;
    SET_VECTOR_ELT(out, 3, ScalarReal(quorvel_result_loglik(res)));
    SET_VECTOR_ELT(out, 4, ScalarReal((double)quorvel_result_rejected(res)));

    const int32_t S = quorvel_result_series_count(res);
    SEXP par = allocMatrix(REALSXP, S, P_COLUMNS);
    SET_VECTOR_ELT(out, 5, par);
    SEXP info = allocMatrix(INTSXP, S, I_COLUMNS);
    SET_VECTOR_ELT(out, 6, info);
    /* every series' notes and its warned notes (QUORVEL_NOTES_WARNED), with their figures, "; "
     * between them */
    SEXP notes = allocVector(STRSXP, S);
    SET_VECTOR_ELT(out, 7, notes);
    SEXP warned = allocVector(STRSXP, S);
    SET_VECTOR_ELT(out, 8, warned);
    const unsigned warn_mask = quorvel_notes_warned();
    double *p = REAL(par);
    int *in = INTEGER(info);
    for (int32_t s = 0; s < S; ++s) {
        quorvel_series_fit f;
        memset(&f, 0, sizeof f);
        quorvel_result_series(res, s, &f);
        const quorvel_params *q = &f.params;
#define PAR(col) p[(R_xlen_t)(col) * S + s]
        PAR(P_INIT0) = q->init[0];
        PAR(P_INIT1) = q->init[1];
        PAR(P_T00) = q->trans[0][0];
        PAR(P_T01) = q->trans[0][1];
        PAR(P_T10) = q->trans[1][0];
        PAR(P_T11) = q->trans[1][1];
        PAR(P_NULL_MEAN) = q->null_mean;
        PAR(P_NULL_SD) = q->null_sd;
        PAR(P_NULL_DF) = q->null_df;
        PAR(P_NULL_RHO) = q->null_rho;
        PAR(P_NO_SIGNAL_BIC) = f.no_signal_bic;
        PAR(P_CHECK_MEAN) = opt.null_model == QUORVEL_NULL_THEORETICAL ? f.null_check[0] : NA_REAL;
        PAR(P_CHECK_SD) = opt.null_model == QUORVEL_NULL_THEORETICAL ? f.null_check[1] : NA_REAL;
        PAR(P_CHECK_DF) = opt.null_model == QUORVEL_NULL_THEORETICAL ? f.null_check[2] : NA_REAL;
        PAR(P_CHECK_RHO) = opt.null_model == QUORVEL_NULL_THEORETICAL ? f.null_check[3] : NA_REAL;
        PAR(P_CHECK_BIC) = opt.null_model == QUORVEL_NULL_THEORETICAL ? f.null_check_bic : NA_REAL;
        PAR(P_LOGLIK) = f.loglik;
        PAR(P_BIC) = f.bic;
        PAR(P_STEPS) = (double)f.steps;
        PAR(P_E_STEPS) = (double)f.e_steps;
        for (int l = 0; l < QUORVEL_MAX_COMPONENTS; ++l) {
            const int used = l < q->components;
            PAR(P_WEIGHT + l) = used ? q->weight[l] : NA_REAL;
            PAR(P_MEAN + l) = used ? q->mean[l] : NA_REAL;
            PAR(P_SD + l) = used ? q->sd[l] : NA_REAL;
        }
#undef PAR
        in[I_COMPONENTS * S + s] = q->components;
        in[I_ITERATIONS * S + s] = f.iterations;
        in[I_CONVERGED * S + s] = f.converged;
        in[I_NOTES * S + s] = (int)f.notes;
        for (int pass = 0; pass < 2; ++pass) {
            char text[4096];
            size_t used = 0;
            text[0] = '\0';
            for (int b = 0; b < quorvel_note_bits(); ++b) {
                const unsigned bit = 1u << b;
                if (!(f.notes & bit) || (pass == 1 && !(bit & warn_mask)))
                    continue;
                char one[1024];
                quorvel_note_describe(&f, bit, one, sizeof one);
                used += (size_t)snprintf(text + used, used < sizeof text ? sizeof text - used : 0, "%s%s",
                                         used ? "; " : "", one);
                if (used >= sizeof text)
                    used = sizeof text - 1;
            }
            SET_STRING_ELT(pass == 0 ? notes : warned, s, mkCharCE(text, CE_UTF8));
        }
    }
    quorvel_result_free(res);
    R_ClearExternalPtr(holder);
    UNPROTECT(2);
    return out;
}

/* The engine's notes: the text of every note bit, bit 0 first, and which of them warrant a
 * warning (QUORVEL_NOTES_WARNED), as a logical vector over the same bits. */
static SEXP quorvel_r_notes(void) {
    const int bits = quorvel_note_bits();
    const unsigned warned = quorvel_notes_warned();
    const char *names[] = {"text", "warned", ""};
    SEXP out = PROTECT(mkNamed(VECSXP, names));
    SEXP text = allocVector(STRSXP, bits);
    SET_VECTOR_ELT(out, 0, text);
    SEXP warn = allocVector(LGLSXP, bits);
    SET_VECTOR_ELT(out, 1, warn);
    for (int i = 0; i < bits; ++i) {
        const char *t = quorvel_note_text(1u << i);
        SET_STRING_ELT(text, i, mkChar(t != NULL ? t : ""));
        LOGICAL(warn)[i] = (warned >> i) & 1u;
    }
    UNPROTECT(1);
    return out;
}

static SEXP quorvel_r_version(void) {
    const char *v = quorvel_fit_version();
    return mkString(v != NULL ? v : "");
}

/* convert_r.c */
SEXP quorvel_r_z_convert(SEXP as, SEXP bs, SEXP whichs, SEXP scales);
SEXP quorvel_r_z_look_like_p(SEXP zs);

static const R_CallMethodDef call_methods[] = {
    {"pass", (DL_FUNC)&quorvel_r_pass, 4},
    {"decide", (DL_FUNC)&quorvel_r_decide, 2},
    {"fit", (DL_FUNC)&quorvel_r_fit, 5},
    {"notes", (DL_FUNC)&quorvel_r_notes, 0},
    {"option_check", (DL_FUNC)&quorvel_r_option_check, 2},
    {"option_bounds", (DL_FUNC)&quorvel_r_option_bounds, 0},
    {"engine_version", (DL_FUNC)&quorvel_r_version, 0},
    {"z_convert", (DL_FUNC)&quorvel_r_z_convert, 4},
    {"z_look_like_p", (DL_FUNC)&quorvel_r_z_look_like_p, 1},
    {NULL, NULL, 0}};

void R_init_quorvel(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    R_forceSymbols(dll, TRUE);
}
