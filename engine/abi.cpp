// The engine's C ABI (include/quorvel_fit.h): every exported function. Each one clears the
// caller's error, checks that what it was handed is there, supplies the default options and
// catches every C++ exception; the work is done in checks, study, plan, schedule, driver,
// decide and pass.
#include "cancel.h"
#include "checks.h"
#include "model.h"
#include "plan.h"
#include "threads.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifndef QUORVEL_FIT_VERSION
// A build that defines the macro itself keeps its own value; "unknown" is what quorvel_fit_version
// returns when it does not.
#define QUORVEL_FIT_VERSION "unknown"
#endif

// The opaque handle a C caller holds for stepwise EM. It owns the Driver behind it: wrap fills it
// and quorvel_driver_free deletes both. The functions that take a handle test the inner pointer as
// well as the handle.
struct quorvel_driver {
    qfit::Driver *d = nullptr;
};

namespace {
using namespace qfit;

const char *const kNeedsGaps =
    "the parameters space by position (rate > 0): their E-steps need the gaps, through quorvel_esteps_gaps";

// The plan and fit j exist and the plan is not spent.
int plan_fit(const quorvel_plan *plan, int64_t j, quorvel_error *err) {
    // The order matters: the plan must be known to exist before its finished flag and its fits are
    // read. err may be null, since fail then only returns the code; the calls without an error
    // argument rely on that.
    if (!plan)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no plan given");
    if (plan->finished)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the plan is already finished");
    // For a plan with 3 fits, j = 3 is refused with "the plan has no fit 3 (fits run 0 .. 2)".
    // Callers index plan->fits with j without a further check once this has passed.
    if (j < 0 || j >= int64_t(plan->fits.size()))
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "the plan has no fit " + std::to_string(j) + " (fits run 0 .. " +
                        std::to_string(int64_t(plan->fits.size()) - 1) + ")");
    return QUORVEL_OK;
}

// "centre 0.31, scale 1.24, tails of t with 6 degrees of freedom, lag-1 dependence 0.48": what
// makes an estimated null differ materially from N(0, 1).
std::string null_differences(double mean, double sd, double df, double rho) {
    // Two decimals suit differences that are reported only beyond 0.05, so a part that is named
    // does not print as zero.
    auto fmt = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    std::string out;
    // Puts the comma before every part but the first, whichever part that is. With mean 0.03 and
    // sd 1.24 the centre is skipped and the text starts with "scale 1.24", with no stray comma.
    auto add = [&](const std::string &part) { out += (out.empty() ? "" : ", ") + part; };
    if (std::fabs(mean) > 0.05)
        add("centre " + fmt(mean));
    if (std::fabs(sd - 1.0) > 0.05)
        add("scale " + fmt(sd));
    // The tails are named only below 30 degrees of freedom; a t with more is treated here as close
    // enough to a normal to go unmentioned.
    if (df < 30.0) {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", df);
        add(std::string("tails of t with ") + b + " degrees of freedom");
    }
    if (std::fabs(rho) > 0.05)
        add("lag-1 dependence " + fmt(rho));
    return out;
}

// Two notes get the fit's own numbers put into their text, and only when null_not_standard agrees
// that those numbers depart from N(0, 1). In all other cases the fixed text of quorvel_note_text
// is returned, so a caller gets a sentence for any note.
std::string describe_note(const quorvel_series_fit &f, unsigned note) {
    const quorvel_params &p = f.params;
    if (note == QUORVEL_NOTE_NULL_NOT_STANDARD && null_not_standard(p.null_mean, p.null_sd, p.null_df, p.null_rho))
        return "the null is not N(0, 1): " + null_differences(p.null_mean, p.null_sd, p.null_df, p.null_rho) +
               " (estimated; a theoretical null would not be valid here)";
    // null_check holds the centre, sd, degrees of freedom and lag-1 dependence in that order, the
    // same order as the arguments of null_not_standard and null_differences. It describes an
    // estimated null that was compared with the theoretical one, not the null in params.
    const double *c = f.null_check;
    if (note == QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL && null_not_standard(c[0], c[1], c[2], c[3]))
        return "the z-values do not look N(0, 1) under the null (an estimated null, with " +
               null_differences(c[0], c[1], c[2], c[3]) +
               ", has the lower BIC): the FDR may not be controlled; use the empirical null (--null empirical; "
               "null = \"empirical\" in Python and R)";
    return quorvel_note_text(note);
}

