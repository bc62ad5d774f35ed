// The engine's input checks and their messages: the options against the one table of their
// ranges, z-values, parameters, the inputs of a pass, and the diagnosis of a failed pass.
#include "checks.h"
#include "model.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qfit {

// Returns the code it was given, so that a check can report and leave in one statement. Index and
// series are -1 when the error belongs to no element. The text goes through "%s", so percent signs
// in it are harmless, and snprintf cuts it to fit and terminates it.
int fail(quorvel_error *err, int code, std::int64_t index, std::int32_t series, const std::string &msg) {
    if (err) {
        err->code = code;
        err->index = index;
        err->series = series;
        std::snprintf(err->message, sizeof err->message, "%s", msg.c_str());
    }
    return code;
}

// Zeroing empties the message, but index and series must then be set to -1, because 0 would name
// the first element.
void clear(quorvel_error *err) {
    if (err) {
        std::memset(err, 0, sizeof *err);
        err->code = QUORVEL_OK;
        err->index = -1;
        err->series = -1;
    }
}

// Seventeen significant digits identify any double exactly, at the cost of looks: 0.1 prints as
// 0.10000000000000001. Use shortest where the text should be readable.
std::string num(double v) {
    if (std::isnan(v))
        return "NaN"; // whatever its sign bit, as shortest() prints it
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Finds the fewest digits that read back as the same double. For 0.25 one digit gives 0.2, which
// differs, and two give 0.25, which ends the loop. Seventeen digits always suffice, so b holds an
// exact text even if no earlier one matched.
std::string shortest(double v) {
    if (std::isnan(v))
        return "NaN"; // whatever its sign bit
    // Infinities are spelled out here, so the search for digits sees finite values only.
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    char b[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(b, sizeof b, "%.*g", digits, v);
        if (std::strtod(b, nullptr) == v)
            break;
    }
    return b;
}

// The values must agree with the default_value column of kRules, which option_bounds reports to
// callers; nothing ties the two together in code.
quorvel_options default_options() {
    quorvel_options o;
    // Clears the whole struct first, so a field that is not set below starts as zero or null
    // rather than as garbage.
    std::memset(&o, 0, sizeof o);
    o.null_model = QUORVEL_NULL_EMPIRICAL;
    o.components = 2;
    o.model = QUORVEL_MODEL_SHARED;
    o.q = 0.1;
    o.tol = 1e-8;
    o.max_iter = 500;
    o.threads = 0;
    o.accelerate = 1;
    o.progress = nullptr;
    o.progress_context = nullptr;
    o.cancel = nullptr;
    o.cancel_context = nullptr;
    o.spacing = QUORVEL_SPACING_STEPS;
    return o;
}

namespace {

// Every option's range, in the order of QUORVEL_OPTION_*. The message of a value out of range
// is "<name> <verb> <range>, got <value>".
struct Rule {
    const char *name;
    // Options that are integers in quorvel_options; a fractional value is out of range for them
    // even between min and max.
    bool whole;
    double min, max;
    // An open end excludes the bound itself: q may be neither 0 nor 1, while tol excludes 0 but
    // allows its maximum.
    bool min_open, max_open;
    double default_value;
    const char *verb;
    // Shown to users as written and not derived from min and max, so a changed limit needs its
    // text changed too.
    const char *range;
};

// Rows are found by position alone, so a new option needs its row here, its QUORVEL_OPTION_*
// number and its place in the values of check_options to line up.
const Rule kRules[QUORVEL_OPTION_COUNT] = {
    {"null_model", true, 0, 1, false, false, QUORVEL_NULL_EMPIRICAL, "must be",
     "QUORVEL_NULL_THEORETICAL or QUORVEL_NULL_EMPIRICAL"},
    {"components", true, 0, QUORVEL_MAX_COMPONENTS, false, false, 2, "must be", "1 .. 10 or 0 (automatic)"},
    {"model", true, 0, 1, false, false, QUORVEL_MODEL_SHARED, "must be",
     "QUORVEL_MODEL_PER_SERIES or QUORVEL_MODEL_SHARED"},
    {"q", false, 0, 1, true, true, 0.1, "must lie in", "(0, 1)"},
    {"tol", false, 0, QUORVEL_MAX_TOL, true, false, 1e-8, "must lie in", "(0, 0.01]"},
    {"max_iter", true, 1, QUORVEL_MAX_ITER, false, false, 500, "must lie in", "1 .. 1000000"},
    {"threads", true, 0, QUORVEL_MAX_THREADS, false, false, 0, "must be", "1 .. 1024 or 0 (all cores)"},
    {"accelerate", true, 0, 1, false, false, 1, "must be", "0 (plain EM) or 1 (accelerated)"},
    {"spacing", true, 0, 1, false, false, QUORVEL_SPACING_STEPS, "must be",
     "QUORVEL_SPACING_STEPS or QUORVEL_SPACING_POSITION"},
};

// For components, 2.5 lies between 0 and 10 but its floor is 2, so it fails; for q, 0 fails
// because its lower end is open. An infinite value fails one of the bounds.
bool within(const Rule &r, double v) {
    const bool above = r.min_open ? v > r.min : v >= r.min;
    const bool below = r.max_open ? v < r.max : v <= r.max;
    return above && below && (!r.whole || v == std::floor(v)); // NaN fails every comparison
}

} // namespace

// The value comes as a double whatever the option's type, so one path serves all of them. For q =
// 1 the message reads "q must lie in (0, 1), got 1".
int check_option(int option, double value, quorvel_error *err) {
    if (option < 0 || option >= QUORVEL_OPTION_COUNT)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no option " + std::to_string(option) + " (options run 0 .. " +
                                                      std::to_string(QUORVEL_OPTION_COUNT - 1) + ")");
    const Rule &r = kRules[option];
    if (!within(r, value))
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    std::string(r.name) + " " + r.verb + " " + r.range + ", got " + num(value));
    return QUORVEL_OK;
}

