// Running fits: one fit's EM over its member series (their E-steps side by side on threads,
// longest first, their statistics added in member order), the fits of a plan as quorvel_fit
// runs them (per-series fits and the pool side by side, one thread each, then the fallback; or
// the one shared fit on every thread), a fit from its own data, and batches of E-steps.
#include "cancel.h"
#include "checks.h"
#include "plan.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

namespace qfit {
using qcommon::available_cpus;
using qcommon::run_workers;

namespace {

// The members of fit f of a plan: values gathered through the layout; lfdr and
// log-likelihoods written at their steps and series, for the members that take them.
struct PlanMembers {
    quorvel_plan &P;
    std::int64_t j;
    const PlanFit &f;
    std::size_t size() const { return std::size_t(f.members); }
    std::int32_t code(std::size_t i) const { return P.member(f, std::int32_t(i)); }
    std::int64_t steps(std::size_t i) const { return P.st.steps(code(i)); }
    // (a member whose steps are consecutive rows of the input is read and written in place)
    std::int64_t straight(std::size_t i) const { return P.st.straight[std::size_t(code(i))]; }
    const double *values(std::size_t i, std::vector<double> &buf) const {
        if (straight(i) >= 0)
            return P.st.z + straight(i);
        P.st.gather(code(i), buf);
        return buf.data();
    }
    double *lfdr(std::size_t i) const {
        if (!P.takes(f, code(i)))
            return nullptr;
        return straight(i) >= 0 ? P.lfdr.get() + straight(i) : P.lfdr.get();
    }
    const std::int64_t *scatter(std::size_t i) const { return straight(i) >= 0 ? nullptr : P.st.index(code(i)); }
    double *loglik(std::size_t i) const {
        return P.takes(f, code(i)) ? &P.loglik[std::size_t(code(i))] : nullptr;
    }
    // Every value of the fit, member by member (gathered by the workers; in place when the
    // members are consecutive rows of the input, one after another).
    const double *all(std::unique_ptr<double[]> &hold, int workers) const {
        std::int64_t at = straight(0);
        for (std::size_t i = 0; i < size() && at >= 0; ++i)
            at = straight(i) == at ? at + steps(i) : -1;
        if (at >= 0)
            return P.st.z + straight(0);
        hold.reset(new double[std::size_t(f.steps)]);
        gather_fit(P, j, hold.get(), nullptr, workers);
        return hold.get();
    }
    std::int64_t total() const { return f.steps; }
    // The gaps (spacing by position; NULL otherwise): each member's in place, or all of them.
    const double *gaps(std::size_t i) const {
        return P.gap ? P.gap.get() + P.st.begin[std::size_t(code(i))] : nullptr;
    }
    const double *all_gaps(std::unique_ptr<double[]> &hold) const {
        if (!P.gap)
            return nullptr;
        hold.reset(new double[std::size_t(f.steps)]);
        gather_fit_gaps(P, j, hold.get());
        return hold.get();
    }
};

// The members of a fit given as data: series after series in z, with their lengths; results
// written in the same order (lfdr or loglik NULL: not kept).
struct DataMembers {
    const double *z;
    const std::int64_t *len;
    std::vector<std::int64_t> at; // count + 1 offsets
    double *lfdr_out, *loglik_out;
    const double *gap;
    DataMembers(const double *z_, const std::int64_t *len_, std::size_t count, double *lf, double *ll,
                const double *gap_)
        : z(z_), len(len_), at(count + 1, 0), lfdr_out(lf), loglik_out(ll), gap(gap_) {
        for (std::size_t i = 0; i < count; ++i)
            at[i + 1] = at[i] + len[i];
    }
    std::size_t size() const { return at.size() - 1; }
    std::int64_t steps(std::size_t i) const { return len[i]; }
    const double *values(std::size_t i, std::vector<double> &) const { return z + at[i]; }
    double *lfdr(std::size_t i) const { return lfdr_out ? lfdr_out + at[i] : nullptr; }
    const std::int64_t *scatter(std::size_t) const { return nullptr; }
    double *loglik(std::size_t i) const { return loglik_out ? loglik_out + i : nullptr; }
    const double *all(std::unique_ptr<double[]> &, int) const { return z; }
    std::int64_t total() const { return at.back(); }
    const double *gaps(std::size_t i) const { return gap ? gap + at[i] : nullptr; }
    const double *all_gaps(std::unique_ptr<double[]> &) const { return gap; }
};

// The members in the order their E-steps start: longest first, so that the last E-steps to
// start are short ones.
template <class Src> std::vector<std::size_t> longest_first(const Src &src) {
    std::vector<std::size_t> queue(src.size());
    std::iota(queue.begin(), queue.end(), std::size_t(0));
    std::stable_sort(queue.begin(), queue.end(),
                     [&](std::size_t a, std::size_t b) { return src.steps(a) > src.steps(b); });
    return queue;
}

// Each member of `order` on one of up to k threads, f(member, thread, slots) with its gap table
// slots (empty unless the table serves p), the next member to whichever thread is free first.
// Each thread checks for cancellation before each member.
template <class F>
void each_member(const std::vector<std::size_t> &order, const quorvel_params &p, int k, GapTable *table,
                 const std::vector<std::int64_t> *first, Cancel &cancel, const F &f) {
    const bool tab = table && !table->empty() && spaced(p);
    if (tab)
        table->prepare(p.rate[0], p.rate[1]);
    std::atomic<std::size_t> next(0);
    run_workers(int(std::min<std::size_t>(std::size_t(k), order.size())), [&](int w) {
        for (;;) {
            cancel.check();
            const std::size_t q = next.fetch_add(1);
            if (q >= order.size())
                break;
            const std::size_t i = order[q];
            GapSlots slots{};
            if (tab)
                slots = table->at((*first)[i]);
            f(i, w, tab ? &slots : nullptr);
        }
    }, cancel.waiting());
}

// Every member's E-step under p on k threads; member i's statistics at stats + i * length.
// With a table of the fit's distinct gaps (spaced p, table not empty) each member's factors are
// looked up in it, from the member's first step (first[i]) on. lfdr false: the members' lfdr
// are not written (an E-step whose lfdr cannot be the result's). With held given, the lfdr are
// the model's own and held[i] says whether member i has steps beyond the null's reach, whose
// lfdr want the held pass (hold_pass) should this E-step's lfdr be the result.
template <class Src>
void esteps(const Src &src, const std::vector<std::size_t> &queue, const quorvel_params &p, int k, Workspace *ws,
            std::vector<std::vector<double>> &zbuf, double *stats, Cancel &cancel, bool lfdr = true,
            GapTable *table = nullptr, const std::vector<std::int64_t> *first = nullptr,
            std::vector<char> *held = nullptr) {
    const std::size_t len = std::size_t(stats_length(p));
    each_member(queue, p, k, table, first, cancel, [&](std::size_t i, int w, const GapSlots *slots) {
        double *lf = lfdr ? src.lfdr(i) : nullptr;
        bool later = false;
        const double ll = estep(src.values(i, zbuf[std::size_t(w)]), src.steps(i), p, ws[w], stats + i * len, lf,
                                src.scatter(i), src.gaps(i), slots, held && lf ? &later : nullptr);
        if (held)
            (*held)[i] = later;
        if (double *l = src.loglik(i))
            *l = ll;
    });
}

// The lfdr, under p, of the members that held marks (see esteps): the held pass alone.
template <class Src>
void hold_pass(const Src &src, const std::vector<std::size_t> &queue, const quorvel_params &p, int k, Workspace *ws,
               std::vector<std::vector<double>> &zbuf, Cancel &cancel, GapTable *table,
               const std::vector<std::int64_t> *first, const std::vector<char> &held) {
    std::vector<std::size_t> marked;
    for (const std::size_t i : queue)
        if (held[i])
            marked.push_back(i);
    if (marked.empty())
        return;
    each_member(marked, p, k, table, first, cancel, [&](std::size_t i, int w, const GapSlots *slots) {
        held_lfdr(src.values(i, zbuf[std::size_t(w)]), src.steps(i), p, ws[w], src.lfdr(i), src.scatter(i),
                  src.gaps(i), slots);
    });
}

// One fit (one driver) over the members: their E-steps on `workers` threads (ws: one
// Workspace per thread), their statistics added in member order; the last E-step's lfdr and
// log-likelihoods, under the chosen parameters, are the members' results.
template <class Src>
int fit_members(const Src &src, const quorvel_options &opt, int workers, Workspace *ws, const std::string &what,
                const Progress *progress, std::int64_t series_total, Cancel &cancel, Candidate &out,
                quorvel_error *err) {
    Driver *raw = nullptr;
    {
        std::unique_ptr<double[]> hold, hold_gaps;
        const double *all = src.all(hold, workers);
        const int rc =
            Driver::create(all, src.total(), opt, raw, err, what.c_str(), src.all_gaps(hold_gaps), workers);
        if (rc != QUORVEL_OK)
            return rc;
    }
    std::unique_ptr<Driver> d(raw);
    const std::size_t M = src.size();
    const int k = int(std::min<std::size_t>(std::size_t(std::max(workers, 1)), M));
    std::vector<std::vector<double>> zbuf(static_cast<std::size_t>(k));
    std::vector<double> stats, total;
    const std::vector<std::size_t> queue = longest_first(src);
    // Spacing by position: the table of the fit's distinct gaps, where they repeat enough.
    GapTable table;
    std::vector<std::int64_t> first;
    if (M > 0 && src.gaps(0)) {
        first.assign(M + 1, 0);
        std::vector<const double *> gaps(M);
        std::vector<std::int64_t> steps(M);
        for (std::size_t i = 0; i < M; ++i) {
            gaps[i] = src.gaps(i);
            steps[i] = src.steps(i);
            first[i + 1] = first[i] + steps[i];
        }
        gap_table(gaps.data(), steps.data(), M, gap_table_limit(steps.data(), M, k), table);
    }
    // The E-steps whose lfdr may be the result's write the model's own, and the series with
    // steps beyond the null's reach get their held pass once, from the E-step that is the
    // result's: not in every E-step of the last candidate.
    std::vector<char> held(M, 0);
    auto run = [&](const quorvel_params &p, bool lfdr) {
        stats.assign(M * std::size_t(stats_length(p)), 0.0);
        std::fill(held.begin(), held.end(), 0);
        esteps(src, queue, p, k, ws, zbuf, stats.data(), cancel, lfdr, &table, &first, &held);
    };
    int reported = 0;
    while (!d->done()) {
        cancel.check();
        const quorvel_params p = d->params();
        run(p, d->next_may_be_last());
        const std::size_t len = std::size_t(stats_length(p));
        total.assign(len, 0.0);
        for (std::size_t i = 0; i < M; ++i)
            for (std::size_t q = 0; q < len; ++q)
                total[q] += stats[i * len + q];
        const int rc = d->feed(total.data(), err);
        if (rc != 0 && rc != 1)
            return rc;
        // after each iteration: every E-step under plain EM, each cycle's end when accelerated
        const int it = d->iterations_done();
        if (progress && (!opt.accelerate || it != reported || d->done()))
            (*progress)(0, series_total, it, total[std::size_t(stat_loglik(p))]);
        reported = it;
    }
    out = d->result();
    if (!d->last_estep_is_result())
        run(out.params, true);
    hold_pass(src, queue, out.params, k, ws, zbuf, cancel, &table, &first, held);
    return QUORVEL_OK;
}

int check_lengths(const std::int64_t *lengths, std::int64_t count, std::int64_t &total, quorvel_error *err) {
    total = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (lengths[i] < 1 || lengths[i] > INT32_MAX)
            return fail(err, QUORVEL_E_INPUT, i, -1,
                        "series " + std::to_string(i) + " of the data has " + std::to_string(lengths[i]) +
                            " steps; a series has 1 .. 2^31 - 1");
        total += lengths[i];
    }
    return QUORVEL_OK;
}

int check_values(const double *z, std::int64_t n, int workers, quorvel_error *err) {
    const std::int64_t bad =
        first_bad(workers, n, [z](std::int64_t i) { return !(std::fabs(z[i]) <= QUORVEL_MAX_ABS_Z); });
    return bad >= 0 ? check_z(z + bad, 1, bad, err) : int(QUORVEL_OK);
}

} // namespace