// Takes ownership of d at once. If allocating the handle throws, hold deletes the Driver on the
// way out; release gives it to the handle only after the allocation has succeeded.
quorvel_driver *wrap(Driver *d) {
    std::unique_ptr<Driver> hold(d);
    quorvel_driver *out = new quorvel_driver;
    out->d = hold.release();
    return out;
}

} // namespace

extern "C" {

// --- options and notes ---------------------------------------------------------------------------

void quorvel_options_init(quorvel_options *opt) {
    if (opt)
        *opt = default_options();
}

// Null options are valid, because the calls that take options read null as the defaults. Otherwise
// the first option out of range, in table order, is the one reported.
int quorvel_options_check(const quorvel_options *opt, quorvel_error *err) {
    clear(err);
    return opt ? check_options(*opt, err) : int(QUORVEL_OK);
}

int quorvel_option_check(int option, double value, quorvel_error *err) {
    clear(err);
    return guard(err, [&] { return check_option(option, value, err); });
}

// There is no error argument, so an unknown option number and a missing out both come back as the
// bare code. Meant for callers that build their own option lists or messages from the engine's
// table.
int quorvel_option_bounds(int option, quorvel_option_range *out) {
    if (!out)
        return QUORVEL_E_INPUT;
    return option_bounds(option, *out) ? int(QUORVEL_OK) : int(QUORVEL_E_INPUT);
}

// Returns string literals, which the caller must not free and may keep. The switch matches one
// note at a time: a union of several bits falls to "unknown note", so a caller has to split a
// fit's notes into bits first.
const char *quorvel_note_text(unsigned note) {
    switch (note) {
    case QUORVEL_NOTE_NOT_CONVERGED:
        return "EM stopped at max_iter before converging";
    case QUORVEL_NOTE_INIT_BOUND:
        return "an initial probability is on its bound (0.01 or 0.99)";
    case QUORVEL_NOTE_SD_FLOOR:
        return "a signal component's sd is on its floor (half the null's sd)";
    case QUORVEL_NOTE_TRANS_BOUND:
        return "a state almost never persists: the chain is degenerate";
    case QUORVEL_NOTE_COLLAPSED:
        return "a component lost all its mass and kept its previous parameters";
    case QUORVEL_NOTE_POOLED:
        return "too short to fit alone: parameters shared with other series";
    case QUORVEL_NOTE_ALL_REJECTED:
        return "every step of the series is rejected";
    case QUORVEL_NOTE_NO_SIGNAL:
        return "no evidence of signal: the null-only model has the lower BIC, so every lfdr is 1";
    case QUORVEL_NOTE_NULL_NOT_STANDARD:
        return "the estimated null is not N(0, 1) (a theoretical null would not be valid here)";
    case QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL:
        return "the z-values do not look N(0, 1) under the null: the FDR may not be controlled; use the empirical "
               "null (--null empirical; null = \"empirical\" in Python and R)";
    case QUORVEL_NOTE_NULL_BOUND:
        return "a parameter of the estimated null is on its bound (sd 0.1, 2 degrees of freedom or lag-1 "
               "dependence 0.95 or -0.95)";
    case QUORVEL_NOTE_SIGNAL_AT_CENTRE:
        return "a fit whose signal took the centre of the null (it cannot tell signal from null there) was "
               "dropped; more signal components (or automatic ones) may fit";
    case QUORVEL_NOTE_MORE_COMPONENTS:
        return "two signal components fit far better than one (BIC lower by more than 10): one component "
               "misdescribes this signal and the FDR may not be controlled; use two or automatic components "
               "(--components auto; components = \"auto\" in Python and R)";
    default:
        return "unknown note";
    }
}

// Works like snprintf: the return value is the full length without the terminating NUL, even when
// the text was cut to size - 1 characters. A caller can pass a null buf to learn the length,
// allocate one more than that and call again.
int quorvel_note_describe(const quorvel_series_fit *fit, unsigned note, char *buf, size_t size) {
    // note must be exactly one known bit. Subtracting 1 flips the lowest set bit and those below
    // it, so 8 & 7 is 0 and passes, while 6 & 5 is 4 and is refused as two notes at once.
    if (!fit || note == 0 || (note & (note - 1)) != 0 || note >= (1u << QUORVEL_NOTE_BITS))
        return -1;
    const std::string text = describe_note(*fit, note);
    if (buf && size > 0)
        std::snprintf(buf, size, "%s", text.c_str());
    return int(text.size());
}

int quorvel_note_bits(void) { return QUORVEL_NOTE_BITS; }
unsigned quorvel_notes_warned(void) { return QUORVEL_NOTES_WARNED; }

// --- the whole job and its result ------------------------------------------------------------

static int fit_at(const double *z, int64_t n, const int32_t *series, Positions position, const quorvel_options *opt,
                  quorvel_result **result, quorvel_error *err) {
    // Shared body of the two whole-job calls. The result pointer is nulled before any work, so
    // after a failure the caller holds null rather than a stale pointer.
    clear(err);
    if (!result)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no place for the result given");
    *result = nullptr;
    return guard(err, [&] {
        // Null options become the defaults here, and everything below works from this local copy,
        // which outlives the plan and the Cancel built from it.
        const quorvel_options o = opt ? *opt : default_options();
        std::unique_ptr<quorvel_plan> plan;
        // Must be constructed on the caller's own thread, because it records the current thread as
        // the one allowed to ask the callback.
        Cancel cancel(o);
        int rc = make_plan(z, n, series, position, o, plan, err);
        if (rc == QUORVEL_OK) {
            // Asks for cancellation once between planning and fitting. The first check is always
            // due, so a caller that has already cancelled leaves here by exception, before an EM
            // iteration has run; the unique_ptr frees the plan.
            cancel.check();
            rc = run_plan(*plan, cancel, err);
        }
        // The result goes through a local pointer and reaches the caller only when planning,
        // running and finishing have all returned QUORVEL_OK.
        quorvel_result *r = nullptr;
        if (rc == QUORVEL_OK)
            rc = finish_plan(*plan, r, err);
        if (rc == QUORVEL_OK)
            *result = r;
        return rc;
    });
}

// Positions carries either doubles or 64-bit integers, with the other pointer null. Passing a null
// position leaves both null.
int quorvel_fit(const double *z, int64_t n, const int32_t *series, const double *position, const quorvel_options *opt,
                quorvel_result **result, quorvel_error *err) {
    return fit_at(z, n, series, Positions{position, nullptr}, opt, result, err);
}

// Integer positions travel as integers rather than being converted at this boundary: a double
// holds whole numbers exactly only up to 2^53, so large neighbouring positions could otherwise
// become equal.
int quorvel_fit_i64(const double *z, int64_t n, const int32_t *series, const int64_t *position,
                    const quorvel_options *opt, quorvel_result **result, quorvel_error *err) {
    return fit_at(z, n, series, Positions{nullptr, position}, opt, result, err);
}

int64_t quorvel_result_steps(const quorvel_result *r) { return r ? r->n : 0; }
// This and the next two accessors lend a pointer into the result, with one entry per step. The
// caller must not free it or use it after quorvel_result_free.
const double *quorvel_result_lfdr(const quorvel_result *r) { return r ? r->lfdr.get() : nullptr; }
const double *quorvel_result_qvalue(const quorvel_result *r) { return r ? r->qvalue.get() : nullptr; }
const uint8_t *quorvel_result_reject(const quorvel_result *r) { return r ? r->reject.get() : nullptr; }
int32_t quorvel_result_series_count(const quorvel_result *r) { return r ? int32_t(r->fits.size()) : 0; }
// Copies the fit out, so the copy stays usable after the result is freed. out is left untouched
// when s is not a series of the result.
int quorvel_result_series(const quorvel_result *r, int32_t s, quorvel_series_fit *out) {
    if (!r || !out || s < 0 || std::size_t(s) >= r->fits.size())
        return QUORVEL_E_INPUT;
    *out = r->fits[std::size_t(s)];
    return QUORVEL_OK;
}
double quorvel_result_loglik(const quorvel_result *r) { return r ? r->loglik : 0.0; }
int64_t quorvel_result_rejected(const quorvel_result *r) { return r ? r->rejected : 0; }
// A missing result gives NaN, not 0, since 0 could be taken for a real BIC.
double quorvel_result_bic(const quorvel_result *r) { return r ? r->bic : std::numeric_limits<double>::quiet_NaN(); }
double quorvel_result_largest_rejected(const quorvel_result *r) {
    return r ? r->largest_rejected : std::numeric_limits<double>::quiet_NaN();
}
// NaN stands for a missing result or a series number out of range; the range is taken from the
// vector that is read.
double quorvel_result_series_largest_rejected(const quorvel_result *r, int32_t s) {
    if (!r || s < 0 || std::size_t(s) >= r->series_largest_rejected.size())
        return std::numeric_limits<double>::quiet_NaN();
    return r->series_largest_rejected[std::size_t(s)];
}
// Returns -1 for a bad series, because 0 is a proper answer for a series without rejections.
int64_t quorvel_result_series_rejected(const quorvel_result *r, int32_t s) {
    if (!r || s < 0 || std::size_t(s) >= r->series_rejected.size())
        return -1;
    return r->series_rejected[std::size_t(s)];
}
// Deleting null is a no-op in C++, so callers may free unconditionally after a failed fit.
void quorvel_result_free(quorvel_result *r) { delete r; }

// Decides from lfdr values the caller already has, without a fit. All values are checked before
// decide runs, so bad input leaves qvalue and reject unwritten. n = 0 is accepted, even with a
// null lfdr, and writes nothing.
int quorvel_decide(const double *lfdr, int64_t n, double q, double *qvalue, uint8_t *reject, quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        if (n < 0 || (n > 0 && !lfdr))
            return fail(err, QUORVEL_E_INPUT, -1, -1, "no lfdr values given (n = " + std::to_string(n) + ")");
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with 0 and 1. The lfdr test below uses the same form but lets 0 and 1 through.
        if (!(q > 0 && q < 1))
            return fail(err, QUORVEL_E_INPUT, -1, -1, "q must lie in (0, 1), got " + num(q));
        for (int64_t i = 0; i < n; ++i)
            if (!(lfdr[i] >= 0 && lfdr[i] <= 1))
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            "lfdr " + std::to_string(i) + " is " + num(lfdr[i]) + ", not in [0, 1]");
        if (n > 0)
            decide(lfdr, n, q, qvalue, reject, qcommon::available_cpus());
        return int(QUORVEL_OK);
    });
}

