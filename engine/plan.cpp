// The plan of a study: every input and option checked, the study laid out, the fits it needs
// (per-series: each long series alone, the short ones pooled, or the whole-study fallback when
// they are too few even together; shared: one fit of every series) with the checks that fail a
// series fitted alone before anything runs; the results that fits hand back; and the finish:
// the final checks, study-wide decisions and q-values, notes and totals.
#include "plan.h"
#include "checks.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace qfit {
using qcommon::available_cpus;
using qcommon::run_workers;

// Names a fit for error messages by its kind and the size of the study. Series 3 of a study of 10
// is "series 3", while the only series of a study is "the series" under the per-series and the
// shared model alike.
std::string fit_name(const quorvel_fit_desc &d) {
    switch (d.kind) {
    case QUORVEL_FIT_SERIES:
        return d.study_series > 1 ? "series " + std::to_string(d.first) : std::string("the series");
    case QUORVEL_FIT_POOL:
        return "the pool of short series";
    case QUORVEL_FIT_STUDY:
        return d.study_series > 1 ? "the study" : "the series";
    // The fallback lands here. make_plan creates it only when short series were pooled, which
    // needs more than one series, so "the series" is never the right wording for it.
    default:
        return "the study";
    }
}

// The series number to report with an error: only a fit of one series out of several has one.
// Pools, whole-study fits and the fit of a lone series give -1.
std::int32_t fit_series(const quorvel_fit_desc &d) {
    return d.kind == QUORVEL_FIT_SERIES && d.study_series > 1 ? d.first : -1;
}

// The tests run from the kind to the notes and stop at the first that fails, so why describes one
// fault and is left untouched when the result is true. The kind comes first because the member
// rules depend on it: one member for a series fit, all of them for a whole-study fit, anything
// from 1 to study_series for a pool.
bool valid_desc(const quorvel_fit_desc &d, std::string &why) {
    const bool whole = d.kind == QUORVEL_FIT_STUDY || d.kind == QUORVEL_FIT_FALLBACK;
    if (d.kind < QUORVEL_FIT_SERIES || d.kind > QUORVEL_FIT_FALLBACK)
        why = "the fit's kind must be QUORVEL_FIT_SERIES, _POOL, _STUDY or _FALLBACK, got " + std::to_string(d.kind);
    else if (d.study_series < 1 || d.members < 1 || d.members > d.study_series || d.first < 0 ||
             d.first >= d.study_series || (d.kind == QUORVEL_FIT_SERIES && d.members != 1) ||
             (whole && d.members != d.study_series))
        why = "the fit's members (" + std::to_string(d.members) + " from series " + std::to_string(d.first) + " of " +
              std::to_string(d.study_series) + ") do not fit its kind";
    else if (d.steps < std::int64_t(d.members))
        why = "the fit has " + std::to_string(d.steps) + " steps for " + std::to_string(d.members) +
              " series; a series has at least 1";
    else if (d.notes & ~unsigned((1u << QUORVEL_NOTE_BITS) - 1))
        why = "the fit's notes hold bits that are no note";
    else
        return true;
    return false;
}