// Leaves out untouched for an unknown option. The name and range pointers it hands out refer to
// string literals, so they stay valid and are not to be freed.
bool option_bounds(int option, quorvel_option_range &out) {
    if (option < 0 || option >= QUORVEL_OPTION_COUNT)
        return false;
    const Rule &r = kRules[option];
    std::memset(&out, 0, sizeof out);
    out.name = r.name;
    out.whole = r.whole ? 1 : 0;
    out.min = r.min;
    out.max = r.max;
    out.min_open = r.min_open ? 1 : 0;
    out.max_open = r.max_open ? 1 : 0;
    out.default_value = r.default_value;
    out.range = r.range;
    return true;
}

int check_options(const quorvel_options &o, quorvel_error *err) {
    // The order must match kRules, as the loop pairs value i with row i; a swap would test one
    // option against another's range. The loop stops at the first failure, so err describes the
    // lowest-numbered bad option.
    const double values[QUORVEL_OPTION_COUNT] = {double(o.null_model), double(o.components), double(o.model), o.q,
                                                 o.tol, double(o.max_iter), double(o.threads),
                                                 double(o.accelerate), double(o.spacing)};
    for (int i = 0; i < QUORVEL_OPTION_COUNT; ++i) {
        const int rc = check_option(i, values[i], err);
        if (rc != QUORVEL_OK)
            return rc;
    }
    return QUORVEL_OK;
}