// --- the pass --------------------------------------------------------------------------------

int quorvel_pass(const double *f0, const double *f1, const double *trans, const double init[2], int64_t n,
                 double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi, double *loglik,
                 quorvel_error *err) {
    // This call and quorvel_pass_checked differ only in the flag before err, false here and true
    // there; arrays, layout and results are otherwise passed on alike.
    clear(err);
    return guard(err, [&] { return pass(f0, f1, trans, init, n, alpha, beta, scale, lfdr, gamma, xi, loglik, false, err); });
}

int quorvel_pass_checked(const double *f0, const double *f1, const double *trans, const double init[2], int64_t n,
                         double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi,
                         double *loglik, quorvel_error *err) {
    clear(err);
    return guard(err, [&] { return pass(f0, f1, trans, init, n, alpha, beta, scale, lfdr, gamma, xi, loglik, true, err); });
}

// Runs the input check alone and computes nothing. matrices says how many 2x2 matrices trans
// holds: 1 for all moves or n - 1, one per move.
int quorvel_pass_check(const double *f0, const double *f1, const double *trans, int64_t matrices, const double init[2],
                       int64_t n, quorvel_error *err) {
    clear(err);
    return guard(err, [&] { return check_pass_input(f0, f1, trans, matrices, init, n, err); });
}