int run_plan_fit(quorvel_plan &P, std::int64_t j, int workers, Workspace *ws, const Progress *progress,
                 Cancel &cancel, quorvel_error *err, Candidate *result) {
    const PlanFit &f = P.fits[std::size_t(j)];
    const quorvel_fit_desc d = P.desc(j);
    quorvel_error e;
    clear(&e);
    Candidate c;
    const int rc =
        fit_members(PlanMembers{P, j, f}, P.opt, workers, ws, fit_name(d), progress, P.st.S, cancel, c, &e);
    if (result)
        *result = c;
    if (rc != QUORVEL_OK) {
        if (fit_series(d) >= 0)
            e.series = fit_series(d);
        take_failure(P, j, e);
        if (err)
            *err = e;
        return rc;
    }
    take_local_fit(P, j, series_fit(c, f.steps));
    return QUORVEL_OK;
}

int run_plan(quorvel_plan &P, Cancel &cancel, quorvel_error *err) {
    const Progress progress{P.opt};
    const int workers = P.workers;
    const std::int32_t S = P.st.S;
    const std::int64_t F = std::int64_t(P.fits.size());
    const int wide = std::max(1, std::min(workers, int(S)));
    if (P.opt.model == QUORVEL_MODEL_SHARED) {
        if (P.state[0] == kPending) {
            std::vector<Workspace> ws(static_cast<std::size_t>(wide));
            const int rc = run_plan_fit(P, 0, workers, ws.data(), &progress, cancel, err);
            if (rc != QUORVEL_OK)
                return rc;
        }
        return first_failure(P, F, err);
    }
    // Series alone and the pool, side by side, one thread each; largest first, so that the
    // last fits to start are short ones.
    std::vector<std::int64_t> jobs;
    for (int pass = 0; pass < 2; ++pass)
        for (std::int64_t j = 0; j < F; ++j)
            if (P.state[std::size_t(j)] == kPending &&
                P.fits[std::size_t(j)].kind == (pass == 0 ? QUORVEL_FIT_SERIES : QUORVEL_FIT_POOL))
                jobs.push_back(j);
    std::stable_sort(jobs.begin(), jobs.end(), [&](std::int64_t a, std::int64_t b) {
        return P.fits[std::size_t(a)].steps > P.fits[std::size_t(b)].steps;
    });
    const int k = std::max(1, int(std::min<std::size_t>(std::size_t(std::max(workers, 1)), jobs.size())));
    {
        std::vector<Workspace> ws(static_cast<std::size_t>(k));
        std::atomic<std::size_t> next(0);
        std::atomic<std::int64_t> done(0);
        // The calling thread (worker 0) reports the iterations of its fits as they run, and
        // every fit's end; the other workers' fits only count in `done`.
        const Progress mine{P.opt, &done};
        run_workers(k, [&](int w) {
            for (;;) {
                cancel.check();
                const std::size_t q = next.fetch_add(1);
                if (q >= jobs.size())
                    break;
                const std::int64_t j = jobs[q];
                Candidate c;
                run_plan_fit(P, j, 1, &ws[std::size_t(w)], w == 0 ? &mine : nullptr, cancel, nullptr, &c);
                const std::int64_t m = P.fits[std::size_t(j)].members;
                const std::int64_t sofar = done.fetch_add(m) + m;
                if (w == 0)
                    progress(sofar, S, c.iterations, c.loglik);
            }
        }, cancel.waiting());
    }
    const bool fallback = F > 0 && P.fits[std::size_t(F - 1)].kind == QUORVEL_FIT_FALLBACK;
    int rc = first_failure(P, fallback ? F - 1 : F, err);
    if (rc != QUORVEL_OK)
        return rc;
    if (fallback && P.state[std::size_t(F - 1)] == kPending) {
        std::vector<Workspace> ws(static_cast<std::size_t>(wide));
        if ((rc = run_plan_fit(P, F - 1, workers, ws.data(), nullptr, cancel, err)) != QUORVEL_OK)
            return rc;
    }
    progress(S, S, 0, 0.0);
    return first_failure(P, F, err);
}