// offset is the place of z[0] in the caller's whole array. When a part is checked, index and
// message still name the caller's element: i = 4 with offset 100 is reported as z-value 104.
int check_z(const double *z, std::int64_t n, std::int64_t offset, quorvel_error *err) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = z[i];
        // NaN needs a test of its own, because the comparison with the bound below is false for it
        // and would let it pass.
        if (std::isnan(v))
            return fail(err, QUORVEL_E_INPUT, offset + i, -1, "z-value " + std::to_string(offset + i) + " is NaN");
        if (std::isinf(v))
            return fail(err, QUORVEL_E_INPUT, offset + i, -1,
                        "z-value " + std::to_string(offset + i) + " is " + (v > 0 ? "+inf" : "-inf"));
        // The bound leaves room for squaring: 1e100 squared is 1e200, still well inside the range
        // of a double.
        if (std::fabs(v) > QUORVEL_MAX_ABS_Z)
            return fail(err, QUORVEL_E_INPUT, offset + i, -1,
                        "z-value " + std::to_string(offset + i) + " is " + num(v) + ", beyond the bound 1e100 on |z|");
    }
    return QUORVEL_OK;
}

// The lighter check: it establishes that the parameters exist, have a usable component count, are
// finite and have consistent rates. check_params builds on it and adds the ranges.
int check_estep_params(const quorvel_params *p, quorvel_error *err) {
    if (!p)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no parameters given");
    if (p->components < 0 || p->components > QUORVEL_MAX_COMPONENTS)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "params.components must be 0 .. 10, got " + std::to_string(p->components));
    if (!params_finite(*p))
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the parameters hold a non-finite value");
    // Either both rates are 0, for spacing by steps, or both are positive. Rates 0.5 and 0 are
    // both non-negative but disagree about being positive, so the second test refuses them.
    if (!(p->rate[0] >= 0 && p->rate[1] >= 0) || (p->rate[0] > 0) != (p->rate[1] > 0))
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "params.rate must be both positive (spacing by position) or both 0, got " + num(p->rate[0]) +
                        " and " + num(p->rate[1]));
    return QUORVEL_OK;
}

int check_params(const quorvel_params *p, quorvel_error *err) {
    const int rc = check_estep_params(p, err);
    if (rc != QUORVEL_OK)
        return rc;
    // Ends included: a probability of exactly 0 or 1 is allowed.
    auto prob = [](double v) { return v >= 0 && v <= 1; };
    // the null: a normal (null_df 0, no dependence) or a t with df > 0 and |rho| < 1
    bool ok = prob(p->init[0]) && prob(p->init[1]) && p->null_sd > 0 && std::fabs(p->null_mean) <= QUORVEL_MAX_ABS_Z &&
              p->null_df >= 0 && std::fabs(p->null_rho) < 1 && (p->null_df > 0 || p->null_rho == 0);
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k)
            ok = ok && prob(p->trans[j][k]);
    // Only the first components entries are looked at. The rest of the arrays is not tested for
    // range, and with 0 components the loop does nothing.
    for (int l = 0; l < p->components; ++l)
        ok = ok && prob(p->weight[l]) && p->sd[l] > 0 && std::fabs(p->mean[l]) <= QUORVEL_MAX_ABS_Z;
    if (!ok)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "the parameters are out of range (probabilities in [0, 1], sds > 0, |means| <= 1e100, null_df "
                    ">= 0, |null_rho| < 1 and 0 when null_df is 0)");
    return QUORVEL_OK;
}

// --- the pass ----------------------------------------------------------------------------------

namespace {

// The text of the tolerance in the two sum tests below, which spell out 1e-9 as a number; the
// three have to change together.
const std::string kSumTol = "1e-9";

// " at move t" when the transitions are given per move, nothing for one matrix.
std::string at_move(std::int64_t matrices, std::int64_t t) {
    return matrices > 1 ? " at move " + std::to_string(t) : std::string();
}

} // namespace