// --- EM in steps -----------------------------------------------------------------------------

int quorvel_stats_length_for(const quorvel_params *p) {
    return p && p->components >= 0 && p->components <= QUORVEL_MAX_COMPONENTS ? stats_length(*p) : 0;
}

quorvel_driver *quorvel_driver_new(const double *z, int64_t n, const quorvel_options *opt, quorvel_error *err) {
    return quorvel_driver_new_gaps(z, nullptr, n, opt, err);
}

// Starts an EM fit whose E-steps the caller computes. The loop is quorvel_driver_params, an E-step
// at those parameters, then quorvel_driver_feed, repeated until params returns 1;
// quorvel_driver_result then gives the fit. The handle is the caller's to free.
quorvel_driver *quorvel_driver_new_gaps(const double *z, const double *gap, int64_t n, const quorvel_options *opt,
                                        quorvel_error *err) {
    clear(err);
    quorvel_driver *out = nullptr;
    // The code returned by guard is dropped on purpose: out stays null unless every step
    // succeeded, and the reason is in err.
    guard(err, [&] {
        const quorvel_options o = opt ? *opt : default_options();
        int rc = check_options(o, err);
        if (rc != QUORVEL_OK)
            return rc;
        if (n < 2 || !z)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a fit needs at least 2 z-values, got " + std::to_string(n));
        if ((rc = check_z(z, n, 0, err)) != QUORVEL_OK)
            return rc;
        // The options have to be checked before this, as spacing decides whether gaps are needed
        // at all. With spacing by steps a gap array is neither checked nor used.
        if (o.spacing == QUORVEL_SPACING_POSITION && (rc = check_gaps(gap, n, 1, err)) != QUORVEL_OK)
            return rc;
        Driver *d = nullptr;
        rc = Driver::create(z, n, o, d, err, "the series", o.spacing == QUORVEL_SPACING_POSITION ? gap : nullptr);
        if (rc != QUORVEL_OK)
            return rc;
        // From here the handle owns the Driver; before this line no handle exists to free.
        out = wrap(d);
        return int(QUORVEL_OK);
    });
    return out;
}

