/* quorvel_fit.h: the fit engine over the four-routine library. A two-state hidden Markov model
 * of z-values (a null N(0, 1), or an estimated Student t null with lag-1 dependence; a
 * normal-mixture signal, or none) fitted by EM to one or many series, with lfdr, study-wide LIS
 * decisions and q-values. C ABI; the engine never prints, exits or aborts. */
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
 * Positions are doubles, or 64-bit integers through the _i64 entry points (quorvel_fit_i64,
 * quorvel_plan_new_i64), ordered exactly: a double tells integers apart only up to 2^53, so
 * that nanosecond timestamps, for instance, must be given as integers. A series may have a
 * single step: it contributes its one emission under the initial distribution and no move.
 *
 * Models: shared (the default) fits one set of parameters to all series (each E-step runs over
 * every series, the M-step adds their statistics in series order); per-series fits each series
 * its own, with every safeguard below applied to each fit.
 * Under per-series, every series with fewer than quorvel_min_steps() steps is too short to fit
 * alone: all such series are fitted together as one shared fit (in series order), and if they
 * are still too few together, they take the parameters of the shared fit of the whole study.
 * Their fits carry QUORVEL_NOTE_POOLED.
 *
 * The null (null_model): QUORVEL_NULL_THEORETICAL is N(0, 1), steps independent given the
 * states. QUORVEL_NULL_EMPIRICAL (the default) is estimated: a location-scale Student t whose
 * centre follows the previous z-value of the series, whatever its state: step t's null density
 * is t_df(z_t; m_t, s) with m_t = mean + rho (z_(t-1) - mean) and s = sd sqrt(1 - rho^2), the
 * first step of a series t_df(z_0; mean, sd). df in [2, 1000] (large: the normal), rho in
 * [-0.95, 0.95], sd >= 0.1; EM estimates them with the latent weights of the t.
 * The signal: a mixture of normals, each sd at least half the null's sd.
 * The no-signal model (no signal state, every lfdr 1) is a candidate of every fit: it competes
 * by BIC with the fitted components, and when it wins the fit has components = 0 and notes
 * QUORVEL_NOTE_NO_SIGNAL. A fitted L >= 1 whose signal has taken the null's place (at the null's
 * centre the signal's density exceeds the null's) cannot tell signal from null: it is dropped
 * from the competition (QUORVEL_NOTE_SIGNAL_AT_CENTRE), and
 * when every L is dropped the no-signal model is the result. Far out a normal component falls off
 * faster than the null, so a step beyond the null's reach (a z that the fitted null's stationary
 * law gives once in its series with a chance below 1 %) takes, for its lfdr only, the signal's
 * likelihood ratio at no less than its largest between the centre and its z: a more extreme z
 * is never more null. BIC = -2 loglik + k ln(steps), k = 4 for the empirical null (0 for the
 * theoretical) plus, with L >= 1 components, 3 for the chain (the initial state and two
 * transition probabilities, or with spacing by position two rates) and 3L - 1 for the signal.
 *
 * Spacing (opt->spacing): by steps (the default), one transition matrix for every move of a
 * series; by position, the state follows a continuous-time chain along the positions (see
 * quorvel_params.rate), for data whose steps lie at uneven distances (markers along a
 * chromosome, irregular times). The gaps are the differences of each series' sorted positions,
 * formed exactly (for 64-bit positions in integers) before they become doubles. Its M-step for
 * the rates is one safeguarded Newton step in the log-rates per iteration (a generalised EM:
 * a step that would lower the log-likelihood is halved until it does not), the initial state's
 * probabilities stay free as with steps.
 *
 * Where to start: quorvel_fit does the whole job in one call. A front end that spreads a study
 * over machines uses its three parts (plan, run, finish, below), which give the same bits and
 * the same errors. Front ends check their options with quorvel_options_check (the ranges are in
 * quorvel_option_bounds), and the inputs of their own passes with quorvel_pass_check: they never
 * restate a rule or a message of the engine.
 */

enum {
    QUORVEL_OK = 0,
    QUORVEL_E_INPUT = 1,    /* bad input: a value, a length, an option (index and message say which) */
    QUORVEL_E_MODEL = 2,    /* the data cannot identify the model (too few steps, no spread) */
    QUORVEL_E_NUMERIC = 3,  /* the fit produced a non-finite value; nothing is returned */
    QUORVEL_E_MEMORY = 4,   /* out of memory */
    QUORVEL_E_CANCELLED = 5 /* opt->cancel asked to stop; nothing is returned */
};

typedef struct quorvel_error {
    int code;
    int64_t index;          /* offending element of z or position (0-based), or -1 */
    int32_t series;         /* offending series code, or -1 */
    char message[512];      /* NUL-terminated, no trailing newline */
} quorvel_error;

enum { QUORVEL_NULL_THEORETICAL = 0, QUORVEL_NULL_EMPIRICAL = 1 };
enum { QUORVEL_MODEL_PER_SERIES = 0, QUORVEL_MODEL_SHARED = 1 };
/* The chain's moves: one transition matrix for every move between neighbouring steps
 * (QUORVEL_SPACING_STEPS), or a two-state continuous-time chain along the positions whose
 * matrix for a move follows the gap between the two positions (QUORVEL_SPACING_POSITION; needs
 * positions). */