namespace {

// Compares each value exactly with the series' first, so the smallest difference counts as spread.
// The series must have at least one step; with exactly one, the loop never runs and the answer is
// true.
bool all_equal(const Study &st, std::int32_t s) {
    const std::int64_t m = st.steps(s), *ix = st.index(s);
    const double first = st.z[ix[0]];
    for (std::int64_t t = 1; t < m; ++t)
        if (st.z[ix[t]] != first)
            return false;
    return true;
}

// Turns the result of a whole fit into the entry of one member: the parameters and the BIC stay
// those of the fit, while steps and log-likelihood become the member's own. Notes are added to
// those of the fit, never cleared, and converged is reduced to 0 or 1.
quorvel_series_fit member_fit(std::int64_t steps, const quorvel_series_fit &fit, double ll, unsigned extra) {
    quorvel_series_fit f = fit;
    f.steps = steps;
    f.loglik = ll;
    f.converged = fit.converged ? 1 : 0;
    f.notes = fit.notes | extra;
    return f;
}

// Every step's gap from the step before in its series, from the sorted positions: integers
// subtracted exactly (as unsigned 64-bit, which the order keeps non-negative) and then rounded
// once to double; doubles subtracted, and refused when the gap overflows.
int make_gaps(quorvel_plan &P, Positions position, quorvel_error *err) {
    const Study &st = P.st;
    P.gap.reset(new double[std::size_t(st.n)]);
    double *gap = P.gap.get();
    // One slot per series, holding the first step whose gap overflowed, or -1. A series is claimed
    // by one worker through next, so its slot and its stretch of gap have a single writer and need
    // no lock.
    std::vector<std::int64_t> bad(std::size_t(st.S), -1);
    std::atomic<std::int32_t> next(0);
    run_workers(std::max(1, std::min(P.workers, st.S)), [&](int) {
        for (std::int32_t s; (s = next.fetch_add(1)) < st.S;) {
            const std::int64_t m = st.steps(s), *ix = st.index(s);
            // Gaps lie in sorted order, series after series, not in input order: step t of series
            // s is at begin[s] + t. gather_fit_gaps relies on this to copy whole series.
            double *g = gap + st.begin[std::size_t(s)];
            // The first step has no predecessor, so its gap is 0.
            g[0] = 0.0;
            for (std::int64_t t = 1; t < m; ++t) {
                if (position.whole) {
                    g[t] = double(std::uint64_t(position.whole[ix[t]]) - std::uint64_t(position.whole[ix[t - 1]]));
                } else {
                    g[t] = position.real[ix[t]] - position.real[ix[t - 1]];
                    // Finite positions can still be too far apart: from -1e308 to 1e308 the
                    // difference is 2e308, which rounds to infinity. The second condition keeps
                    // the earliest such step of the series.
                    if (!(g[t] <= std::numeric_limits<double>::max()) && bad[std::size_t(s)] < 0)
                        bad[std::size_t(s)] = t;
                }
            }
        }
    });
    // Scanning after the workers have joined reports the lowest series at fault, whichever thread
    // met its overflow first. Only real positions set bad, so position.real is there for the
    // message.
    for (std::int32_t s = 0; s < st.S; ++s)
        if (bad[std::size_t(s)] >= 0) {
            const std::int64_t *ix = st.index(s), t = bad[std::size_t(s)];
            return fail(err, QUORVEL_E_INPUT, ix[t], st.S > 1 ? s : -1,
                        "positions " + num(position.real[ix[t - 1]]) + " and " + num(position.real[ix[t]]) +
                            " (steps " + std::to_string(ix[t - 1]) + " and " + std::to_string(ix[t]) +
                            ") are too far apart: their gap is beyond the largest double");
        }
    return QUORVEL_OK;
}

} // namespace