int quorvel_driver_params(const quorvel_driver *d, quorvel_params *out) {
    if (!d || !d->d || !out)
        return QUORVEL_E_INPUT;
    // Returning 1 tells the caller's loop to stop. The parameters are then those of the final
    // result, not a further point to evaluate.
    if (d->d->done()) {
        *out = d->d->result().params;
        return 1;
    }
    *out = d->d->params();
    return QUORVEL_OK;
}

int quorvel_driver_feed(quorvel_driver *d, const double *stats, quorvel_error *err) {
    clear(err);
    if (!d || !d->d || !stats)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no driver or no statistics given");
    return guard(err, [&] { return d->d->feed(stats, err); });
}

// Refused until the driver is done, so a caller cannot take an unfinished state for a fit. It may
// be called repeatedly, as it only copies.
int quorvel_driver_result(const quorvel_driver *d, quorvel_series_fit *out) {
    if (!d || !d->d || !out || !d->d->done())
        return QUORVEL_E_INPUT;
    *out = series_fit(d->d->result(), d->d->steps());
    return QUORVEL_OK;
}

// The handle has no destructor that frees the Driver, so both deletes are needed, the inner one
// first while the handle can still be read.
void quorvel_driver_free(quorvel_driver *d) {
    if (d) {
        delete d->d;
        delete d;
    }
}

// One E-step over one series, for a caller that runs a driver itself. The statistics come back in
// the layout quorvel_driver_feed takes, quorvel_stats_length_for(p) doubles long.
int quorvel_estep(const double *z, int64_t n, const quorvel_params *p, const quorvel_options *opt, double *stats,
                  quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        const quorvel_options o = opt ? *opt : default_options();
        int rc = check_options(o, err);
        if (rc != QUORVEL_OK)
            return rc;
        if (n < 1 || n > INT32_MAX || !z || !stats)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a series has 1 .. 2^31 - 1 steps, got " + std::to_string(n));
        if ((rc = check_z(z, n, 0, err)) != QUORVEL_OK)
            return rc;
        if ((rc = check_params(p, err)) != QUORVEL_OK)
            return rc;
        // Parameters with positive rates need the distance between steps, which this signature
        // cannot carry, so they are refused rather than treated as evenly spaced.
        if (spaced(*p))
            return fail(err, QUORVEL_E_INPUT, -1, -1, kNeedsGaps);
        Workspace w;
        const int len = stats_length(*p);
        // The E-step writes to a private buffer, copied out only when every statistic is finite. A
        // failed call thus leaves the caller's stats as they were.
        std::vector<double> s(static_cast<std::size_t>(len));
        estep(z, n, *p, w, s.data(), nullptr);
        for (int i = 0; i < len; ++i)
            if (!std::isfinite(s[std::size_t(i)]))
                return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the E-step gave a non-finite statistic");
        std::memcpy(stats, s.data(), std::size_t(len) * sizeof(double));
        return int(QUORVEL_OK);
    });
}