enum { QUORVEL_SPACING_STEPS = 0, QUORVEL_SPACING_POSITION = 1 };

#define QUORVEL_MAX_COMPONENTS 10   /* the fixed maximum of signal components */
#define QUORVEL_AUTO_COMPONENTS 0   /* components = 0: choose L in 1 .. 5 by BIC (beside L = 0) */
#define QUORVEL_MAX_ABS_Z 1e100     /* larger |z| is refused: no log density may overflow */

typedef struct quorvel_options {
    int null_model;    /* QUORVEL_NULL_*; default empirical */
    int components;    /* 1 .. QUORVEL_MAX_COMPONENTS, or QUORVEL_AUTO_COMPONENTS; default 2 (the
                        * no-signal model competes with them in every fit) */
    int model;         /* QUORVEL_MODEL_*; default shared */
    double q;          /* FDR level of the decisions, in (0, 1); default 0.1 */
    double tol;        /* relative change of the log-likelihood that stops EM; default 1e-8 */
    int max_iter;      /* at most this many EM iterations per fit; default 500 */
    int threads;       /* worker threads, 1 .. QUORVEL_MAX_THREADS; 0: the machine's cores (affinity
                        * mask); default 0. Results never depend on it. */
    int accelerate;    /* 1: EM accelerated by squared extrapolation with a monotone safeguard; 0:
                        * plain EM, one EM step per iteration; default 1. Spacing by position
                        * runs plain EM either way (its rates' step has its own safeguard). */
    /* Called from the calling thread only, after each EM iteration of the fit that thread runs
     * (the shared fit; under per-series, its share of the fits, with the series done so far on
     * every thread) and after each of its per-series fits ends; may be NULL. */
    void (*progress)(void *context, int64_t series_done, int64_t series_total, int iteration,
                     double loglik);
    void *progress_context;
    /* Asked whether to stop, with cancel_context; may be NULL. Called from the calling thread
     * only: at every EM iteration and every series it runs (at most once every 10 ms), and every
     * 10 ms while it waits for the engine's other threads. A nonzero answer cancels the call:
     * every thread stops at its next EM iteration or series (within one series' E-step), and
     * the call returns QUORVEL_E_CANCELLED with no result: quorvel_fit and quorvel_run_fit
     * write nothing, a plan stays open (the fits that had ended keep their results, the others
     * are run again by the next run), and quorvel_esteps may have written some series'
     * outputs, which are to be dropped. Honoured by quorvel_fit, quorvel_plan_run,
     * quorvel_plan_run_all, quorvel_run_fit and quorvel_esteps. A front end answers an interrupt with it (a flag its signal handler
     * sets, R's R_CheckUserInterrupt under R_ToplevelExec, a cancelled task). */
    int (*cancel)(void *context);
    void *cancel_context;
    int spacing;       /* QUORVEL_SPACING_*; default steps. Position needs the positions of the
                        * steps (quorvel_fit's position; a front end running E-steps itself passes
                        * the gaps, see quorvel_esteps_gaps). */
} quorvel_options;

/* Fills *opt with the defaults above. */
QUORVEL_FIT_API void quorvel_options_init(quorvel_options *opt);

#define QUORVEL_MAX_TOL 0.01        /* tol lies in (0, QUORVEL_MAX_TOL] */
#define QUORVEL_MAX_ITER 1000000    /* max_iter lies in 1 .. QUORVEL_MAX_ITER */
#define QUORVEL_MAX_THREADS 1024    /* threads lies in 0 .. QUORVEL_MAX_THREADS (0: all cores) */

/* The options one by one, in the order in which they are checked. */
enum {
    QUORVEL_OPTION_NULL_MODEL = 0,
    QUORVEL_OPTION_COMPONENTS = 1,
    QUORVEL_OPTION_MODEL = 2,
    QUORVEL_OPTION_Q = 3,
    QUORVEL_OPTION_TOL = 4,
    QUORVEL_OPTION_MAX_ITER = 5,
    QUORVEL_OPTION_THREADS = 6,
    QUORVEL_OPTION_ACCELERATE = 7,
    QUORVEL_OPTION_SPACING = 8,
    QUORVEL_OPTION_COUNT = 9
};

/* The valid values of one option: every value v between min and max (each end included unless
 * it is open), and a whole number when `whole` is set. A front end states and enforces exactly
 * these ranges (its help can print `range`), and leaves the message to quorvel_option_check. */
typedef struct quorvel_option_range {
    const char *name;       /* the field of quorvel_options, e.g. "max_iter" */
    int whole;              /* 1: an int field, whole numbers only */
    double min, max;        /* the ends: q 0 and 1, tol 0 and 0.01, threads 0 and 1024, ... */
    int min_open, max_open; /* 1: that end is excluded (q: both; tol: min) */
    double default_value;   /* what quorvel_options_init sets */
    const char *range;      /* the range in the messages' words, e.g. "1 .. 10 or 0 (automatic)",
                             * "(0, 0.01]", "1 .. 1024 or 0 (all cores)" */
} quorvel_option_range;