// Order matters: options, values and positions are checked before build_study sorts, and the gaps
// and the split into fits need the sorted study. out is set only on success. The plan keeps the
// series pointer itself, which finish_plan reads again, so the caller's array must outlive the
// plan.
int make_plan(const double *z, std::int64_t n, const std::int32_t *series, Positions position,
              const quorvel_options &opt, std::unique_ptr<quorvel_plan> &out, quorvel_error *err) {
    int rc = check_options(opt, err);
    if (rc != QUORVEL_OK)
        return rc;
    if (n < 1 || !z)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no z-values given (n = " + std::to_string(n) + ")");
    std::unique_ptr<quorvel_plan> P(new quorvel_plan);
    P->z = z;
    P->n = n;
    P->series = series;
    P->opt = opt;
    P->workers = opt.threads > 0 ? opt.threads : available_cpus();
    const int workers = P->workers;
    {
        // The scan over all values runs in parallel; check_z is then called on the one value
        // found, with its index, to produce the error. The negated comparison matters, since a NaN
        // fails every comparison and would slip through a plain "greater than" test.
        const std::int64_t bad = first_bad(workers, n, [z](std::int64_t i) {
            return !(std::fabs(z[i]) <= QUORVEL_MAX_ABS_Z); // NaN, infinite or too large
        });
        if (bad >= 0 && (rc = check_z(z + bad, 1, bad, err)) != QUORVEL_OK)
            return rc;
    }
    // Tested whatever the spacing option says, because build_study is given the positions too.
    // Whole positions are integers and need no such test.
    if (const double *pos = position.real) {
        const std::int64_t bad = first_bad(workers, n, [pos](std::int64_t i) { return !std::isfinite(pos[i]); });
        if (bad >= 0)
            return fail(err, QUORVEL_E_INPUT, bad, -1,
                        "position " + std::to_string(bad) + " is " + num(pos[bad]) + ", not a finite number");
    }
    const bool spaced = opt.spacing == QUORVEL_SPACING_POSITION;
    if (spaced && !position.real && !position.whole)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "spacing by position needs the positions of the steps, and none were given");
    Study &st = P->st;
    if ((rc = build_study(z, n, series, position, workers, st, err)) != QUORVEL_OK)
        return rc;
    if (spaced && (rc = make_gaps(*P, position, err)) != QUORVEL_OK)
        return rc;
    const std::int32_t S = st.S;
    P->pooled.assign(std::size_t(S), 0);
    if (opt.model == QUORVEL_MODEL_SHARED) {
        PlanFit f;
        f.kind = QUORVEL_FIT_STUDY;
        f.members = S;
        f.steps = n;
        P->fits.push_back(f);
    } else {
        const bool emp = opt.null_model == QUORVEL_NULL_EMPIRICAL;
        const int Lmin = opt.components == QUORVEL_AUTO_COMPONENTS ? 1 : opt.components;
        // The fewest steps a fit can do with. Under automatic choice of components the bound is
        // that of a single component, the smallest model that may be chosen.
        const std::int64_t need = min_steps(emp, Lmin);
        std::int64_t pool_steps = 0;
        for (std::int32_t s = 0; s < S; ++s)
            if (S > 1 && st.steps(s) < need) {
                P->pool.push_back(s);
                P->pooled[std::size_t(s)] = 1;
                pool_steps += st.steps(s);
            }
        // Say need were 50, with series of 200, 20 and 35 steps: the last two are pooled, have 55
        // steps together and get one fit of their own. With 20 and 25 they have only 45, and the
        // fallback fit of the whole study serves them.
        const bool pool_alone = !P->pool.empty() && pool_steps >= need;
        // The checks that fail a series fitted alone, in series order, before any fitting.
        for (std::int32_t s = 0; s < S; ++s) {
            if (P->pooled[std::size_t(s)])
                continue;
            quorvel_fit_desc d{};
            d.kind = QUORVEL_FIT_SERIES;
            d.first = s;
            d.study_series = S;
            const std::string name = fit_name(d);
            if (st.steps(s) < need) // one series only: with more, a short one is pooled
                return fail(err, QUORVEL_E_MODEL, -1, fit_series(d), too_short(name.c_str(), st.steps(s), emp, Lmin));
            if (all_equal(st, s))
                return fail(err, QUORVEL_E_MODEL, -1, fit_series(d),
                            name + " has no spread: all its " + std::to_string(st.steps(s)) + " z-values are equal");
        }
        // Fits are listed in series order, the pool standing at the place of its first short
        // series. This order decides which failure first_failure reports and the order in which
        // the BICs are summed.
        for (std::int32_t s = 0; s < S; ++s) {
            // A series fitted alone sets only first and steps; its kind, member count and notes
            // are left at PlanFit's defaults.
            PlanFit f;
            if (!P->pooled[std::size_t(s)]) {
                f.first = s;
                f.steps = st.steps(s);
            } else if (pool_alone && s == P->pool[0]) {
                f.kind = QUORVEL_FIT_POOL;
                f.first = s;
                f.members = std::int32_t(P->pool.size());
                f.steps = pool_steps;
                f.notes = QUORVEL_NOTE_POOLED;
            } else {
                // A short series that is not the pool's first adds no fit: the pool's fit covers
                // it, or, when the pool is too small, the fallback added after the loop.
                continue;
            }
            P->fits.push_back(f);
        }
        if (!P->pool.empty() && !pool_alone) {
            // Too few even together: the short series take the shared fit of the whole study.
            PlanFit f;
            f.kind = QUORVEL_FIT_FALLBACK;
            f.members = S;
            f.steps = n;
            f.notes = QUORVEL_NOTE_POOLED;
            P->fits.push_back(f);
        }
    }
    P->state.assign(P->fits.size(), kPending);
    P->failures.resize(P->fits.size());
    // Left uninitialised: the values come in as fits are taken, and first_failure keeps
    // finish_plan from reading them while a fit is still pending.
    P->lfdr.reset(new double[std::size_t(n)]);
    P->loglik.assign(std::size_t(S), 0.0);
    P->series_fits.resize(std::size_t(S));
    out = std::move(P);
    return QUORVEL_OK;
}