// The E-steps of several series in one call. Only the presence of the required pointers is tested
// here; gap, lfdr and loglik are passed on as given, and run_esteps does the rest.
int quorvel_esteps_gaps(const double *z, const double *gap, const int64_t *lengths, int64_t count,
                        const quorvel_params *p, const quorvel_options *opt, double *stats, double *lfdr,
                        double *loglik, quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        if (count < 1 || !z || !lengths || !stats)
            return fail(err, QUORVEL_E_INPUT, -1, -1,
                        "z, lengths and stats must be given for 1 or more series, got " + std::to_string(count));
        if (!p)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "no parameters given");
        const quorvel_options o = opt ? *opt : default_options();
        return run_esteps(z, gap, lengths, count, *p, o, stats, lfdr, loglik, err);
    });
}

int quorvel_esteps(const double *z, const int64_t *lengths, int64_t count, const quorvel_params *p,
                   const quorvel_options *opt, double *stats, double *lfdr, double *loglik, quorvel_error *err) {
    return quorvel_esteps_gaps(z, nullptr, lengths, count, p, opt, stats, lfdr, loglik, err);
}

// Sums statistics element by element, so parts computed separately can be combined before one
// feed. Both arrays must have the length for the same p; with a null p or a bad component count
// the length is 0 and acc is unchanged.
void quorvel_stats_add_for(double *acc, const double *part, const quorvel_params *p) {
    const int len = quorvel_stats_length_for(p);
    for (int i = 0; i < len; ++i)
        acc[i] += part[i];
}

// Computes the lfdr of each step at given parameters, without fitting. Statistics are produced
// along the way and discarded. Results are buffered and checked first, so lfdr and loglik are
// written only on success.
int quorvel_posterior(const double *z, int64_t n, const quorvel_params *p, double *lfdr, double *loglik,
                      quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        if (n < 1 || n > INT32_MAX || !z || !lfdr)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a series has 1 .. 2^31 - 1 steps, got " + std::to_string(n));
        int rc = check_z(z, n, 0, err);
        if (rc != QUORVEL_OK)
            return rc;
        if ((rc = check_params(p, err)) != QUORVEL_OK)
            return rc;
        if (spaced(*p))
            return fail(err, QUORVEL_E_INPUT, -1, -1, kNeedsGaps);
        Workspace w;
        std::vector<double> s(static_cast<std::size_t>(stats_length(*p))), lf(static_cast<std::size_t>(n));
        const double ll = estep(z, n, *p, w, s.data(), lf.data());
        for (int64_t i = 0; i < n; ++i)
            if (!(lf[std::size_t(i)] >= 0 && lf[std::size_t(i)] <= 1))
                return fail(err, QUORVEL_E_NUMERIC, i, -1, "the lfdr of step " + std::to_string(i) + " is not finite");
        if (!std::isfinite(ll))
            return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the log-likelihood is not finite");
        std::memcpy(lfdr, lf.data(), std::size_t(n) * sizeof(double));
        if (loglik)
            *loglik = ll;
        return int(QUORVEL_OK);
    });
}

int64_t quorvel_min_steps(const quorvel_options *opt, int components) {
    const bool emp = opt && opt->null_model == QUORVEL_NULL_EMPIRICAL;
    // Automatic components ask for the minimum of the smallest choice, one component. A count
    // outside 1 .. 10 gives -1 instead of a number of steps.
    const int L = components == QUORVEL_AUTO_COMPONENTS ? 1 : components;
    if (L < 1 || L > QUORVEL_MAX_COMPONENTS)
        return -1;
    return min_steps(emp, L);
}

// --- plan, run, finish -----------------------------------------------------------------------

static int plan_at(const double *z, int64_t n, const int32_t *series, Positions position, const quorvel_options *opt,
                   quorvel_plan **plan, quorvel_error *err) {
    clear(err);
    if (!plan)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no place for the plan given");
    *plan = nullptr;
    return guard(err, [&] {
        const quorvel_options o = opt ? *opt : default_options();
        // The plan stays in the unique_ptr until make_plan has succeeded. Then release passes it
        // to the caller, who ends it with quorvel_plan_free.
        std::unique_ptr<quorvel_plan> p;
        const int rc = make_plan(z, n, series, position, o, p, err);
        if (rc == QUORVEL_OK)
            *plan = p.release();
        return rc;
    });
}

int quorvel_plan_new(const double *z, int64_t n, const int32_t *series, const double *position,
                     const quorvel_options *opt, quorvel_plan **plan, quorvel_error *err) {
    return plan_at(z, n, series, Positions{position, nullptr}, opt, plan, err);
}