// Checks sizes first, then pointers, then values, so that no array is read before its length is
// known to be sensible. Where an array element is at fault, index is its position in that array,
// which for trans differs from the move named in the message.
int check_pass_input(const double *f0, const double *f1, const double *trans, std::int64_t matrices,
                     const double *init, std::int64_t n, quorvel_error *err) {
    if (n < 1 || n > INT32_MAX)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "n must lie in 1 .. 2^31 - 1, got " + std::to_string(n));
    if (!f0 || !f1 || !init)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "f0, f1, init and trans must be given");
    // n steps have n - 1 moves between them. For n = 5, trans may hold 1 or 4 matrices; for n = 1,
    // either 1 or 0 is accepted.
    const std::int64_t moves = n - 1;
    if (matrices != 1 && matrices != moves)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "trans holds " + std::to_string(matrices) + " matrices for " + std::to_string(n) +
                        " steps; give 1 (the same for every move) or " + std::to_string(moves) + " (one per move)");
    // A null trans is tolerated only when no matrix would be read, as for a single step.
    if (!trans && matrices > 0 && moves > 0)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "f0, f1, init and trans must be given");
    const struct {
        const double *f;
        const char *name;
    } densities[2] = {{f0, "f0"}, {f1, "f1"}};
    // The upper limit DBL_MAX shuts out infinity and the negated form shuts out NaN. Zero is a
    // legal density here.
    for (const auto &d : densities)
        for (std::int64_t t = 0; t < n; ++t)
            if (!(d.f[t] >= 0 && d.f[t] <= DBL_MAX))
                return fail(err, QUORVEL_E_INPUT, t, -1,
                            std::string(d.name) + " of step " + std::to_string(t) + " is " + shortest(d.f[t]) +
                                ": densities must be finite and >= 0");
    // (with one step there is no move, and a matrix given is not used)
    const std::int64_t used = moves > 0 ? matrices : 0;
    for (std::int64_t e = 0; e < 4 * used; ++e)
        if (!(trans[e] >= 0 && trans[e] <= 1)) {
            // Each matrix takes four entries with the state moved from varying fastest, so the
            // entry is at 4t + j + 2k. Entry 6 is t = 1, j = 0, k = 1: from state 0 to state 1 at
            // move 1.
            const std::int64_t t = e / 4, j = e % 2, k = (e / 2) % 2;
            return fail(err, QUORVEL_E_INPUT, e, -1,
                        "the probability of moving from state " + std::to_string(j) + " to state " + std::to_string(k) +
                            at_move(matrices, t) + " is " + shortest(trans[e]) +
                            ": transition probabilities must lie in [0, 1]");
        }
    for (std::int64_t t = 0; t < used; ++t)
        for (int j = 0; j < 2; ++j) {
            // In that layout the two ways out of state j lie 2 apart. The sum runs over
            // destinations, so adding neighbouring entries instead would mix two origins.
            const double s = trans[4 * t + j] + trans[4 * t + j + 2];
            if (!(std::fabs(s - 1.0) <= 1e-9))
                return fail(err, QUORVEL_E_INPUT, 4 * t + j, -1,
                            "the probabilities of moving from state " + std::to_string(j) + at_move(matrices, t) +
                                " sum to " + shortest(s) + ": they must sum to 1 (within " + kSumTol + ")");
        }
    for (int i = 0; i < 2; ++i)
        if (!(init[i] >= 0 && init[i] <= 1))
            return fail(err, QUORVEL_E_INPUT, i, -1,
                        "the initial probability of state " + std::to_string(i) + " is " + shortest(init[i]) +
                            ": initial probabilities must lie in [0, 1]");
    // Both entries are known to lie in [0, 1] by now, so this sum is finite and only its distance
    // from 1 remains to be tested.
    const double s = init[0] + init[1];
    if (!(std::fabs(s - 1.0) <= 1e-9))
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "the initial probabilities sum to " + shortest(s) + ": they must sum to 1 (within " + kSumTol + ")");
    return QUORVEL_OK;
}

