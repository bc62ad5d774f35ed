// The plan of a study and the running of its fits: which fits the study needs (each series
// alone, the pool of short series, the whole-study fallback, or the one shared fit), the
// results each fit hands back, and the study-wide finish. The structures behind the opaque
// quorvel_plan and quorvel_result of the C ABI.
#ifndef QUORVEL_ENGINE_PLAN_H
#define QUORVEL_ENGINE_PLAN_H

#include "cancel.h"
#include "model.h"
#include "study.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qfit {

// One fit of the plan. Its members: the series `first` (QUORVEL_FIT_SERIES), the plan's pool
// (QUORVEL_FIT_POOL), or every series 0 .. S-1 (QUORVEL_FIT_STUDY, QUORVEL_FIT_FALLBACK).
struct PlanFit {
    int kind = QUORVEL_FIT_SERIES;
    std::int32_t first = 0;
    std::int32_t members = 1;
    std::int64_t steps = 0;
    unsigned notes = 0;
};

enum FitState : unsigned char { kPending = 0, kDone = 1, kFailed = 2 };

// The progress callback as a fit reports it. `done`, when set, is the count of series done so
// far on other threads, which a fit's iterations report beside their own (a per-series study
// on threads reports each iteration of the calling thread's fit this way).
struct Progress {
    const quorvel_options &opt;
    const std::atomic<std::int64_t> *done = nullptr;
    void operator()(std::int64_t done_here, std::int64_t total, int it, double ll) const {
        if (opt.progress)
            opt.progress(opt.progress_context, done ? done->load() : done_here, total, it, ll);
    }
};

// How a fit is named in messages, and the series code its failures carry (-1: none).
std::string fit_name(const quorvel_fit_desc &d);
std::int32_t fit_series(const quorvel_fit_desc &d);
// The description a fit's data travel with; false when it is not a valid one.
bool valid_desc(const quorvel_fit_desc &d, std::string &why);

} // namespace qfit

struct quorvel_plan {
    const double *z = nullptr;
    std::int64_t n = 0;
    const std::int32_t *series = nullptr;
    quorvel_options opt{};
    int workers = 1;
    qfit::Study st;
    // spacing by position: every step's gap from the step before in its series, in layout order
    // (0 at each series' first step); empty with spacing by steps
    std::unique_ptr<double[]> gap;
    std::vector<qfit::PlanFit> fits;    // in order of their first series, the fallback last
    std::vector<std::int32_t> pool;     // the short series (per-series model), in code order
    std::vector<unsigned char> pooled;  // per series: 1 when it is in pool
    std::vector<unsigned char> state;   // per fit: qfit::FitState
    // per fit: its error when it failed (each written only by the call that runs or is handed
    // that fit, so that fits may end on several threads at once without a lock)
    std::vector<std::unique_ptr<quorvel_error>> failures;
    // Results, filled as fits end; written only at their members' steps and series.
    std::unique_ptr<double[]> lfdr;     // n, input order (uninitialised until the fits write it)
    std::vector<double> loglik;         // per series
    std::vector<quorvel_series_fit> series_fits;
    bool finished = false;

    std::int32_t member(const qfit::PlanFit &f, std::int32_t i) const {
        return f.kind == QUORVEL_FIT_SERIES ? f.first : f.kind == QUORVEL_FIT_POOL ? pool[std::size_t(i)] : i;
    }
    // Whether series s takes its results from fit f (the fallback's go to the pool only).
    bool takes(const qfit::PlanFit &f, std::int32_t s) const {
        return f.kind != QUORVEL_FIT_FALLBACK || pooled[std::size_t(s)] != 0;
    }
    quorvel_fit_desc desc(std::int64_t j) const;
};

// The per-step arrays are left uninitialised when allocated: their first writes come from the
// workers, so that the pages are faulted in by many threads rather than one.
struct quorvel_result {
    std::int64_t n = 0;
    std::unique_ptr<double[]> lfdr, qvalue;
    std::unique_ptr<std::uint8_t[]> reject;
    std::vector<quorvel_series_fit> fits;
    double loglik = 0;
    double bic = 0;                  // each fit of the plan once, in plan order
    std::int64_t rejected = 0;
    double largest_rejected = 0;     // NaN when nothing is rejected
    std::vector<std::int64_t> series_rejected;
    std::vector<double> series_largest_rejected;
};

namespace qfit {

// plan.cpp: the plan, its results and the finish.
int make_plan(const double *z, std::int64_t n, const std::int32_t *series, Positions position,
              const quorvel_options &opt, std::unique_ptr<quorvel_plan> &out, quorvel_error *err);
// Fit j's z-values, member after member in step order, and its members' lengths.
void gather_fit(const quorvel_plan &P, std::int64_t j, double *z, std::int64_t *lengths, int workers);
// Fit j's gaps in the same order (the plan must space by position).
void gather_fit_gaps(const quorvel_plan &P, std::int64_t j, double *gap);
// Takes fit j's result: fit (parameters, BIC, iterations, convergence, notes), the lfdr of its
// steps in the order of gather_fit and each member's log-likelihood.
void take_fit(quorvel_plan &P, std::int64_t j, const quorvel_series_fit &fit, const double *lfdr,
              const double *loglik);
// Records fit j's results as written in place by a local run (lfdr and log-likelihoods).
void take_local_fit(quorvel_plan &P, std::int64_t j, const quorvel_series_fit &fit);
void take_failure(quorvel_plan &P, std::int64_t j, const quorvel_error &e);
// The first failed or pending fit in plan order: its code and error; QUORVEL_OK when none.
int first_failure(quorvel_plan &P, std::int64_t upto, quorvel_error *err);
int finish_plan(quorvel_plan &P, quorvel_result *&out, quorvel_error *err);

// schedule.cpp: running fits.
// Fit j of the plan on `workers` threads (ws: one Workspace per thread), its results taken
// into the plan (or its failure); progress after every EM iteration when given. result, when
// given, gets the driver's result (also of a failed fit: the default one).
// A cancelled run throws Cancelled and leaves the fit pending.
int run_plan_fit(quorvel_plan &P, std::int64_t j, int workers, Workspace *ws, const Progress *progress,
                 Cancel &cancel, quorvel_error *err, Candidate *result = nullptr);
// Every pending fit of the plan on its threads, as quorvel_fit runs them.
int run_plan(quorvel_plan &P, Cancel &cancel, quorvel_error *err);
// A driver for fit j of the plan, named for its messages.
int plan_driver(const quorvel_plan &P, std::int64_t j, Driver *&out, quorvel_error *err);
// One fit from its own data (see quorvel_run_fit).
int run_data_fit(const quorvel_fit_desc &d, const double *z, const double *gap, const std::int64_t *lengths,
                 const quorvel_options &opt, quorvel_series_fit &out, double *lfdr, double *loglik,
                 quorvel_error *err);
// E-steps of count series one after the other in z (see quorvel_esteps).
int run_esteps(const double *z, const double *gap, const std::int64_t *lengths, std::int64_t count, const quorvel_params &p,
               const quorvel_options &opt, double *stats, double *lfdr, double *loglik, quorvel_error *err);

} // namespace qfit

#endif