int quorvel_plan_new_i64(const double *z, int64_t n, const int32_t *series, const int64_t *position,
                         const quorvel_options *opt, quorvel_plan **plan, quorvel_error *err) {
    return plan_at(z, n, series, Positions{nullptr, position}, opt, plan, err);
}

int32_t quorvel_plan_series_count(const quorvel_plan *plan) { return plan ? plan->st.S : 0; }

int64_t quorvel_plan_series_steps(const quorvel_plan *plan, int32_t s) {
    // The series bounds must be there before steps(s) can be computed, hence the test for an empty
    // begin besides the range of s.
    if (!plan || s < 0 || s >= plan->st.S || plan->st.begin.empty())
        return -1;
    return plan->st.steps(s);
}

int64_t quorvel_plan_fit_count(const quorvel_plan *plan) { return plan ? int64_t(plan->fits.size()) : 0; }

int quorvel_plan_fit(const quorvel_plan *plan, int64_t j, quorvel_fit_desc *out) {
    if (!plan || !out || j < 0 || j >= int64_t(plan->fits.size()))
        return QUORVEL_E_INPUT;
    *out = plan->desc(j);
    return QUORVEL_OK;
}

// codes needs room for every member of fit j; the function cannot check its size.
int quorvel_plan_fit_members(const quorvel_plan *plan, int64_t j, int32_t *codes) {
    if (!plan || !codes || j < 0 || j >= int64_t(plan->fits.size()))
        return QUORVEL_E_INPUT;
    const PlanFit &f = plan->fits[std::size_t(j)];
    for (int32_t i = 0; i < f.members; ++i)
        codes[i] = plan->member(f, i);
    return QUORVEL_OK;
}

// Copies out the data of fit j for a caller that runs the fit elsewhere. Unlike the plain queries
// it also refuses a finished plan. With no error argument, messages are dropped and only the code
// remains.
int quorvel_plan_fit_data(const quorvel_plan *plan, int64_t j, double *z, int64_t *lengths) {
    if (plan_fit(plan, j, nullptr) != QUORVEL_OK)
        return QUORVEL_E_INPUT;
    return guard(nullptr, [&] {
        gather_fit(*plan, j, z, lengths, plan->workers);
        return int(QUORVEL_OK);
    });
}

int quorvel_plan_fit_gaps(const quorvel_plan *plan, int64_t j, double *gap) {
    // A plan without gaps has nothing to give, which is reported as bad input rather than as an
    // array of zeros.
    if (plan_fit(plan, j, nullptr) != QUORVEL_OK || !plan->gap || !gap)
        return QUORVEL_E_INPUT;
    return guard(nullptr, [&] {
        gather_fit_gaps(*plan, j, gap);
        return int(QUORVEL_OK);
    });
}

// Runs one fit and leaves its outcome in the plan, so fits can be run in whatever order the caller
// picks before quorvel_plan_finish.
int quorvel_plan_run(quorvel_plan *plan, int64_t j, quorvel_error *err) {
    clear(err);
    int rc = plan_fit(plan, j, err);
    if (rc != QUORVEL_OK)
        return rc;
    return guard(err, [&] {
        const Progress progress{plan->opt};
        // One workspace per thread that can be busy, and no more threads than members are useful:
        // 8 workers and 3 members give 3. The outer max keeps at least one workspace.
        const int k = std::max(1, std::min(plan->workers, plan->fits[std::size_t(j)].members));
        std::vector<Workspace> ws(static_cast<std::size_t>(k));
        Cancel cancel(plan->opt);
        return run_plan_fit(*plan, j, plan->workers, ws.data(), &progress, cancel, err);
    });
}

int quorvel_plan_run_all(quorvel_plan *plan, quorvel_error *err) {
    clear(err);
    // The same tests as in plan_fit, without a fit number, so that a plan with no fits is not
    // refused for want of fit 0.
    if (!plan)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no plan given");
    if (plan->finished)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the plan is already finished");
    return guard(err, [&] {
        Cancel cancel(plan->opt);
        return run_plan(*plan, cancel, err);
    });
}

