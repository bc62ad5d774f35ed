// The EM driver: one fit's iteration state (start, M-step after each summed E-step, the
// stopping rule, the candidates: the no-signal model, the numbers of components and their BIC,
// the split check of a single component, and under the theoretical null the check of
// the null).
#include "model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qfit {

std::string too_short(const char *what, std::int64_t n, bool empirical, int L) {
    return std::string(what) + " has " + std::to_string(n) + (n == 1 ? " step" : " steps") + "; fitting " +
           std::to_string(free_parameters(empirical, L)) + " parameters needs at least " +
           std::to_string(min_steps(empirical, L));
}

quorvel_series_fit series_fit(const Candidate &c, std::int64_t steps) {
    quorvel_series_fit f;
    std::memset(&f, 0, sizeof f);
    f.steps = steps;
    f.params = c.params;
    f.loglik = c.loglik;
    f.bic = c.bic;
    f.iterations = c.iterations;
    f.converged = c.converged ? 1 : 0;
    f.notes = c.notes;
    f.no_signal_bic = c.no_signal_bic;
    for (int i = 0; i < 4; ++i)
        f.null_check[i] = c.null_check[i];
    f.null_check_bic = c.null_check_bic;
    return f;
}

int Driver::create(const double *z, std::int64_t n, const quorvel_options &opt, Driver *&out,
                   quorvel_error *err, const char *what, const double *gap) {
    out = nullptr;
    const bool emp = opt.null_model == QUORVEL_NULL_EMPIRICAL;
    std::vector<int> Ls;
    if (opt.components == QUORVEL_AUTO_COMPONENTS) {
        for (int L = 1; L <= 5; ++L)
            if (n >= min_steps(emp, L))
                Ls.push_back(L);
        if (Ls.empty())
            return fail(err, QUORVEL_E_MODEL, -1, -1, too_short(what, n, emp, 1));
    } else {
        if (n < min_steps(emp, opt.components))
            return fail(err, QUORVEL_E_MODEL, -1, -1, too_short(what, n, emp, opt.components));
        Ls.push_back(opt.components);
    }
    bool spread = false;
    for (std::int64_t i = 1; i < n && !spread; ++i)
        spread = z[i] != z[0];
    if (!spread)
        return fail(err, QUORVEL_E_MODEL, -1, -1,
                    std::string(what) + " has no spread: all its " + std::to_string(n) + " z-values are equal");
    GapSummary gs;
    const bool spaced = opt.spacing == QUORVEL_SPACING_POSITION;
    if (spaced && !gap)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "spacing by position needs the gaps between the steps");
    if (spaced && !gap_summary(gap, n, gs))
        return fail(err, QUORVEL_E_MODEL, -1, -1,
                    std::string(what) + " has all its positions equal: spacing by position needs two distinct positions");
    Driver *d = new Driver;
    d->spaced_ = spaced;
    d->gaps_ = gs;
    d->empirical_ = emp;
    d->tol_ = opt.tol;
    d->max_iter_ = opt.max_iter;
    d->n_ = n;
    const StartData sd = start_data(z, n, emp, Ls.back());
    // The no-signal model first: under the theoretical null it has nothing to estimate.
    d->slots_.push_back({start(sd, 0), !emp, Kind::Compete});
    for (int L : Ls)
        d->slots_.push_back({start(sd, L), false, Kind::Compete});
    // One component is the one fixed number that the validity harness shows far off while the
    // fit looks sound (two-sided signal fitted as one wide normal: FDP twice q). Two or more
    // fit the signal's two sides; a third component there mostly takes its tails (t noise: lower
    // BIC in most replicates, FDP at q), so a check beyond one component would warn where
    // nothing is wrong.
    d->split_ = opt.components == 1 && n >= min_steps(emp, 2);
    if (!emp)
        d->check_start_ = start_data(z, n, true, Ls.back());
    d->begin_candidate();
    out = d;
    return QUORVEL_OK;
}

void Driver::begin_candidate() {
    cur_ = slots_[cand_].start;
    if (spaced_)
        spaced_start(cur_);
    iter_ = 0;
    prev_ = 0;
    info_ = MstepInfo();
}