// Lays the member series of fit j end to end in z, each in sorted order, and writes their lengths.
// Either output may be null; a null z gives the lengths alone. z needs room for all the fit's
// steps.
void gather_fit(const quorvel_plan &P, std::int64_t j, double *z, std::int64_t *lengths, int workers) {
    const PlanFit &f = P.fits[std::size_t(j)];
    const std::size_t M = std::size_t(f.members);
    // Start of each member in z, summed up front so that workers can fill members in any order
    // without overlap: lengths 3, 5 and 2 give 0, 3, 8 and 10.
    std::vector<std::int64_t> at(M + 1, 0);
    for (std::size_t i = 0; i < M; ++i) {
        const std::int64_t m = P.st.steps(P.member(f, std::int32_t(i)));
        at[i + 1] = at[i] + m;
        if (lengths)
            lengths[i] = m;
    }
    if (!z)
        return;
    std::atomic<std::size_t> next(0);
    run_workers(std::max(1, std::min(workers, int(std::min<std::size_t>(M, INT32_MAX)))), [&](int) {
        for (std::size_t i; (i = next.fetch_add(1)) < M;)
            P.st.gather(P.member(f, std::int32_t(i)), z + at[i]);
    });
}

// Writes the gaps in the same member and step order as gather_fit writes z, so that entry i of
// both belongs to the same step. It needs a plan spaced by position, as only then does make_plan
// fill P.gap. Each member keeps its leading 0, which marks where a series starts.
void gather_fit_gaps(const quorvel_plan &P, std::int64_t j, double *gap) {
    const PlanFit &f = P.fits[std::size_t(j)];
    std::int64_t at = 0;
    for (std::int32_t i = 0; i < f.members; ++i) {
        const std::int32_t s = P.member(f, i);
        const std::int64_t m = P.st.steps(s);
        std::memcpy(gap + at, P.gap.get() + P.st.begin[std::size_t(s)], std::size_t(m) * sizeof(double));
        at += m;
    }
}

// Records the parameters of fit j for the members that take its result and marks the fit done. It
// reads each member's log-likelihood from P.loglik and does not touch P.lfdr, so both must be
// filled separately; take_fit does so before calling it.
void take_local_fit(quorvel_plan &P, std::int64_t j, const quorvel_series_fit &fit) {
    const PlanFit &f = P.fits[std::size_t(j)];
    for (std::int32_t i = 0; i < f.members; ++i) {
        const std::int32_t s = P.member(f, i);
        if (P.takes(f, s))
            P.series_fits[std::size_t(s)] = member_fit(P.st.steps(s), fit, P.loglik[std::size_t(s)], f.notes);
    }
    P.state[std::size_t(j)] = kDone;
}

// Takes a result laid out as gather_fit laid out the input: lfdr member after member, and one
// log-likelihood per member.
void take_fit(quorvel_plan &P, std::int64_t j, const quorvel_series_fit &fit, const double *lfdr,
              const double *loglik) {
    const PlanFit &f = P.fits[std::size_t(j)];
    const std::size_t M = std::size_t(f.members);
    std::vector<std::int64_t> at(M + 1, 0);
    for (std::size_t i = 0; i < M; ++i)
        at[i + 1] = at[i] + P.st.steps(P.member(f, std::int32_t(i)));
    double *out = P.lfdr.get();
    std::atomic<std::size_t> next(0);
    run_workers(std::max(1, std::min(P.workers, int(std::min<std::size_t>(M, INT32_MAX)))), [&](int) {
        for (std::size_t i; (i = next.fetch_add(1)) < M;) {
            const std::int32_t s = P.member(f, std::int32_t(i));
            // The fallback is fitted to every series but serves only the short ones; without this
            // test it would overwrite the results of series that had a fit of their own.
            if (!P.takes(f, s))
                continue;
            const std::int64_t m = P.st.steps(s), *ix = P.st.index(s);
            const double *src = lfdr + at[i];
            // Back from sorted to input order: if the series' steps are 4, 1 and 7 by position,
            // src[0] goes to out[4], src[1] to out[1] and src[2] to out[7]. Series share no step,
            // so the workers never write the same element.
            for (std::int64_t t = 0; t < m; ++t)
                out[ix[t]] = src[t];
            P.loglik[std::size_t(s)] = loglik[i];
        }
    });
    take_local_fit(P, j, fit);
}