int plan_driver(const quorvel_plan &P, std::int64_t j, Driver *&out, quorvel_error *err) {
    const PlanFit &f = P.fits[std::size_t(j)];
    const quorvel_fit_desc d = P.desc(j);
    std::unique_ptr<double[]> all(new double[std::size_t(f.steps)]), gaps;
    gather_fit(P, j, all.get(), nullptr, P.workers);
    if (P.gap) {
        gaps.reset(new double[std::size_t(f.steps)]);
        gather_fit_gaps(P, j, gaps.get());
    }
    const int rc = Driver::create(all.get(), f.steps, P.opt, out, err, fit_name(d).c_str(), gaps.get(), P.workers);
    if (rc != QUORVEL_OK && err && fit_series(d) >= 0)
        err->series = fit_series(d);
    return rc;
}

int run_data_fit(const quorvel_fit_desc &d, const double *z, const double *gap, const std::int64_t *lengths,
                 const quorvel_options &opt, quorvel_series_fit &out, double *lfdr, double *loglik,
                 quorvel_error *err) {
    std::string why;
    if (!valid_desc(d, why))
        return fail(err, QUORVEL_E_INPUT, -1, -1, why);
    int rc = check_options(opt, err);
    if (rc != QUORVEL_OK)
        return rc;
    std::int64_t total = 0;
    if ((rc = check_lengths(lengths, d.members, total, err)) != QUORVEL_OK)
        return rc;
    if (total != d.steps)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "the lengths add up to " + std::to_string(total) + " steps; the fit has " + std::to_string(d.steps));
    const int workers = opt.threads > 0 ? opt.threads : available_cpus();
    if ((rc = check_values(z, total, workers, err)) != QUORVEL_OK)
        return rc;
    if (opt.spacing == QUORVEL_SPACING_POSITION && (rc = check_gaps(gap, total, workers, err)) != QUORVEL_OK)
        return rc;
    // (into scratch, so that a failed fit writes nothing to the caller's arrays)
    std::unique_ptr<double[]> lf(new double[std::size_t(total)]);
    std::vector<double> ll(static_cast<std::size_t>(d.members));
    const DataMembers src(z, lengths, std::size_t(d.members), lf.get(), ll.data(),
                          opt.spacing == QUORVEL_SPACING_POSITION ? gap : nullptr);
    std::vector<Workspace> ws(static_cast<std::size_t>(std::max(1, std::min(workers, d.members))));
    Candidate c;
    Cancel cancel(opt);
    rc = fit_members(src, opt, workers, ws.data(), fit_name(d), nullptr, d.study_series, cancel, c, err);
    if (rc != QUORVEL_OK) {
        if (err && fit_series(d) >= 0)
            err->series = fit_series(d);
        return rc;
    }
    out = series_fit(c, total);
    out.notes |= d.notes;
    std::memcpy(lfdr, lf.get(), std::size_t(total) * sizeof(double));
    std::memcpy(loglik, ll.data(), ll.size() * sizeof(double));
    return QUORVEL_OK;
}