/* The range of option (QUORVEL_OPTION_*) in *out; QUORVEL_E_INPUT for an unknown option, so that
 * a binding may also loop from 0 until it fails. The strings are static. */
QUORVEL_FIT_API int quorvel_option_bounds(int option, quorvel_option_range *out);
/* Checks one option's value, given as a double so that a front end can check any number it was
 * handed before converting it to the field's type (e.g. threads = 2^40, max_iter = 2.5). The
 * message is the one quorvel_fit gives: "<name> must lie in <range>, got <value>" (or "must be"),
 * the value printed with %.17g (NaN as NaN). */
QUORVEL_FIT_API int quorvel_option_check(int option, double value, quorvel_error *err);
/* Checks every option of *opt in QUORVEL_OPTION_* order, as quorvel_fit and the plan do first;
 * the first one out of range is reported. NULL opt: the defaults, which pass. */
QUORVEL_FIT_API int quorvel_options_check(const quorvel_options *opt, quorvel_error *err);

/* One parameter set. trans[j][k]: from state j to state k. The null: null_df 0 is the normal
 * N(null_mean, null_sd^2), steps independent (null_rho 0); null_df > 0 the Student t with lag-1
 * dependence described above (the theoretical null is N(0, 1): 0, 1, 0, 0). null_df_step is the
 * driver's search for df: above 1, an E-step also gathers the t null's sums at df / null_df_step
 * and df * null_df_step (each within [2, 1000]); 0 in results. components = 0 is the no-signal
 * model: init (1, 0), trans ((1, 0), (0, 1)), the null fields the fitted null and the signal
 * arrays 0. */
typedef struct quorvel_params {
    double init[2];
    double trans[2][2];
    double null_mean, null_sd;
    double null_df, null_rho, null_df_step;
    int components;
    double weight[QUORVEL_MAX_COMPONENTS];
    double mean[QUORVEL_MAX_COMPONENTS];
    double sd[QUORVEL_MAX_COMPONENTS];
    /* With spacing by position (rate[0] > 0 and components >= 1): the chain's rates per unit of
     * position, rate[0] from null to signal (a) and rate[1] back (b); the mean lengths of the
     * null and the signal runs are 1 / a and 1 / b in position units. A move over a gap d has
     *     P00 = pi0 + pi1 e, P01 = pi1 (1 - e), P10 = pi0 (1 - e), P11 = pi1 + pi0 e,
     * pi0 = b / (a + b), pi1 = a / (a + b), e = exp(-(a + b) d): a gap of 0 keeps the state, a
     * long one forgets it. trans then holds the move over the fit's median positive gap, for
     * reading; E-steps use the rates and the gaps. Each rate lies within [1 / (1000 span),
     * 1 / smallest positive gap] (span: the sum of the fit's gaps), so that no mean run is
     * shorter than the closest two steps or longer than a thousand times the data. Both 0 with
     * spacing by steps and in the no-signal model. */
    double rate[2];
} quorvel_params;

/* Notes on a fit (bit flags): what a reader of the results must be told. */
enum {
    QUORVEL_NOTE_NOT_CONVERGED = 1u << 0,  /* stopped at max_iter */
    QUORVEL_NOTE_INIT_BOUND = 1u << 1,     /* an initial probability sits on 0.01 or 0.99 */
    QUORVEL_NOTE_SD_FLOOR = 1u << 2,       /* a signal sd sits on its floor, half the null's sd */
    QUORVEL_NOTE_TRANS_BOUND = 1u << 3,    /* a state (almost) never persists: the chain is degenerate */
    QUORVEL_NOTE_COLLAPSED = 1u << 4,      /* a component lost all its mass and kept its start */
    QUORVEL_NOTE_POOLED = 1u << 5,         /* too short to fit alone: parameters shared with others */
    QUORVEL_NOTE_ALL_REJECTED = 1u << 6,   /* every step of the series is rejected */
    QUORVEL_NOTE_NO_SIGNAL = 1u << 7,      /* the no-signal model won: every lfdr is 1 */
    QUORVEL_NOTE_NULL_NOT_STANDARD = 1u << 8, /* the estimated null differs materially from N(0, 1) */
    QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL = 1u << 9, /* the data contradict the chosen N(0, 1) */
    QUORVEL_NOTE_NULL_BOUND = 1u << 10,    /* an estimated null parameter sits on its bound */
    QUORVEL_NOTE_SIGNAL_AT_CENTRE = 1u << 11, /* a fit whose signal took the null's centre was dropped */
    QUORVEL_NOTE_MORE_COMPONENTS = 1u << 12  /* two components fit far better than the one asked for */
};
#define QUORVEL_NOTE_BITS 13  /* the notes are bits 0 .. QUORVEL_NOTE_BITS - 1 */
/* Materially not N(0, 1), for NULL_NOT_STANDARD and THEORETICAL_NULL_DOUBTFUL: an estimated null
 * with |mean| > 0.05, |sd - 1| > 0.05, df < 30 or |rho| > 0.05. THEORETICAL_NULL_DOUBTFUL: under
 * the theoretical null, the chosen model refitted with the empirical null has the lower BIC and
 * such a null (its estimate is in quorvel_series_fit.null_check). MORE_COMPONENTS: with components
 * = 1, the one-component fit with its component split in two reaches, within 25 EM iterations, a
 * BIC lower than the result's by more than 10: one component misdescribes this signal (lfdr and
 * FDR may be off), and automatic components would choose more. */
