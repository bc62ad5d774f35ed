/* quorvel_fit.h: the fit engine over the four-routine library. A two-state hidden Markov model
 * of z-values (normal null, normal-mixture signal) fitted by EM to one or many series, with lfdr,
 * study-wide LIS decisions and q-values. C ABI; the engine never prints, exits or aborts. */
#ifndef QUORVEL_FIT_H
#define QUORVEL_FIT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QUORVEL_FIT_BUILD)
#define QUORVEL_FIT_API __declspec(dllexport)
#else
#define QUORVEL_FIT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QUORVEL_FIT_API __attribute__((visibility("default")))
#else
#define QUORVEL_FIT_API
#endif

/*
 * Conventions
 * -----------
 * Every function that can fail returns a status (QUORVEL_OK or an error code) and fills the
 * caller's quorvel_error, when one is given, with the code, the index of the offending input
 * element (or -1) and a message in plain words, so that a front end can name the file and line.
 * Nothing is written to the outputs of a failed call. All arithmetic is IEEE double in a fixed
 * order: the same inputs and options give the same bits on every build, CPU and thread count.
 *
 * Series: steps are given as one array of z-values, `series[i]` the code of step i's series
 * (0 .. S-1, every code used; NULL: all steps are one series). The order of the codes is the
 * order of the series in every sum over series (front ends number series in order of first
 * appearance). Within a series the steps are taken in input order, or ordered by `position`
 * (NULL: input order; ties keep input order). Results are always returned in input order.
 *
 * Models: per-series fits each series its own parameters; shared fits one set to all series
 * (each E-step runs over every series, the M-step adds their statistics in series order).
 * Under per-series, every series with fewer than quorvel_min_steps() steps is too short to fit
 * alone: all such series are fitted together as one shared fit (in series order), and if they
 * are still too few together, they take the parameters of the shared fit of the whole study.
 * Their fits carry QUORVEL_NOTE_POOLED.
 */

enum {
    QUORVEL_OK = 0,
    QUORVEL_E_INPUT = 1,    /* bad input: a value, a length, an option (index and message say which) */
    QUORVEL_E_MODEL = 2,    /* the data cannot identify the model (too few steps, no spread) */
    QUORVEL_E_NUMERIC = 3,  /* the fit produced a non-finite value; nothing is returned */
    QUORVEL_E_MEMORY = 4    /* out of memory */
};

typedef struct quorvel_error {
    int code;
    int64_t index;          /* offending element of z or position (0-based), or -1 */
    int32_t series;         /* offending series code, or -1 */
    char message[512];      /* NUL-terminated, no trailing newline */
} quorvel_error;

enum { QUORVEL_NULL_THEORETICAL = 0, QUORVEL_NULL_EMPIRICAL = 1 };
enum { QUORVEL_MODEL_PER_SERIES = 0, QUORVEL_MODEL_SHARED = 1 };

#define QUORVEL_MAX_COMPONENTS 10   /* the fixed maximum of signal components */
#define QUORVEL_AUTO_COMPONENTS 0   /* components = 0: choose L in 1 .. 5 by BIC */
#define QUORVEL_MAX_ABS_Z 1e100     /* larger |z| is refused: no log density may overflow */

typedef struct quorvel_options {
    int null_model;    /* QUORVEL_NULL_*; default theoretical */
    int components;    /* 1 .. QUORVEL_MAX_COMPONENTS, or QUORVEL_AUTO_COMPONENTS; default 2 */
    int model;         /* QUORVEL_MODEL_*; default per-series */
    double q;          /* FDR level of the decisions, in (0, 1); default 0.1 */
    double tol;        /* relative change of the log-likelihood that stops EM; default 1e-8 */
    int max_iter;      /* at most this many EM iterations per fit; default 500 */
    int threads;       /* worker threads; 0: the machine's cores (affinity mask); default 0 */
    /* Called from the calling thread only, after each EM iteration of a single-series or shared
     * fit, or after each series of a per-series fit; may be NULL. */
    void (*progress)(void *context, int64_t series_done, int64_t series_total, int iteration,
                     double loglik);
    void *progress_context;
} quorvel_options;

/* Fills *opt with the defaults above. */
QUORVEL_FIT_API void quorvel_options_init(quorvel_options *opt);

/* One parameter set. trans[j][k]: from state j to state k. */
typedef struct quorvel_params {
    double init[2];
    double trans[2][2];
    double null_mean, null_sd;
    int components;
    double weight[QUORVEL_MAX_COMPONENTS];
    double mean[QUORVEL_MAX_COMPONENTS];
    double sd[QUORVEL_MAX_COMPONENTS];
} quorvel_params;