// Turns a failed pass into a message about where it first went wrong. Inputs are searched before
// results and the log-likelihood comes last, because one bad value spreads into what is computed
// from it. Each path returns QUORVEL_E_NUMERIC, so it is for passes already known to have failed.
// n must be at least 1, or N - 1 wraps around.
int diagnose_pass(const double *f0, const double *f1, std::int64_t n, const double *alpha, const double *beta,
                  const double *scale, const double *lfdr, const double *gamma, const double *xi, double loglik,
                  quorvel_error *err) {
    const std::size_t N = std::size_t(n);
    // Index of the first element that is NaN or infinite, or -1 if there is none; an empty range
    // also gives -1.
    auto first = [](const double *x, std::size_t m) -> std::int64_t {
        for (std::size_t i = 0; i < m; ++i)
            if (!std::isfinite(x[i]))
                return std::int64_t(i);
        return -1;
    };
    const struct {
        const double *f;
        const char *name;
    } densities[2] = {{f0, "f0"}, {f1, "f1"}};
    for (const auto &d : densities) {
        const std::int64_t t = first(d.f, N);
        if (t >= 0)
            return fail(err, QUORVEL_E_NUMERIC, t, -1,
                        std::string(d.name) + " of step " + std::to_string(t) + " is " + shortest(d.f[t]) +
                            ": densities must be finite and >= 0");
    }
    {
        // Looked at before alpha and beta so that a step of probability zero is named as such,
        // instead of appearing as a bad value in an array.
        const std::int64_t t = first(scale, N);
        if (t >= 0)
            return fail(err, QUORVEL_E_NUMERIC, t, -1,
                        "the series has probability zero at step " + std::to_string(t) +
                            " (the densities of the states that can be reached there are zero, or underflow)");
    }
    const std::string why = ": the densities are too extreme for double arithmetic there (products underflow or "
                            "overflow); rescale them (a common factor per step leaves the posteriors unchanged)";
    // The state-column arrays: state 0 at 0 .. n-1, state 1 at n .. 2n-1 (gamma's last row is the lfdr's).
    const struct {
        const double *a;
        const char *name;
        std::size_t rows;
    } columns[3] = {{alpha, "alpha", N}, {beta, "beta", N}, {gamma, "gamma", N - 1}};
    for (int c = 0; c < 3; ++c) {
        // lfdr is searched just before gamma, as it holds the values of the last step that gamma's
        // search leaves out.
        if (c == 2) {
            const std::int64_t t = first(lfdr, N);
            if (t >= 0)
                return fail(err, QUORVEL_E_NUMERIC, t, -1,
                            "the pass gave " + shortest(lfdr[t]) + " in lfdr at step " + std::to_string(t) + why);
        }
        for (int j = 0; j < 2; ++j) {
            // The columns are N apart even for gamma, whose search covers one row fewer. With N =
            // 5, state 1 starts at 5 and gamma is read at 5 .. 8; using rows as the stride would
            // land in the wrong state.
            const double *col = columns[c].a + std::size_t(j) * N;
            const std::int64_t t = first(col, columns[c].rows);
            if (t >= 0)
                return fail(err, QUORVEL_E_NUMERIC, t, -1,
                            "the pass gave " + shortest(col[t]) + " in " + columns[c].name + " at step " +
                                std::to_string(t) + ", state " + std::to_string(j) + why);
        }
    }
    {
        // xi has four entries per move in the same order as trans, so entry 7 is move 1, from
        // state 1 to state 1. A single step has no moves and nothing is searched.
        const std::int64_t e = first(xi, 4 * (N - 1));
        if (e >= 0)
            return fail(err, QUORVEL_E_NUMERIC, e / 4, -1,
                        "the pass gave " + shortest(xi[e]) + " in xi at move " + std::to_string(e / 4) +
                            " (from state " + std::to_string(e % 2) + " to state " + std::to_string((e / 2) % 2) +
                            ")" + why);
    }
    // Reached only when every array searched is finite, which leaves the log-likelihood; it
    // belongs to the whole series, so there is no index.
    return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the pass gave a log-likelihood of " + shortest(loglik));
}

} // namespace qfit