/* The notes that question a fit and warrant a warning: all but INIT_BOUND (almost every single
 * series has it, its start being estimated from one step) and POOLED (a fact of the fit). Front
 * ends warn about these and keep every note in their results. */
#define QUORVEL_NOTES_WARNED                                                                       \
    (QUORVEL_NOTE_NOT_CONVERGED | QUORVEL_NOTE_SD_FLOOR | QUORVEL_NOTE_TRANS_BOUND |               \
     QUORVEL_NOTE_COLLAPSED | QUORVEL_NOTE_ALL_REJECTED | QUORVEL_NOTE_NO_SIGNAL |                 \
     QUORVEL_NOTE_NULL_NOT_STANDARD | QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL | QUORVEL_NOTE_NULL_BOUND | \
     QUORVEL_NOTE_SIGNAL_AT_CENTRE | QUORVEL_NOTE_MORE_COMPONENTS)
/* A one-line description of one note bit, e.g. "an initial probability is on its bound". */
QUORVEL_FIT_API const char *quorvel_note_text(unsigned note);
/* QUORVEL_NOTE_BITS and QUORVEL_NOTES_WARNED, for bindings that cannot read macros. */
QUORVEL_FIT_API int quorvel_note_bits(void);
QUORVEL_FIT_API unsigned quorvel_notes_warned(void);

typedef struct quorvel_series_fit {
    int64_t steps;
    quorvel_params params;   /* under the shared model, the same set for every series */
    double loglik;           /* this series' log-likelihood under params */
    double bic;              /* of the fit the series belongs to */
    int iterations;          /* of the fit the series belongs to: of its chosen model, each a
                              * plain EM step or (accelerated) one cycle of extrapolation */
    int converged;
    unsigned notes;          /* QUORVEL_NOTE_* */
    double no_signal_bic;    /* BIC of the no-signal model fitted to the same steps */
    /* Under the theoretical null: the null (mean, sd, df, rho) of the chosen model refitted with
     * the empirical null to the same steps, and that fit's BIC (the check behind
     * QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL); under the empirical null all 0. */
    double null_check[4];
    double null_check_bic;
    /* E-steps (passes over the fit's data) that the fit's EM asked for, over every model it
     * fitted (the no-signal model, each number of components, the null's check); a pass for
     * the lfdr under the result, when the last E-step was not under it, is not counted */
    int64_t e_steps;
} quorvel_series_fit;

/* The text of one note of a fit, with its figures where it has some (NULL_NOT_STANDARD and
 * THEORETICAL_NULL_DOUBTFUL name what differs from N(0, 1): "the null is not N(0, 1): centre
 * 0.31, scale 1.24, ..."; the others are quorvel_note_text's), written to buf as snprintf writes
 * (NUL-terminated, cut to size; buf may be NULL with size 0). Returns the length of the whole
 * text, or -1 when note is not one note bit or fit is NULL. */
QUORVEL_FIT_API int quorvel_note_describe(const quorvel_series_fit *fit, unsigned note, char *buf,
                                          size_t size);

typedef struct quorvel_result quorvel_result;

/* The whole job: fits the model, then the lfdr of every step, q-values and decisions at opt->q
 * over all steps of all series together. position may be NULL; series may be NULL. On success
 * *result holds a new result to be freed with quorvel_result_free. */
QUORVEL_FIT_API int quorvel_fit(const double *z, int64_t n, const int32_t *series,
                                const double *position, const quorvel_options *opt,
                                quorvel_result **result, quorvel_error *err);