/* Notes on a fit (bit flags): what a reader of the results must be told. */
enum {
    QUORVEL_NOTE_NOT_CONVERGED = 1u << 0,  /* stopped at max_iter */
    QUORVEL_NOTE_INIT_BOUND = 1u << 1,     /* an initial probability sits on 0.01 or 0.99 */
    QUORVEL_NOTE_VAR_FLOOR = 1u << 2,      /* a variance sits on its floor */
    QUORVEL_NOTE_TRANS_BOUND = 1u << 3,    /* a state (almost) never persists: the chain is degenerate */
    QUORVEL_NOTE_COLLAPSED = 1u << 4,      /* a component lost all its mass and kept its start */
    QUORVEL_NOTE_POOLED = 1u << 5,         /* too short to fit alone: parameters shared with others */
    QUORVEL_NOTE_ALL_REJECTED = 1u << 6    /* every step of the series is rejected */
};
/* A one-line description of one note bit, e.g. "an initial probability is on its bound". */
QUORVEL_FIT_API const char *quorvel_note_text(unsigned note);

typedef struct quorvel_series_fit {
    int64_t steps;
    quorvel_params params;   /* under the shared model, the same set for every series */
    double loglik;           /* this series' log-likelihood under params */
    double bic;              /* of the fit the series belongs to */
    int iterations;          /* of the fit the series belongs to */
    int converged;
    unsigned notes;          /* QUORVEL_NOTE_* */
} quorvel_series_fit;

typedef struct quorvel_result quorvel_result;

/* The whole job: fits the model, then the lfdr of every step, q-values and decisions at opt->q
 * over all steps of all series together. position may be NULL; series may be NULL. On success
 * *result holds a new result to be freed with quorvel_result_free. */
QUORVEL_FIT_API int quorvel_fit(const double *z, int64_t n, const int32_t *series,
                                const double *position, const quorvel_options *opt,
                                quorvel_result **result, quorvel_error *err);

QUORVEL_FIT_API int64_t quorvel_result_steps(const quorvel_result *r);
QUORVEL_FIT_API const double *quorvel_result_lfdr(const quorvel_result *r);    /* n, input order */
QUORVEL_FIT_API const double *quorvel_result_qvalue(const quorvel_result *r);  /* n, input order */
QUORVEL_FIT_API const uint8_t *quorvel_result_reject(const quorvel_result *r); /* n, 0 or 1 */
QUORVEL_FIT_API int32_t quorvel_result_series_count(const quorvel_result *r);
/* Copies series s's fit into *out; returns QUORVEL_E_INPUT for s out of range. */
QUORVEL_FIT_API int quorvel_result_series(const quorvel_result *r, int32_t s, quorvel_series_fit *out);
QUORVEL_FIT_API double quorvel_result_loglik(const quorvel_result *r); /* summed in series order */
QUORVEL_FIT_API int64_t quorvel_result_rejected(const quorvel_result *r);
QUORVEL_FIT_API void quorvel_result_free(quorvel_result *r);

/* Study-wide decisions from lfdr values: q-value of every step (the running mean of the sorted
 * lfdr, made non-decreasing from the top; tied lfdr share one q-value) and reject[i] =
 * qvalue[i] <= q. lfdr must hold values in [0, 1] only (no NaN; the index of the first other
 * value is reported). qvalue and reject may each be NULL. */
QUORVEL_FIT_API int quorvel_decide(const double *lfdr, int64_t n, double q, double *qvalue,
                                   uint8_t *reject, quorvel_error *err);

/* A complete pass of the four routines, the host's part done in the one order that every front
 * end shares: scale[0] = 1 / (init[0]*f0[0] + init[1]*f1[0]), alpha row 0 = (init[0]*f0[0]*scale[0],
 * init[1]*f1[0]*scale[0]), beta row n-1 = (1, 1); then calAlpha, calBeta, calLfdr, calGamma.
 * trans holds 4*(n-1) values in the library's layout. Any output pointer may be NULL when the
 * caller does not want it (alpha, beta and scale are then kept in scratch). Checks nothing but
 * n (1 .. 2^31 - 1) and that the arrays are given; returns the log-likelihood -sum(log(scale[t]))
 * in *loglik, the logs added one by one in step order t = 0 .. n-1 from 0 and the sum negated at
 * the end. Row n-1 of gamma, which calGamma leaves alone, is set to (lfdr[n-1], 1 - lfdr[n-1]).
 * From 65536 steps on, when the process may use more than one CPU, the log-likelihood is summed
 * on a second thread while the calling one runs calBeta, calLfdr and calGamma (the same bits). */