void Driver::finish_candidate(double ll, bool converged) {
    const Slot &slot = slots_[cand_];
    Candidate c;
    c.params = cur_;
    c.params.null_df_step = 0.0; // the search's state, not a parameter
    c.loglik = ll;
    c.iterations = iter_;
    c.converged = converged;
    const bool tn = t_null(cur_);
    c.bic = -2.0 * ll + double(free_parameters(tn, cur_.components)) * log1(double(n_));
    unsigned notes = param_notes(cur_);
    if (spaced_ && rates_on_bound(cur_))
        notes |= QUORVEL_NOTE_TRANS_BOUND;
    if (!converged)
        notes |= QUORVEL_NOTE_NOT_CONVERGED;
    if (info_.init_bound)
        notes |= QUORVEL_NOTE_INIT_BOUND;
    if (info_.sd_floor)
        notes |= QUORVEL_NOTE_SD_FLOOR;
    if (info_.collapsed)
        notes |= QUORVEL_NOTE_COLLAPSED;
    c.notes = notes;
    cands_.push_back(c);
    dropped_.push_back(signal_at_centre(cur_));
    last_fed_ = cand_;
    if (!slot.check() && !dropped_.back() && (cand_ == 0 || c.bic < cands_[best_].bic))
        best_ = cand_;
    ++cand_;
    if (cand_ == slots_.size() && !slots_.back().check())
        add_checks();
    if (cand_ < slots_.size())
        begin_candidate();
    else
        finish_fit();
}

// The checks, once every competitor is done. The split: the one component's own fit (the last
// competitor, whether it won or not) with that component split in two, for at most
// kSplitIterations EM iterations. EM never lowers the log-likelihood, so its BIC there bounds
// from above the BIC of the best fit with one more component: when even that beats the result by
// kSplitMargin, one component is too few for this signal. The check of the
// theoretical null: the no-signal model and the chosen number of components again with the
// empirical null, from its own start.
void Driver::add_checks() {
    const std::size_t last = slots_.size() - 1;
    if (split_ && cands_[last].params.components > 0)
        slots_.push_back({split_start(cands_[last].params), false, Kind::Split});
    if (!empirical_) {
        slots_.push_back({start(check_start_, 0), false, Kind::NullCheck});
        const int L = cands_[best_].params.components;
        if (L > 0)
            slots_.push_back({start(check_start_, L), false, Kind::NullCheck});
    }
}

// The result: the competitor with the lowest BIC (the first of equals), with the no-signal
// model's BIC, the split check's verdict and, under the theoretical null, the better check's null
// and its verdict.
void Driver::finish_fit() {
    done_ = true;
    result_ = cands_[best_];
    result_.no_signal_bic = cands_[0].bic;
    for (std::size_t k = 0; k < cands_.size(); ++k) {
        if (slots_[k].kind == Kind::Compete && dropped_[k] && cands_[k].bic < result_.bic)
            result_.notes |= QUORVEL_NOTE_SIGNAL_AT_CENTRE;
        if (slots_[k].kind == Kind::Split && !dropped_[k] && cands_[k].bic < result_.bic - kSplitMargin)
            result_.notes |= QUORVEL_NOTE_MORE_COMPONENTS;
    }
    if (slots_.back().kind == Kind::NullCheck) {
        // the check with the lower BIC (the first of equals) of those that kept the null's centre
        std::size_t k = cands_.size() - 1;
        if (slots_[k - 1].kind == Kind::NullCheck && (dropped_[k] || !(cands_[k].bic < cands_[k - 1].bic)))
            k -= 1;
        const Candidate &c = cands_[k];
        const quorvel_params &q = c.params;
        result_.null_check[0] = q.null_mean;
        result_.null_check[1] = q.null_sd;
        result_.null_check[2] = q.null_df;
        result_.null_check[3] = q.null_rho;
        result_.null_check_bic = c.bic;
        if (c.bic < result_.bic && null_not_standard(q.null_mean, q.null_sd, q.null_df, q.null_rho))
            result_.notes |= QUORVEL_NOTE_THEORETICAL_NULL_DOUBTFUL;
    }
}