/* quorvel_fit with 64-bit integer positions (any int64 value; NULL: input order). */
QUORVEL_FIT_API int quorvel_fit_i64(const double *z, int64_t n, const int32_t *series,
                                    const int64_t *position, const quorvel_options *opt,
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
/* The study's BIC: under the shared model the one fit's; per series the sum over the fits of
 * the study, each once (a pool of short series is one fit), in plan order. */
QUORVEL_FIT_API double quorvel_result_bic(const quorvel_result *r);
/* The largest lfdr among the rejected steps, of the study or of series s; NaN when none is
 * rejected (or s is out of range). */
QUORVEL_FIT_API double quorvel_result_largest_rejected(const quorvel_result *r);
QUORVEL_FIT_API double quorvel_result_series_largest_rejected(const quorvel_result *r, int32_t s);
/* The rejections of series s; -1 for s out of range. */
QUORVEL_FIT_API int64_t quorvel_result_series_rejected(const quorvel_result *r, int32_t s);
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
 * non-negative inputs every other value is then finite too), every output still written. The
 * message then says what went wrong, the first of: a density that is not finite ("f1 of step 7
 * is inf: ..."), a step no state can produce ("the series has probability zero at step 12 ..."),
 * the first value that is not finite in alpha, beta, lfdr, gamma or xi, with its step (and
 * state), or the log-likelihood; err->index is that step (or -1). The same bits as quorvel_pass
 * in every output. */
QUORVEL_FIT_API int quorvel_pass_checked(const double *f0, const double *f1, const double *trans,
                                         const double init[2], int64_t n, double *alpha,
                                         double *beta, double *scale, double *lfdr, double *gamma,
                                         double *xi, double *loglik, quorvel_error *err);

/* The inputs a front end's pass must have, checked as the engine checks them (call it before
 * quorvel_pass or quorvel_pass_checked; they check only n and that the arrays are given):
 *   n in 1 .. 2^31 - 1; f0[t] and f1[t] finite and >= 0 for every step t;
 *   trans: `matrices` 2x2 matrices in the library's layout (element 4m + j + 2k: from state j to
 *     state k at move m), either 1 (the same for every move; expand it to n - 1 for the pass) or
 *     n - 1 (one per move); every entry in [0, 1], every row j summing to 1 within 1e-9;
 *   init: two values in [0, 1] summing to 1 within 1e-9.
 * The first fault is reported: err->index is the step (densities), the element of trans, or the
 * state (init); messages count steps, moves and states from 0, e.g. "the probabilities of moving
 * from state 1 at move 4 sum to 1.25: they must sum to 1 (within 1e-9)". With n = 1, trans may
 * be NULL. */
QUORVEL_FIT_API int quorvel_pass_check(const double *f0, const double *f1, const double *trans,
                                       int64_t matrices, const double init[2], int64_t n,
                                       quorvel_error *err);

/*
 * EM in steps, for callers that run E-steps elsewhere (a cluster). A driver owns one fit's
 * iteration state; the caller loops:
 *     while (quorvel_driver_params(d, &p) == QUORVEL_OK and not done):
 *         for each series s (any machine): quorvel_estep(z_s, n_s, &p, opt, stats_s)
 *         total = 0; for s in series order: quorvel_stats_add_for(total, stats_s, &p)
 *         done = quorvel_driver_feed(d, total)
 * and gets the same bits as quorvel_fit, which runs this very loop. With automatic components
 * the driver goes through every candidate L in turn (params.components tells which; the no-signal
 * model first, and under the theoretical null the check of the null last).
 */
typedef struct quorvel_driver quorvel_driver;

/* Doubles in one E-step's statistics under p: 7 + 3L + K + R for L = p->components components
 * (R = 5 with spacing by position, rate[0] > 0 and L >= 1, else 0); K = 0
 * for a normal null (null_df 0), for a t null 2 + 11 D, D = 3 trial degrees of freedom when
 * null_df_step > 1 (df, df / null_df_step, df * null_df_step, each within [2, 1000]), else 1
 * (df); 0 for p NULL or L outside 0 .. 10.
 * Layout, every entry a sum over the steps of the series:
 *   [0], [1]       posterior of state 0 and of state 1 at the first step
 *   [2 + j + 2k]   expected number of moves j -> k (the library's transition layout)
 *   [6], [7]       t null: sum g over the steps after the first and over the first, g the
 *                  state-0 posterior
 *   [8 + 11i ..]   t null at trial df i: with d the step's standardised residual, q = 1 + d^2 / df,
 *                  u = (df + 1) / (df + d^2) the latent weight, w = g u, y = z_t - null_mean and
 *                  x = z_(t-1) - null_mean: over the steps after the first, sum w, w x, w y,
 *                  w x^2, w x y, w y^2; over the first step, sum w, w y, w y^2; sum g (log u - u);
 *                  sum g log q
 *   [6+K + 3l ..]  component l: sum w, w d, w d^2, w its responsibility, d = z - mean[l]
 *   [6+K + 3L ..]  spacing by position: with Q the sum over moves of the expected log of the
 *                  move's transition probability (pairwise posteriors times log P(d)), its
 *                  gradient in the log-rates (u, v) = (log a, log b) at p's rates, then its
 *                  Hessian uu, uv, vv (moves over a gap of 0 add nothing)
 *   [6+K + 3L + R] the log-likelihood of the series */
QUORVEL_FIT_API int quorvel_stats_length_for(const quorvel_params *p);

/* A driver for one fit over all the steps in z (every series that the fit covers, pooled, in
 * series order; they only set the start). */
QUORVEL_FIT_API quorvel_driver *quorvel_driver_new(const double *z, int64_t n,
                                                   const quorvel_options *opt, quorvel_error *err);
/* quorvel_driver_new with spacing by position: gap as for quorvel_esteps_gaps, n values (the
 * gaps set the rates' start, the median positive gap, and their bounds). */
QUORVEL_FIT_API quorvel_driver *quorvel_driver_new_gaps(const double *z, const double *gap, int64_t n,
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

/* One series' E-step under p: writes quorvel_stats_length_for(p) doubles to stats. */
QUORVEL_FIT_API int quorvel_estep(const double *z, int64_t n, const quorvel_params *p,
                                  const quorvel_options *opt, double *stats, quorvel_error *err);
/* E-steps of `count` series given one after the other in z (series i has lengths[i] steps,
 * 1 .. 2^31 - 1), as a fit runs them, side by side on opt->threads threads: series i's
 * statistics at stats + i * quorvel_stats_length_for(p); when lfdr is not NULL, every
 * step's lfdr in the order of z; when loglik is not NULL, each series' log-likelihood. The same
 * bits as quorvel_estep and quorvel_posterior series by series. p is taken as a driver gives it:
 * only its components (0 .. 10) and finiteness are checked, and statistics that are not finite
 * are returned as they are, for quorvel_driver_feed to refuse with the engine's own message (so
 * that a fit whose E-steps run this way fails as quorvel_fit fails). */
QUORVEL_FIT_API int quorvel_esteps(const double *z, const int64_t *lengths, int64_t count,
                                   const quorvel_params *p, const quorvel_options *opt,
                                   double *stats, double *lfdr, double *loglik, quorvel_error *err);
/* quorvel_esteps with spacing by position: gap holds one value per step in z's order, the
 * distance from the step before in its series (the first step of each series: 0, not read),
 * finite and >= 0, as quorvel_plan_fit_gaps gives them. With p's rates 0 gap may be NULL and
 * the call is quorvel_esteps. */
QUORVEL_FIT_API int quorvel_esteps_gaps(const double *z, const double *gap, const int64_t *lengths,
                                        int64_t count, const quorvel_params *p,
                                        const quorvel_options *opt, double *stats, double *lfdr,
                                        double *loglik, quorvel_error *err);
/* acc[i] += part[i] for every statistic under p (quorvel_stats_length_for(p)), in index order. */
QUORVEL_FIT_API void quorvel_stats_add_for(double *acc, const double *part, const quorvel_params *p);
/* One series' lfdr under p (and its log-likelihood, if loglik is not NULL). */
QUORVEL_FIT_API int quorvel_posterior(const double *z, int64_t n, const quorvel_params *p,
                                      double *lfdr, double *loglik, quorvel_error *err);
/* The fewest steps with which a series is fitted alone under opt (shorter ones are pooled):
 * 10 x the free parameters 3 + (3L - 1) + (4 with the empirical null); L = 1 for automatic
 * components; -1 for L outside 0 .. 10. */
QUORVEL_FIT_API int64_t quorvel_min_steps(const quorvel_options *opt, int components);

/*
 * A study in parts: plan, run, finish
 * -----------------------------------
 * quorvel_fit is exactly
 *     quorvel_plan_new -> quorvel_plan_run_all -> quorvel_plan_finish
 * and a front end that spreads the work (a cluster) calls the plan and the finish itself and runs
 * the plan's fits wherever it likes, in any order and at the same time, with the same bits and
 * errors as quorvel_fit whatever the number of machines.
 *
 * The plan checks every input and option (everything quorvel_fit refuses before it fits: the
 * options, the z-values, the positions, the series codes and lengths, and every series to be
 * fitted alone must be long enough and have spread), lays the study out by series and position,
 * and lists the fits to run, in order of their first series (the fallback last):
 *   QUORVEL_FIT_SERIES    one series fitted alone (per-series model);
 *   QUORVEL_FIT_POOL      the short series fitted together (per-series model);
 *   QUORVEL_FIT_STUDY     every series under one set of parameters (shared model: the only fit);
 *   QUORVEL_FIT_FALLBACK  the shared fit of the whole study, for short series too few even
 *                         together: only those series take its results.
 * A fit's members are series codes in ascending order; its data are its members' z-values in
 * step order, member after member. Each fit gets its result in one of three ways:
 *   1. here, on the engine's threads: quorvel_plan_run (one fit) or quorvel_plan_run_all (every
 *      fit that has none yet, as quorvel_fit schedules them);
 *   2. elsewhere, a whole fit from its own data: ship quorvel_plan_fit's description, the fit's
 *      options and quorvel_plan_fit_data's z-values and lengths; quorvel_run_fit there returns the
 *      fit, every step's lfdr and every member's log-likelihood, or an error already worded and
 *      addressed as quorvel_fit would give it; hand it back with quorvel_plan_set_fit (or
 *      quorvel_plan_set_error);
 *   3. its EM loop here and its E-steps anywhere: quorvel_plan_driver gives the fit's driver;
 *      loop as above (quorvel_esteps on chunks of whole members, statistics added in member
 *      order with quorvel_stats_add_for), then one more round of quorvel_esteps under the driver's
 *      final parameters for the lfdr and log-likelihoods, and quorvel_plan_set_fit with
 *      quorvel_driver_result's fit.
 * The finish takes the results: the first failed fit in plan order is reported as quorvel_fit
 * would report it (a fit with no result is an error too); then the final checks (every lfdr in
 * [0, 1], finite q-values and parameters), study-wide decisions and q-values, the notes
 * (QUORVEL_NOTE_ALL_REJECTED), the totals. A failed or missing fit leaves the plan open: give it
 * its result and finish again. After a finish that got past the fits the plan is spent: only
 * quorvel_plan_free is left.
 *
 * Lifetimes: z and series are read again by the plan's calls until quorvel_plan_finish returns
 * (keep them unchanged); position only by quorvel_plan_new. quorvel_plan_run,
 * quorvel_plan_set_fit and quorvel_plan_set_error may be called at the same time from several
 * threads for different fits, and the const calls at any time before the finish; no other call
 * on a plan may overlap another.
 */
typedef struct quorvel_plan quorvel_plan;

enum { QUORVEL_FIT_SERIES = 0, QUORVEL_FIT_POOL = 1, QUORVEL_FIT_STUDY = 2, QUORVEL_FIT_FALLBACK = 3 };

/* One fit of a plan: plain data, to travel with the fit's z-values. */
typedef struct quorvel_fit_desc {
    int kind;              /* QUORVEL_FIT_* */
    int32_t members;       /* the series it covers */
    int32_t first;         /* the code of its first member */
    int32_t study_series;  /* the number of series in the study (so a fit names itself in its
                            * messages: "series 7", "the series", "the pool of short series",
                            * "the study") */
    int64_t steps;         /* of all its members */
    unsigned notes;        /* notes each member takes from it: QUORVEL_NOTE_POOLED or 0 */
} quorvel_fit_desc;

/* Checks everything and plans the study (see above). opt may be NULL (the defaults); it is
 * copied. On success *plan holds a new plan, to be freed with quorvel_plan_free. */
QUORVEL_FIT_API int quorvel_plan_new(const double *z, int64_t n, const int32_t *series,
                                     const double *position, const quorvel_options *opt,
                                     quorvel_plan **plan, quorvel_error *err);
/* quorvel_plan_new with 64-bit integer positions (see quorvel_fit_i64). */
QUORVEL_FIT_API int quorvel_plan_new_i64(const double *z, int64_t n, const int32_t *series,
                                         const int64_t *position, const quorvel_options *opt,
                                         quorvel_plan **plan, quorvel_error *err);
QUORVEL_FIT_API int32_t quorvel_plan_series_count(const quorvel_plan *plan); /* S, or 0 */
/* The steps of series s, or -1 for s out of range. */
QUORVEL_FIT_API int64_t quorvel_plan_series_steps(const quorvel_plan *plan, int32_t s);
QUORVEL_FIT_API int64_t quorvel_plan_fit_count(const quorvel_plan *plan);   /* or 0 */
/* Fit j's description in *out; QUORVEL_E_INPUT for j out of range. */
QUORVEL_FIT_API int quorvel_plan_fit(const quorvel_plan *plan, int64_t j, quorvel_fit_desc *out);
/* Fit j's member codes, ascending: desc.members values in codes. */
QUORVEL_FIT_API int quorvel_plan_fit_members(const quorvel_plan *plan, int64_t j, int32_t *codes);
/* Fit j's data: desc.steps z-values in z (members one after the other, each in step order, as
 * the fit takes them) and desc.members lengths in lengths; either may be NULL. */
QUORVEL_FIT_API int quorvel_plan_fit_data(const quorvel_plan *plan, int64_t j, double *z,
                                          int64_t *lengths);
/* Fit j's gaps with spacing by position: desc.steps values in gap, in the order of
 * quorvel_plan_fit_data's z-values (each member's first 0); QUORVEL_E_INPUT when the plan does
 * not space by position. */
QUORVEL_FIT_API int quorvel_plan_fit_gaps(const quorvel_plan *plan, int64_t j, double *gap);
/* Runs fit j here on the plan's threads (its members' E-steps side by side) and keeps its result
 * or its failure, which is also returned. opt->progress is called after every EM iteration with
 * series_done 0. Running a fit again replaces its result. */
QUORVEL_FIT_API int quorvel_plan_run(quorvel_plan *plan, int64_t j, quorvel_error *err);
/* Runs every fit that has no result or failure yet, as quorvel_fit does (per-series: the series
 * and the pool side by side, one thread each, longest first, then the fallback on every thread;
 * shared: the one fit on every thread; progress as quorvel_options says), and returns the first
 * failure in plan order. */
QUORVEL_FIT_API int quorvel_plan_run_all(quorvel_plan *plan, quorvel_error *err);
/* A driver for fit j over its data, whose messages name the fit; free it with
 * quorvel_driver_free. NULL on failure (err says why, as quorvel_fit would). */
QUORVEL_FIT_API quorvel_driver *quorvel_plan_driver(const quorvel_plan *plan, int64_t j,
                                                    quorvel_error *err);
/* Hands fit j its result: fit (params, bic, iterations, converged, notes are read; steps and
 * loglik are not), the lfdr of its desc.steps steps in the order of quorvel_plan_fit_data, and
 * its desc.members log-likelihoods. The final checks are the finish's. */
QUORVEL_FIT_API int quorvel_plan_set_fit(quorvel_plan *plan, int64_t j, const quorvel_series_fit *fit,
                                         const double *lfdr, const double *loglik, quorvel_error *err);
/* Hands fit j its failure (an error code and message, e.g. from quorvel_run_fit elsewhere). */
QUORVEL_FIT_API int quorvel_plan_set_error(quorvel_plan *plan, int64_t j, const quorvel_error *failure,
                                           quorvel_error *err);
/* The study-wide finish (see above): on success *result holds a new result, as quorvel_fit's. */
QUORVEL_FIT_API int quorvel_plan_finish(quorvel_plan *plan, quorvel_result **result, quorvel_error *err);
QUORVEL_FIT_API void quorvel_plan_free(quorvel_plan *plan);

/* One fit of a plan from its own data, on any machine: desc from quorvel_plan_fit; z and
 * lengths from quorvel_plan_fit_data; opt the plan's options (threads may differ: the bits do
 * not depend on it; progress is not called). Writes the fit in *out (as quorvel_driver_result
 * gives it, with desc->notes added), the lfdr of its desc->steps steps in the order of z, and its
 * desc->members log-likelihoods; on failure nothing, and err holds the error quorvel_fit would
 * give for this fit (message, series), ready for quorvel_plan_set_error. */
QUORVEL_FIT_API int quorvel_run_fit(const quorvel_fit_desc *desc, const double *z, const int64_t *lengths,
                                    const quorvel_options *opt, quorvel_series_fit *out, double *lfdr,
                                    double *loglik, quorvel_error *err);
/* quorvel_run_fit with spacing by position: gap from quorvel_plan_fit_gaps (NULL when the
 * options space by steps). */
QUORVEL_FIT_API int quorvel_run_fit_gaps(const quorvel_fit_desc *desc, const double *z, const double *gap,
                                         const int64_t *lengths, const quorvel_options *opt,
                                         quorvel_series_fit *out, double *lfdr, double *loglik,
                                         quorvel_error *err);

/*
 * z-values from summary statistics
 * --------------------------------
 * Association tables give an effect with its standard error, or a two-sided p-value with an
 * effect whose sign tells the direction. Front ends convert such columns here, so that the same
 * columns give the same z-values (and so the same fit) in every one of them. An effect is read on
 * one of two scales:
 *   QUORVEL_EFFECT_BETA   additive: a regression coefficient, a log odds ratio, a difference,
 *                         a z-value, or +1/-1; any finite number, its direction its sign;
 *   QUORVEL_EFFECT_RATIO  a ratio (odds, risk or hazard ratio): finite and > 0, its log the
 *                         effect on the additive scale (direction: above or below 1), and its
 *                         standard error that of the log.
 * Each call checks every element before it writes any (z may be one of the input arrays), and
 * reports the first fault in index order with err->index = i, the message naming the element,
 * e.g. "p-value 12 is 1.5: p-values lie in (0, 1]" or "se 3 is 0: a standard error must be
 * positive and finite". A zero z is always +0. From 32768 elements on, the conversion runs on up
 * to `threads` threads (1 .. QUORVEL_MAX_THREADS, or 0: the CPUs this process may use, as in
 * quorvel_options; out of range is refused with quorvel_option_check's message); each z is
 * computed alone, so the bits do not depend on it.
 */
enum { QUORVEL_EFFECT_BETA = 0, QUORVEL_EFFECT_RATIO = 1 };

/* z[i] = beta[i] / se[i] (QUORVEL_EFFECT_BETA), or log(ratio[i]) / se[i] (QUORVEL_EFFECT_RATIO),
 * one IEEE division (after the engine's own log for a ratio, within 1 ulp and the same bits on
 * every platform, which the system's log is not). Refused: an effect that is not finite
 * (a ratio also when <= 0), an se that is NaN, infinite or <= 0, a quotient beyond
 * QUORVEL_MAX_ABS_Z; also n < 0, an unknown scale, or a missing array when n > 0. */
QUORVEL_FIT_API int quorvel_z_from_effect(const double *effect, const double *se, int64_t n, int scale,
                                          int threads, double *z, quorvel_error *err);

/* z[i] = s * Phi^-1(1 - p[i]/2): the z-value whose two-sided p-value is p[i], with the sign s of
 * effect[i] (+1 above 0, or above 1 for a ratio; -1 below). Phi^-1(1 - p/2) is minus the lower
 * quantile at p/2 by Wichura's AS 241 (PPND16), in double arithmetic with the engine's own log:
 * formed without cancellation (never through 1 - p/2), within a few units in the last place of
 * the exact quantile for every p from 1 down to the smallest positive double (p = 5e-324 gives
 * |z| = 38.485), and the same bits on every platform; p = 1 gives +0 whatever the effect. Refused: p NaN or outside (0, 1] (a p of 0 has underflowed and lost its z); an effect
 * that is not finite (a ratio also when <= 0); an effect of exactly 0 (a ratio of exactly 1) with
 * p < 1, whose z has no known sign. */
QUORVEL_FIT_API int quorvel_z_from_p(const double *p, const double *effect, int64_t n, int scale,
                                     int threads, double *z, quorvel_error *err);

/* 1 when n >= 1 and every z[i] lies in [0, 1] (a column of p-values taken for z-values), else 0;
 * front ends warn on 1. */
QUORVEL_FIT_API int quorvel_z_look_like_p(const double *z, int64_t n);

QUORVEL_FIT_API const char *quorvel_fit_version(void);

#if defined(__cplusplus)
}
#endif

#endif /* QUORVEL_FIT_H */