// The driver for fit j, for callers that compute the E-steps themselves. What it yields does not
// flow back by itself: the caller hands the outcome to quorvel_plan_set_fit or
// quorvel_plan_set_error. Null means failure, explained in err.
quorvel_driver *quorvel_plan_driver(const quorvel_plan *plan, int64_t j, quorvel_error *err) {
    clear(err);
    if (plan_fit(plan, j, err) != QUORVEL_OK)
        return nullptr;
    quorvel_driver *out = nullptr;
    guard(err, [&] {
        Driver *d = nullptr;
        const int rc = plan_driver(*plan, j, d, err);
        if (rc == QUORVEL_OK)
            out = wrap(d);
        return rc;
    });
    return out;
}

// Stores a fit made outside the plan in place of quorvel_plan_run. lfdr and loglik are required
// here, although some calls that produce them treat loglik as optional.
int quorvel_plan_set_fit(quorvel_plan *plan, int64_t j, const quorvel_series_fit *fit, const double *lfdr,
                         const double *loglik, quorvel_error *err) {
    clear(err);
    int rc = plan_fit(plan, j, err);
    if (rc != QUORVEL_OK)
        return rc;
    if (!fit || !lfdr || !loglik)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the fit, its lfdr and its log-likelihoods must be given");
    // The struct comes from the caller, so its component count is checked before anything can use
    // it as a loop bound over the parameter arrays.
    if (fit->params.components < 0 || fit->params.components > QUORVEL_MAX_COMPONENTS)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "params.components must be 0 .. 10, got " + std::to_string(fit->params.components));
    return guard(err, [&] {
        take_fit(*plan, j, *fit, lfdr, loglik);
        return int(QUORVEL_OK);
    });
}

// Records that fit j failed elsewhere. The code must lie between QUORVEL_E_INPUT and
// QUORVEL_E_CANCELLED, so a success cannot be stored as a failure.
int quorvel_plan_set_error(quorvel_plan *plan, int64_t j, const quorvel_error *failure, quorvel_error *err) {
    clear(err);
    int rc = plan_fit(plan, j, err);
    if (rc != QUORVEL_OK)
        return rc;
    if (!failure || failure->code < QUORVEL_E_INPUT || failure->code > QUORVEL_E_CANCELLED)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the failure must carry an error code (QUORVEL_E_*)");
    return guard(err, [&] {
        // The caller filled the message and may have left out the terminator. The struct is const,
        // so a copy is taken and its last byte set to NUL, which bounds every later read of the
        // text.
        quorvel_error e = *failure;
        e.message[sizeof e.message - 1] = '\0';
        take_failure(*plan, j, e);
        return int(QUORVEL_OK);
    });
}

int quorvel_plan_finish(quorvel_plan *plan, quorvel_result **result, quorvel_error *err) {
    clear(err);
    // The result pointer is checked and nulled before the plan is looked at, so even a call
    // without a plan leaves null behind.
    if (!result)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no place for the result given");
    *result = nullptr;
    if (!plan)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no plan given");
    return guard(err, [&] {
        quorvel_result *r = nullptr;
        const int rc = finish_plan(*plan, r, err);
        if (rc == QUORVEL_OK)
            *result = r;
        return rc;
    });
}

void quorvel_plan_free(quorvel_plan *plan) { delete plan; }

int quorvel_run_fit(const quorvel_fit_desc *desc, const double *z, const int64_t *lengths, const quorvel_options *opt,
                    quorvel_series_fit *out, double *lfdr, double *loglik, quorvel_error *err) {
    return quorvel_run_fit_gaps(desc, z, nullptr, lengths, opt, out, lfdr, loglik, err);
}

// Runs a described fit on data alone, with no plan in hand, which allows it to happen in another
// process. Its outputs are the ones quorvel_plan_set_fit expects back.
int quorvel_run_fit_gaps(const quorvel_fit_desc *desc, const double *z, const double *gap, const int64_t *lengths,
                         const quorvel_options *opt, quorvel_series_fit *out, double *lfdr, double *loglik,
                         quorvel_error *err) {
    clear(err);
    if (!desc || !z || !lengths || !out || !lfdr || !loglik)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the fit's description, data and outputs must be given");
    return guard(err, [&] {
        const quorvel_options o = opt ? *opt : default_options();
        return run_data_fit(*desc, z, gap, lengths, o, *out, lfdr, loglik, err);
    });
}

const char *quorvel_fit_version(void) { return QUORVEL_FIT_VERSION; }

} // extern "C"