int Driver::feed(const double *st, quorvel_error *err) {
    if (done_)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the fit is already done");
    const int len = stats_length(cur_);
    for (int i = 0; i < len; ++i)
        if (!std::isfinite(st[i]))
            return fail(err, QUORVEL_E_NUMERIC, -1, -1,
                        "the E-step statistics hold a non-finite value (element " + std::to_string(i) + ")");
    const double ll = st[stat_loglik(cur_)];
    if (slots_[cand_].fixed) {
        finish_candidate(ll, true);
        return done_ ? 1 : 0;
    }
    if (spaced_ && retreat(ll))
        return 0;
    if (iter_ > 0) {
        const bool converged = std::fabs(ll - prev_) <= tol_ * std::fabs(ll);
        const bool split_done = slots_[cand_].kind == Kind::Split && iter_ >= kSplitIterations;
        if (converged || iter_ >= max_iter_ || split_done) {
            finish_candidate(ll, converged);
            return done_ ? 1 : 0;
        }
    }
    prev_ = ll;
    quorvel_params next = mstep(cur_, st, &info_);
    if (spaced_ && next.components > 0)
        rate_step(st, next);
    if (!params_finite(next))
        return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the M-step produced a non-finite parameter");
    cur_ = next;
    ++iter_;
    return 0;
}

// --- spacing by position ------------------------------------------------------------------------

// The rates within their bounds, and the move over the median gap as the parameters' matrix.
void Driver::set_rates(quorvel_params &p, double a, double b) const {
    p.rate[0] = std::min(std::max(a, gaps_.rate_min), gaps_.rate_max);
    p.rate[1] = std::min(std::max(b, gaps_.rate_min), gaps_.rate_max);
    transition_at(p.rate[0], p.rate[1], gaps_.median, p.trans);
}

// A candidate's start: the steps' start probabilities of moving, 0.05 and 0.2, per median gap.
void Driver::spaced_start(quorvel_params &p) {
    halvings_ = 0;
    if (p.components > 0 && !(p.rate[0] > 0))
        set_rates(p, 0.05 / gaps_.median, 0.2 / gaps_.median);
}

// The rates' Newton step from the E-step's sums at the current rates, beside the closed-form
// M-step of everything else (next); kept so that a step that lowers the log-likelihood can be
// shortened from the same point.
void Driver::rate_step(const double *st, quorvel_params &next) {
    base_ = next;
    from_[0] = cur_.rate[0];
    from_[1] = cur_.rate[1];
    rate_newton(st + stat_rate(cur_), step_);
    halvings_ = 0;
    set_rates(next, from_[0] * exp_signed(step_[0]), from_[1] * exp_signed(step_[1]));
}

// When the E-step of a rate step found a log-likelihood lower than the last accepted one (by
// more than the stopping rule's tolerance), the next E-step is at half that step from the same
// point, with the same M-step of the rest; the last try keeps the rates, a generalised EM step
// that cannot lower the log-likelihood, since the rest's M-step is exact given the rates. The
// gradient of Q at the current rates is that of the log-likelihood, so that a short enough step
// along the Newton direction (an ascent direction of Q) does not lower it either.
bool Driver::retreat(double ll) {
    if (cur_.components == 0 || iter_ == 0 || halvings_ >= kMaxHalvings || !(prev_ - ll > tol_ * std::fabs(ll)))
        return false;
    ++halvings_;
    const double f = halvings_ < kMaxHalvings ? std::ldexp(1.0, -halvings_) : 0.0;
    cur_ = base_;
    set_rates(cur_, from_[0] * exp_signed(f * step_[0]), from_[1] * exp_signed(f * step_[1]));
    return true;
}

bool Driver::rates_on_bound(const quorvel_params &p) const {
    if (p.components == 0)
        return false;
    for (double r : p.rate)
        if (r <= gaps_.rate_min || r >= gaps_.rate_max)
            return true;
    return false;
}

} // namespace qfit
