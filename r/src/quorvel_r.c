/* quorvel_r.c: the R package's .Call entry points over the fit engine (engine/include/quorvel_fit.h).
 * The R functions in R/quorvel.R convert every argument first; these take vectors of the right
 * types and sizes, have the engine check their values, and hand engine errors back as data, which
 * R/quorvel.R raises as R conditions. */
#include "exact.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

/* One element of a list that a .Call returns: its name, its R type and its shape, a vector
 * (rank 1), a matrix (rank 2) or an array (rank 3) of the given extents. NILSXP: left NULL, for
 * a value the caller sets. */
typedef struct {
    const char *name;
    SEXPTYPE type;
    int rank;
    R_xlen_t extent[3];
} list_element;

/* The named list of the table's elements, in its order, each allocated (not protected: the
 * caller protects the list, which holds them). */
static SEXP new_list(const list_element *e, int count) {
    SEXP out = PROTECT(allocVector(VECSXP, count));
    SEXP names = PROTECT(allocVector(STRSXP, count));
    for (int i = 0; i < count; ++i) {
        SET_STRING_ELT(names, i, mkChar(e[i].name));
        if (e[i].type == NILSXP)
            continue;
        const R_xlen_t *x = e[i].extent;
        SET_VECTOR_ELT(out, i,
                       e[i].rank == 1   ? allocVector(e[i].type, x[0])
                       : e[i].rank == 2 ? allocMatrix(e[i].type, (int)x[0], (int)x[1])
                                        : alloc3DArray(e[i].type, (int)x[0], (int)x[1], (int)x[2]));
    }
    setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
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
    enum { OUT_ALPHA, OUT_BETA, OUT_SCALE, OUT_LFDR, OUT_GAMMA, OUT_XI, OUT_LOGLIK, OUT_ELEMENTS };
    const list_element elements[OUT_ELEMENTS] = {
        {"alpha", REALSXP, 2, {n, 2}},
        {"beta", REALSXP, 2, {n, 2}},
        {"scale", REALSXP, 1, {n}},
        {"lfdr", REALSXP, 1, {n}},
        /* gamma of steps 1 .. n-1 (the last step's is its lfdr), as an (n-1) x 2 matrix */
        {"gamma", REALSXP, 2, {moves, 2}},
        /* xi as a 2 x 2 x (n-1) array: the library's layout is R's column-major order */
        {"xi", REALSXP, 3, {2, 2, moves}},
        {"loglik", NILSXP, 0, {0}},
    };
    SEXP out = PROTECT(new_list(elements, OUT_ELEMENTS));
    SEXP gamma = VECTOR_ELT(out, OUT_GAMMA), xi = VECTOR_ELT(out, OUT_XI);
    double *gfull = (double *)R_alloc(2 * n, sizeof(double));
    double loglik = 0.0;
    if (quorvel_pass_checked(REAL(f0s), REAL(f1s), trans, REAL(inits), (int64_t)n,
                             REAL(VECTOR_ELT(out, OUT_ALPHA)), REAL(VECTOR_ELT(out, OUT_BETA)),
                             REAL(VECTOR_ELT(out, OUT_SCALE)), REAL(VECTOR_ELT(out, OUT_LFDR)), gfull,
                             moves > 0 ? REAL(xi) : NULL, &loglik, &err) != QUORVEL_OK) {
        UNPROTECT(1);
        return engine_error(&err);
    }
    if (moves > 0) {
        memcpy(REAL(gamma), gfull, moves * sizeof(double));
        memcpy(REAL(gamma) + moves, gfull + n, moves * sizeof(double));
    }
    SET_VECTOR_ELT(out, OUT_LOGLIK, ScalarReal(loglik));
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

/* The columns of quorvel_r_option_bounds, each a field of quorvel_option_range: a string
 * (STRSXP), an int flag (LGLSXP) or a double (REALSXP). */
static const struct {
    const char *name;
    SEXPTYPE type;
    size_t offset;
} bound_columns[] = {
    {"name", STRSXP, offsetof(quorvel_option_range, name)},
    {"whole", LGLSXP, offsetof(quorvel_option_range, whole)},
    {"min", REALSXP, offsetof(quorvel_option_range, min)},
    {"max", REALSXP, offsetof(quorvel_option_range, max)},
    {"min_open", LGLSXP, offsetof(quorvel_option_range, min_open)},
    {"max_open", LGLSXP, offsetof(quorvel_option_range, max_open)},
    {"default", REALSXP, offsetof(quorvel_option_range, default_value)},
    {"range", STRSXP, offsetof(quorvel_option_range, range)},
};
#define BOUND_COLUMNS ((int)(sizeof bound_columns / sizeof bound_columns[0]))

/* The ranges of the options, in the engine's order (quorvel_option_bounds): a list of the
 * columns above, a row an option. */
static SEXP quorvel_r_option_bounds(void) {
    int count = 0;
    quorvel_option_range r;
    while (quorvel_option_bounds(count, &r) == QUORVEL_OK)
        ++count;
    list_element elements[BOUND_COLUMNS];
    for (int c = 0; c < BOUND_COLUMNS; ++c)
        elements[c] = (list_element){bound_columns[c].name, bound_columns[c].type, 1, {count}};
    SEXP out = PROTECT(new_list(elements, BOUND_COLUMNS));
    for (int i = 0; i < count; ++i) {
        quorvel_option_bounds(i, &r);
        for (int c = 0; c < BOUND_COLUMNS; ++c) {
            SEXP col = VECTOR_ELT(out, c);
            const char *field = (const char *)&r + bound_columns[c].offset;
            if (bound_columns[c].type == STRSXP)
                SET_STRING_ELT(col, i, mkChar(*(const char *const *)field));
            else if (bound_columns[c].type == LGLSXP)
                LOGICAL(col)[i] = *(const int *)field != 0;
            else
                REAL(col)[i] = *(const double *)field;
        }
    }
    UNPROTECT(1);
    return out;
}

/* q-values and decisions of the LIS procedure at level q, through the engine's quorvel_decide. */
static SEXP quorvel_r_decide(SEXP lfdrs, SEXP qs) {
    const R_xlen_t n = XLENGTH(lfdrs);
    const list_element elements[] = {{"qvalue", REALSXP, 1, {n}}, {"reject", LGLSXP, 1, {n}}};
    SEXP out = PROTECT(new_list(elements, 2));
    SEXP qvalue = VECTOR_ELT(out, 0), reject = VECTOR_ELT(out, 1);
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

/* While a fit runs: the R function that draws its progress (or R_NilValue), and whether the user
 * interrupted it while that function ran. */
typedef struct {
    SEXP progress;
    int stop;
    double done, total, iteration, loglik;
} fit_watch;

/* The engine's cancel callback, called on R's thread (the one that called .Call) while a fit
 * runs: 1 when the user interrupted (Ctrl-C, a front end's stop button, SIGINT). R checks for
 * an interrupt by jumping out of R_CheckUserInterrupt; R_ToplevelExec catches that jump so that
 * it never crosses the engine's frames. The interrupt is then signalled again from R once the
 * engine has stopped and freed what it held. */
static void check_interrupt(void *unused) {
    (void)unused;
    R_CheckUserInterrupt();
}

static int interrupted(void *context) {
    fit_watch *w = (fit_watch *)context;
    if (w->stop)
        return 1;
    if (!R_ToplevelExec(check_interrupt, NULL))
        w->stop = 1;
    return w->stop;
}

/* The engine's progress callback, on R's thread too: calls the R function with (series done,
 * series total, EM iteration, log-likelihood). It runs under R_ToplevelExec for the same reason;
 * an interrupt (or an error) while it runs stops the fit as an interrupt does. */
static void call_progress(void *context) {
    fit_watch *w = (fit_watch *)context;
    SEXP call = PROTECT(lang5(w->progress, ScalarReal(w->done), ScalarReal(w->total),
                              ScalarReal(w->iteration), ScalarReal(w->loglik)));
    eval(call, R_GlobalEnv);
    UNPROTECT(1);
}

static void on_progress(void *context, int64_t done, int64_t total, int iteration, double loglik) {
    fit_watch *w = (fit_watch *)context;
    if (w->stop)
        return;
    w->done = (double)done;
    w->total = (double)total;
    w->iteration = iteration;
    w->loglik = loglik;
    if (!R_ToplevelExec(call_progress, w))
        w->stop = 1;
}

/* A per-series quorvel_params field, named as R names it in the parameters' matrix. */
typedef struct {
    const char *name;
    size_t offset;
} param_field;

/* The fields of the null, each one column "null.<name>" of the matrix and one element of R's
 * null = c(mean = , sd = ): a new field is one more line here. */
static const param_field null_fields[] = {
    {"mean", offsetof(quorvel_params, null_mean)},
    {"sd", offsetof(quorvel_params, null_sd)},
    {"df", offsetof(quorvel_params, null_df)},   /* 0: the normal null */
    {"rho", offsetof(quorvel_params, null_rho)},
};
#define NULL_FIELDS ((int)(sizeof null_fields / sizeof null_fields[0]))

/* Columns of the per-series parameter matrix: the fixed ones, then the null's fields, then
 * weight, mean and sd of each component (NA beyond the series' components). */
enum {
    P_INIT0, P_INIT1, P_T00, P_T01, P_T10, P_T11, P_LOGLIK, P_BIC, P_STEPS, P_LARGEST,
    P_NO_SIGNAL_BIC, P_CHECK_MEAN, P_CHECK_SD, P_CHECK_DF, P_CHECK_RHO, P_CHECK_BIC, P_E_STEPS,
    P_RATE0, P_RATE1, P_NULL
};
static const char *const fixed_columns[P_NULL] = {
    "init.null", "init.signal", "trans.null.null", "trans.null.signal", "trans.signal.null",
    "trans.signal.signal", "loglik", "bic", "steps", "largest_lfdr_rejected", "no_signal_bic",
    "null_check.mean", "null_check.sd", "null_check.df", "null_check.rho", "null_check.bic",
    "e_steps", "rate.null.signal", "rate.signal.null"};
#define P_WEIGHT (P_NULL + NULL_FIELDS)
#define P_MEAN (P_WEIGHT + QUORVEL_MAX_COMPONENTS)
#define P_SD (P_MEAN + QUORVEL_MAX_COMPONENTS)
#define P_COLUMNS (P_SD + QUORVEL_MAX_COMPONENTS)
enum { I_COMPONENTS, I_ITERATIONS, I_CONVERGED, I_NOTES, I_REJECTED, I_COLUMNS };
static const char *const info_columns[I_COLUMNS] = {"components", "iterations", "converged", "notes",
                                                     "rejected"};

static void set_colnames(SEXP m, int count, const char *const *names, int from) {
    SEXP dn = PROTECT(allocVector(VECSXP, 2));
    SEXP cn = allocVector(STRSXP, count);
    SET_VECTOR_ELT(dn, 1, cn);
    for (int i = 0; i < from; ++i)
        SET_STRING_ELT(cn, i, mkChar(names[i]));
    char buf[64];
    for (int i = 0; i < NULL_FIELDS && from < count; ++i) {
        snprintf(buf, sizeof buf, "null.%s", null_fields[i].name);
        SET_STRING_ELT(cn, P_NULL + i, mkChar(buf));
    }
    if (from < count) {
        const char *kinds[] = {"weight", "mean", "sd"};
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < QUORVEL_MAX_COMPONENTS; ++l) {
                snprintf(buf, sizeof buf, "%s%d", kinds[k], l + 1);
                SET_STRING_ELT(cn, P_WEIGHT + k * QUORVEL_MAX_COMPONENTS + l, mkChar(buf));
            }
    }
    setAttrib(m, R_DimNamesSymbol, dn);
    UNPROTECT(1);
}

/* The whole fit. series: integer codes 0 .. S-1 or NULL; position: NULL, doubles, 64-bit
 * integers (ints[5] = 1: a double vector holding their bits, as bit64::integer64 stores them,
 * or character strings of integers, which R/quorvel.R has checked for form and range);
 * ints = (null model, components, model, max_iter, threads, integer positions, accelerate, spacing);
 * dbls = (q, tol);
 * progress: an R function(done, total, iteration, loglik) or NULL.
 * Beside the steps' results: each series' rejections and largest lfdr rejected, and the
 * study's BIC (each fit once), all as the engine counts them. */
static SEXP quorvel_r_fit(SEXP zs, SEXP series, SEXP position, SEXP ints, SEXP dbls, SEXP progress) {
    const R_xlen_t n = XLENGTH(zs);
    quorvel_options opt;
    quorvel_options_init(&opt);
    if (XLENGTH(ints) != 8)
        error("quorvel_r_fit: 8 integer options expected, got %ld", (long)XLENGTH(ints));
    const int *iv = INTEGER(ints);
    opt.null_model = iv[0];
    opt.components = iv[1];
    opt.model = iv[2];
    opt.max_iter = iv[3];
    opt.threads = iv[4];
    opt.accelerate = iv[6];
    opt.spacing = iv[7];
    opt.q = REAL(dbls)[0];
    opt.tol = REAL(dbls)[1];
    fit_watch watch;
    memset(&watch, 0, sizeof watch);
    watch.progress = progress;
    opt.cancel = interrupted;
    opt.cancel_context = &watch;
    if (!isNull(progress)) {
        opt.progress = on_progress;
        opt.progress_context = &watch;
    }

    SEXP holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(holder, result_finalizer, TRUE);
    quorvel_result *res = NULL;
    quorvel_error err;
    clear_error(&err);
    const int32_t *codes = isNull(series) ? NULL : INTEGER(series);
    int status;
    if (!isNull(position) && iv[5]) {
        int64_t *whole = (int64_t *)R_alloc(n > 0 ? (size_t)n : 1, sizeof(int64_t));
        if (TYPEOF(position) == STRSXP)
            for (R_xlen_t i = 0; i < n; ++i)
                whole[i] = (int64_t)strtoll(CHAR(STRING_ELT(position, i)), NULL, 10);
        else
            memcpy(whole, REAL(position), (size_t)n * sizeof(int64_t));
        status = quorvel_fit_i64(REAL(zs), (int64_t)n, codes, whole, &opt, &res, &err);
    } else {
        status = quorvel_fit(REAL(zs), (int64_t)n, codes, isNull(position) ? NULL : REAL(position), &opt,
                             &res, &err);
    }
    /* The engine asks cancel at most every 10 ms: a fit may end after the progress function
     * failed (or an interrupt came) and before it was asked. Stopped is stopped: no result. */
    if (status == QUORVEL_OK && watch.stop) {
        quorvel_result_free(res);
        clear_error(&err);
        err.code = QUORVEL_E_CANCELLED;
        status = QUORVEL_E_CANCELLED;
    }
    if (status != QUORVEL_OK) {
        UNPROTECT(1);
        return engine_error(&err);
    }
    R_SetExternalPtrAddr(holder, res);

    const int32_t S = quorvel_result_series_count(res);
    enum {
        OUT_LFDR, OUT_QVALUE, OUT_REJECT, OUT_LOGLIK, OUT_REJECTED, OUT_PARAMS, OUT_INFO, OUT_BIC, OUT_NOTES,
        OUT_WARNED, OUT_ELEMENTS
    };
    const list_element elements[OUT_ELEMENTS] = {
        {"lfdr", REALSXP, 1, {n}},
        {"qvalue", REALSXP, 1, {n}},
        {"reject", LGLSXP, 1, {n}},
        {"loglik", NILSXP, 0, {0}},
        {"rejected", NILSXP, 0, {0}},
        {"params", REALSXP, 2, {S, P_COLUMNS}},
        {"info", INTSXP, 2, {S, I_COLUMNS}},
        {"bic", NILSXP, 0, {0}},
        /* every series' notes, with their figures (quorvel_note_describe), and those of them
         * that warrant a warning (QUORVEL_NOTES_WARNED): a character vector per series */
        {"notes", VECSXP, 1, {S}},
        {"warned", VECSXP, 1, {S}},
    };
    SEXP out = PROTECT(new_list(elements, OUT_ELEMENTS));
    if (n > 0) {
        memcpy(REAL(VECTOR_ELT(out, OUT_LFDR)), quorvel_result_lfdr(res), n * sizeof(double));
        memcpy(REAL(VECTOR_ELT(out, OUT_QVALUE)), quorvel_result_qvalue(res), n * sizeof(double));
    }
    const uint8_t *rj = quorvel_result_reject(res);
    int *lg = LOGICAL(VECTOR_ELT(out, OUT_REJECT));
    for (R_xlen_t i = 0; i < n; ++i)
        lg[i] = rj[i] != 0;
    SET_VECTOR_ELT(out, OUT_LOGLIK, ScalarReal(quorvel_result_loglik(res)));
    const int64_t rejected = quorvel_result_rejected(res);
    SET_VECTOR_ELT(out, OUT_REJECTED,
                   rejected <= INT32_MAX ? ScalarInteger((int)rejected) : ScalarReal((double)rejected));

    SEXP par = VECTOR_ELT(out, OUT_PARAMS), info = VECTOR_ELT(out, OUT_INFO);
    set_colnames(par, P_COLUMNS, fixed_columns, P_NULL);
    set_colnames(info, I_COLUMNS, info_columns, I_COLUMNS);
    SEXP notes = VECTOR_ELT(out, OUT_NOTES), warned = VECTOR_ELT(out, OUT_WARNED);
    const unsigned warn_mask = quorvel_notes_warned();
    double *p = REAL(par);
    int *in = INTEGER(info);
#define PAR(col, s) p[(R_xlen_t)(col) * S + (s)]
#define INFO(col, s) in[(R_xlen_t)(col) * S + (s)]
    /* rejections per series (a series has at most 2^31 - 1 steps) and the largest lfdr
     * rejected (NaN from the engine: none; NA here) */
    for (int32_t s = 0; s < S; ++s) {
        INFO(I_REJECTED, s) = (int)quorvel_result_series_rejected(res, s);
        const double top = quorvel_result_series_largest_rejected(res, s);
        PAR(P_LARGEST, s) = ISNAN(top) ? NA_REAL : top;
    }
    for (int32_t s = 0; s < S; ++s) {
        quorvel_series_fit f;
        memset(&f, 0, sizeof f);
        quorvel_result_series(res, s, &f);
        const quorvel_params *q = &f.params;
        PAR(P_INIT0, s) = q->init[0];
        PAR(P_INIT1, s) = q->init[1];
        PAR(P_T00, s) = q->trans[0][0];
        PAR(P_T01, s) = q->trans[0][1];
        PAR(P_T10, s) = q->trans[1][0];
        PAR(P_T11, s) = q->trans[1][1];
        for (int k = 0; k < NULL_FIELDS; ++k)
            memcpy(&PAR(P_NULL + k, s), (const char *)q + null_fields[k].offset, sizeof(double));
        PAR(P_LOGLIK, s) = f.loglik;
        PAR(P_BIC, s) = f.bic;
        PAR(P_STEPS, s) = (double)f.steps;
        PAR(P_NO_SIGNAL_BIC, s) = f.no_signal_bic;
        const int checked = opt.null_model == QUORVEL_NULL_THEORETICAL;
        for (int k = 0; k < 4; ++k)
            PAR(P_CHECK_MEAN + k, s) = checked ? f.null_check[k] : NA_REAL;
        PAR(P_CHECK_BIC, s) = checked ? f.null_check_bic : NA_REAL;
        PAR(P_E_STEPS, s) = (double)f.e_steps;
        /* the chain along the positions: its rates per position unit (NA: spacing by steps) */
        const int spaced = q->components > 0 && q->rate[0] > 0;
        PAR(P_RATE0, s) = spaced ? q->rate[0] : NA_REAL;
        PAR(P_RATE1, s) = spaced ? q->rate[1] : NA_REAL;
        for (int l = 0; l < QUORVEL_MAX_COMPONENTS; ++l) {
            const int used = l < q->components;
            PAR(P_WEIGHT + l, s) = used ? q->weight[l] : NA_REAL;
            PAR(P_MEAN + l, s) = used ? q->mean[l] : NA_REAL;
            PAR(P_SD + l, s) = used ? q->sd[l] : NA_REAL;
        }
        INFO(I_COMPONENTS, s) = q->components;
        INFO(I_ITERATIONS, s) = f.iterations;
        INFO(I_CONVERGED, s) = f.converged;
        INFO(I_NOTES, s) = (int)f.notes;
        int count = 0, count_warned = 0;
        for (int b = 0; b < quorvel_note_bits(); ++b)
            if (f.notes & (1u << b)) {
                ++count;
                count_warned += ((1u << b) & warn_mask) != 0;
            }
        SEXP all = allocVector(STRSXP, count);
        SET_VECTOR_ELT(notes, s, all);
        SEXP some = allocVector(STRSXP, count_warned);
        SET_VECTOR_ELT(warned, s, some);
        for (int b = 0, i = 0, j = 0; b < quorvel_note_bits(); ++b) {
            const unsigned bit = 1u << b;
            if (!(f.notes & bit))
                continue;
            char text[1024];
            quorvel_note_describe(&f, bit, text, sizeof text);
            SET_STRING_ELT(all, i++, mkCharCE(text, CE_UTF8));
            if (bit & warn_mask)
                SET_STRING_ELT(some, j++, mkCharCE(text, CE_UTF8));
        }
    }
#undef PAR
#undef INFO
    SET_VECTOR_ELT(out, OUT_BIC, ScalarReal(quorvel_result_bic(res)));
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
    const list_element elements[] = {{"text", STRSXP, 1, {bits}}, {"warned", LGLSXP, 1, {bits}}};
    SEXP out = PROTECT(new_list(elements, 2));
    SEXP text = VECTOR_ELT(out, 0), warn = VECTOR_ELT(out, 1);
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
    {"fit", (DL_FUNC)&quorvel_r_fit, 6},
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