QUORVEL_FIT_API int quorvel_pass(const double *f0, const double *f1, const double *trans,
                                 const double init[2], int64_t n, double *alpha, double *beta,
                                 double *scale, double *lfdr, double *gamma, double *xi,
                                 double *loglik, quorvel_error *err);

/* quorvel_pass with its results tested for NaN and infinities: returns QUORVEL_E_NUMERIC when
 * the log-likelihood, lfdr, gamma rows 0 .. n-2 or beta row 0 hold one (with finite,
 * non-negative inputs every other value is then finite too), every output still written so that
 * the caller can find and name the value. The same bits as quorvel_pass in every output. */
QUORVEL_FIT_API int quorvel_pass_checked(const double *f0, const double *f1, const double *trans,
                                         const double init[2], int64_t n, double *alpha,
                                         double *beta, double *scale, double *lfdr, double *gamma,
                                         double *xi, double *loglik, quorvel_error *err);

/*
 * EM in steps, for callers that run E-steps elsewhere (a cluster). A driver owns one fit's
 * iteration state; the caller loops:
 *     while (quorvel_driver_params(d, &p) == QUORVEL_OK and not done):
 *         for each series s (any machine): quorvel_estep(z_s, n_s, &p, opt, stats_s)
 *         total = 0; for s in series order: quorvel_stats_add(total, stats_s, p.components)
 *         done = quorvel_driver_feed(d, total)
 * and gets the same bits as quorvel_fit, which runs this very loop. With automatic components
 * the driver goes through every candidate L in turn (params.components tells which).
 */
typedef struct quorvel_driver quorvel_driver;

/* Doubles in one E-step's statistics for L components: 10 + 3L (0 for L outside 1 .. 10).
 * Layout, every entry a sum over the steps of the series:
 *   [0], [1]       posterior of state 0 and of state 1 at the first step
 *   [2 + j + 2k]   expected number of moves j -> k (the library's transition layout)
 *   [6], [7], [8]  null: sum w, sum w*d, sum w*d^2, w the state-0 posterior, d = z - null_mean
 *                  (all 0 under the theoretical null)
 *   [9 + 3l ..]    component l: the same three sums, w its responsibility, d = z - mean[l]
 *   [9 + 3L]       the log-likelihood of the series */
QUORVEL_FIT_API int quorvel_stats_length(int components);

/* A driver for one fit over all the steps in z (every series that the fit covers, pooled, in
 * series order; they only set the start). */
QUORVEL_FIT_API quorvel_driver *quorvel_driver_new(const double *z, int64_t n,
                                                   const quorvel_options *opt, quorvel_error *err);
/* The parameters of the next E-step. Returns QUORVEL_OK, or 1 when the fit is done (*out then
 * holds the chosen parameters). */
QUORVEL_FIT_API int quorvel_driver_params(const quorvel_driver *d, quorvel_params *out);
/* Hands the driver the E-step statistics summed over series; returns 1 when the fit is done,
 * 0 to go on, or an error code. */
QUORVEL_FIT_API int quorvel_driver_feed(quorvel_driver *d, const double *stats, quorvel_error *err);
/* After the fit: the chosen parameters, iterations, convergence, log-likelihood, BIC, notes. */
QUORVEL_FIT_API int quorvel_driver_result(const quorvel_driver *d, quorvel_series_fit *out);
QUORVEL_FIT_API void quorvel_driver_free(quorvel_driver *d);

/* One series' E-step under p: writes quorvel_stats_length(p->components) doubles to stats. */
QUORVEL_FIT_API int quorvel_estep(const double *z, int64_t n, const quorvel_params *p,
                                  const quorvel_options *opt, double *stats, quorvel_error *err);
/* acc[i] += part[i] for every statistic, in index order. */
QUORVEL_FIT_API void quorvel_stats_add(double *acc, const double *part, int components);
/* One series' lfdr under p (and its log-likelihood, if loglik is not NULL). */
QUORVEL_FIT_API int quorvel_posterior(const double *z, int64_t n, const quorvel_params *p,
                                      double *lfdr, double *loglik, quorvel_error *err);
/* The fewest steps with which a series is fitted alone under opt (shorter ones are pooled):
 * 10 x the free parameters 3 + (3L - 1) + (2 with the empirical null); L = 1 for automatic
 * components; -1 for L outside 0 .. 10. */
QUORVEL_FIT_API int64_t quorvel_min_steps(const quorvel_options *opt, int components);

QUORVEL_FIT_API const char *quorvel_fit_version(void);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVEL_FIT_H */