// Keeps a copy of the error, so that first_failure can report it later in plan order, whatever
// order the fits ended in.
void take_failure(quorvel_plan &P, std::int64_t j, const quorvel_error &e) {
    P.failures[std::size_t(j)].reset(new quorvel_error(e));
    P.state[std::size_t(j)] = kFailed;
}

// Looks at fits 0 to upto - 1 in plan order and stops at the first that is pending or failed, so a
// pending fit hides a failure behind it. err may be null when a stored failure is passed on; its
// code is returned all the same.
int first_failure(quorvel_plan &P, std::int64_t upto, quorvel_error *err) {
    for (std::int64_t j = 0; j < upto; ++j) {
        if (P.state[std::size_t(j)] == kPending)
            return fail(err, QUORVEL_E_INPUT, -1, -1,
                        "fit " + std::to_string(j) + " of the plan has no result: run it or hand it its result");
        if (P.state[std::size_t(j)] == kFailed) {
            const quorvel_error &e = *P.failures[std::size_t(j)];
            if (err)
                *err = e;
            return e.code;
        }
    }
    return QUORVEL_OK;
}

int finish_plan(quorvel_plan &P, quorvel_result *&out, quorvel_error *err) {
    if (P.finished)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the plan is already finished");
    int rc = first_failure(P, std::int64_t(P.fits.size()), err);
    if (rc != QUORVEL_OK)
        return rc;
    // Set only once every fit has its result, so a call made too early can be repeated. From here
    // on the plan is used up, even if a later check fails, because its lfdr and series fits move
    // into the result.
    P.finished = true;
    const std::int64_t n = P.n;
    const std::int32_t S = P.st.S;
    const std::int32_t *series = P.series;
    P.st.order.reset();
    std::unique_ptr<quorvel_result> r(new quorvel_result);
    r->n = n;
    r->lfdr = std::move(P.lfdr);
    r->fits = std::move(P.series_fits);
    const double *lfdr = r->lfdr.get();
    const int k = P.workers;
    // Written as a negated range test so that NaN is caught too. It must precede the tallies,
    // which use -1 as a mark below every valid lfdr.
    const std::int64_t bad = first_bad(k, n, [lfdr](std::int64_t i) { return !(lfdr[i] >= 0 && lfdr[i] <= 1); });
    if (bad >= 0)
        return fail(err, QUORVEL_E_NUMERIC, bad, series ? series[bad] : 0,
                    "the fit gave step " + std::to_string(bad) + " an lfdr of " + num(lfdr[bad]));
    r->qvalue.reset(new double[std::size_t(n)]);
    r->reject.reset(new std::uint8_t[std::size_t(n)]);
    decide(lfdr, n, P.opt.q, r->qvalue.get(), r->reject.get(), P.workers);
    const double *qv = r->qvalue.get();
    const std::int64_t badq = first_bad(k, n, [qv](std::int64_t i) { return !std::isfinite(qv[i]); });
    if (badq >= 0)
        return fail(err, QUORVEL_E_NUMERIC, badq, -1, "the q-value of step " + std::to_string(badq) + " is not finite");
    // Rejections and the largest lfdr rejected, per series and in all (NaN: none rejected):
    // counted per chunk of steps, then chunk by chunk in step order (each maximum keeps the
    // first of equal values, as one pass does; one chunk when there are very many series, so
    // that the chunks' tallies stay small beside n).
    std::vector<std::int64_t> &rej = r->series_rejected;
    std::vector<double> &top = r->series_largest_rejected;
    // With n = 1,000,000 the limit is 15,625 series: a study of 20,000 is tallied in one chunk.
    // Below the limit each chunk holds at most n / 64 entries per tally.
    const int kc = std::int64_t(S) > n / 64 ? 1 : k;
    // Must be given the same kc and n as chunks below, as the chunk number c indexes arrays of w
    // rows.
    const int w = chunk_count(kc, n);
    std::vector<std::int64_t> crej(std::size_t(w) * std::size_t(S), 0), call(std::size_t(w), 0);
    std::vector<double> ctop(std::size_t(w) * std::size_t(S), -1.0), ctop_all(std::size_t(w), -1.0);
    const std::uint8_t *reject = r->reject.get();
    chunks(kc, n, [&](std::int64_t lo, std::int64_t hi, int c) {
        std::int64_t *cr = crej.data() + std::size_t(c) * std::size_t(S);
        double *ct = ctop.data() + std::size_t(c) * std::size_t(S), ta = -1.0;
        std::int64_t all = 0;
        for (std::int64_t i = lo; i < hi; ++i) {
            if (!reject[i])
                continue;
            const std::size_t s = series ? std::size_t(series[i]) : 0;
            all += 1;
            cr[s] += 1;
            ct[s] = std::max(ct[s], lfdr[i]);
            ta = std::max(ta, lfdr[i]);
        }
        call[std::size_t(c)] = all;
        ctop_all[std::size_t(c)] = ta;
    });
    rej.assign(std::size_t(S), 0);
    top.assign(std::size_t(S), -1.0);
    double top_all = -1.0;
    for (int c = 0; c < w; ++c) {
        r->rejected += call[std::size_t(c)];
        top_all = std::max(top_all, ctop_all[std::size_t(c)]);
        for (std::size_t s = 0; s < std::size_t(S); ++s) {
            rej[s] += crej[std::size_t(c) * std::size_t(S) + s];
            top[s] = std::max(top[s], ctop[std::size_t(c) * std::size_t(S) + s]);
        }
    }
    // A maximum still at -1 means nothing was rejected in that series; a rejected step with an
    // lfdr of 0 leaves 0, which stays.
    for (double &v : top)
        if (v < 0)
            v = std::numeric_limits<double>::quiet_NaN();
    r->largest_rejected = top_all < 0 ? std::numeric_limits<double>::quiet_NaN() : top_all;
    double total = 0;
    for (std::int32_t s = 0; s < S; ++s) {
        quorvel_series_fit &f = r->fits[std::size_t(s)];
        if (!params_finite(f.params) || !std::isfinite(f.loglik))
            return fail(err, QUORVEL_E_NUMERIC, -1, s, "the fit of series " + std::to_string(s) + " is not finite");
        if (rej[std::size_t(s)] == f.steps)
            f.notes |= QUORVEL_NOTE_ALL_REJECTED;
        total += f.loglik;
    }
    r->loglik = total;
    // The study's BIC: every fit of the plan once (a pool of short series is one fit, whose
    // BIC all its members carry), in plan order; a fit's BIC is that of its first member that
    // takes its result (the fallback's only for the short series it serves).
    double bic = 0;
    // If series 0 has a BIC of 300 and series 1 and 2 are pooled with a BIC of 90, the sum is 390,
    // not 480: the break stops after the pool's first member.
    for (const PlanFit &f : P.fits)
        for (std::int32_t i = 0; i < f.members; ++i) {
            const std::int32_t s = P.member(f, i);
            if (P.takes(f, s)) {
                bic += r->fits[std::size_t(s)].bic;
                break;
            }
        }
    r->bic = bic;
    // Ownership passes to the caller only here; on the earlier error returns the unique_ptr frees
    // the result and out is left as it was.
    out = r.release();
    return QUORVEL_OK;
}

} // namespace qfit

// Describes fit j, which must be a valid index, in the public struct. Clearing it first makes any
// field not set below read as zero.
quorvel_fit_desc quorvel_plan::desc(std::int64_t j) const {
    const qfit::PlanFit &f = fits[std::size_t(j)];
    quorvel_fit_desc d;
    std::memset(&d, 0, sizeof d);
    d.kind = f.kind;
    d.members = f.members;
    d.first = f.first;
    d.study_series = st.S;
    d.steps = f.steps;
    d.notes = f.notes;
    return d;
}