int run_esteps(const double *z, const double *gap, const std::int64_t *lengths, std::int64_t count, const quorvel_params &p,
               const quorvel_options &opt, double *stats, double *lfdr, double *loglik, quorvel_error *err) {
    int rc = check_options(opt, err);
    if (rc != QUORVEL_OK)
        return rc;
    std::int64_t total = 0;
    if ((rc = check_lengths(lengths, count, total, err)) != QUORVEL_OK)
        return rc;
    const int workers = opt.threads > 0 ? opt.threads : available_cpus();
    if ((rc = check_values(z, total, workers, err)) != QUORVEL_OK)
        return rc;
    if ((rc = check_estep_params(&p, err)) != QUORVEL_OK)
        return rc;
    if (spaced(p) && (rc = check_gaps(gap, total, workers, err)) != QUORVEL_OK)
        return rc;
    const DataMembers src(z, lengths, std::size_t(count), lfdr, loglik, spaced(p) ? gap : nullptr);
    const int k = int(std::min<std::int64_t>(std::max(workers, 1), count));
    std::vector<Workspace> ws(static_cast<std::size_t>(k));
    std::vector<std::vector<double>> zbuf(static_cast<std::size_t>(k));
    Cancel cancel(opt);
    esteps(src, longest_first(src), p, k, ws.data(), zbuf, stats, cancel);
    return QUORVEL_OK;
}

} // namespace qfit
