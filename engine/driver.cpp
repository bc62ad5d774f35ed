// The EM driver: one fit's iteration state (start, M-step after each summed E-step, plain or
// accelerated by squared extrapolation, the stopping rule, the candidates: the no-signal model,
// the numbers of components and their BIC, the split check of a single component, and under the
// theoretical null the check of the null).
#include "model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace qfit {

namespace {

// --- the unconstrained coordinates of the extrapolation ------------------------------------
// Logits of the initial probability of state 0 and of each row's probability of staying in
// state 0 ... of moving to state 0; log-ratios of the signal weights to the first's; the means as
// they are; logs of the signal sds; for an estimated null its centre, the log of its sd, atanh
// of rho and the log of df. Only exp of non-positive arguments and log1 are used (the engine's
// own, the same bits everywhere).

constexpr int kMaxCoords = 3 + 3 * QUORVEL_MAX_COMPONENTS + 4;

// log x, or NaN where log1's domain (positive, normal, finite) does not hold.
double safe_log(double x) { return x >= DBL_MIN && x <= DBL_MAX ? log1(x) : NAN; }
double logit(double p) { return safe_log(p) - safe_log(1.0 - p); }
double logistic(double x) { // 1 / (1 + e^-x) from e^-|x| <= 1
    double e, y = -std::fabs(x);
    exp_nonpositive(&y, &e, 1);
    return x >= 0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

int coords(const quorvel_params &p, double *v) {
    int k = 0;
    const int L = p.components;
    if (L > 0) {
        v[k++] = logit(p.init[0]);
        v[k++] = logit(p.trans[0][0]);
        v[k++] = logit(p.trans[1][0]);
        const double lw0 = safe_log(p.weight[0]);
        for (int l = 1; l < L; ++l)
            v[k++] = safe_log(p.weight[l]) - lw0;
        for (int l = 0; l < L; ++l)
            v[k++] = p.mean[l];
        for (int l = 0; l < L; ++l)
            v[k++] = safe_log(p.sd[l]);
    }
    if (t_null(p)) {
        v[k++] = p.null_mean;
        v[k++] = safe_log(p.null_sd);
        const double r = p.null_rho;
        v[k++] = 0.5 * (safe_log(1.0 + r) - safe_log(1.0 - r));
        v[k++] = safe_log(p.null_df);
    }
    return k;
}

// The parameters at coordinates v (shape and search state from like), projected onto the
// model's bounds (initial probabilities within [0.01, 0.99], the null's sd at least 0.1, |rho|
// at most 0.95, df within [2, 1000], every signal sd at least half the null's), so that the
// M-step from it, which maximises within those bounds, cannot lower the likelihood. False when
// a value is not finite.
bool from_coords(const double *v, const quorvel_params &like, quorvel_params &p) {
    p = like;
    int k = 0;
    const int L = like.components;
    if (L > 0) {
        const double p0 = std::min(std::max(logistic(v[k++]), kInitFloor), 1.0 - kInitFloor);
        p.init[0] = p0;
        p.init[1] = 1.0 - p0;
        for (int j = 0; j < 2; ++j) {
            const double x = v[k++];
            p.trans[j][0] = logistic(x);
            p.trans[j][1] = logistic(-x);
        }
        double top = 0;
        for (int l = 1; l < L; ++l)
            top = std::max(top, v[k + l - 1]);
        double e[QUORVEL_MAX_COMPONENTS], sum = 0;
        for (int l = 0; l < L; ++l) {
            e[l] = exp_any((l == 0 ? 0.0 : v[k + l - 1]) - top);
            sum += e[l];
        }
        k += L - 1;
        for (int l = 0; l < L; ++l)
            p.weight[l] = e[l] / sum;
        for (int l = 0; l < L; ++l)
            p.mean[l] = v[k++];
        for (int l = 0; l < L; ++l)
            p.sd[l] = exp_any(v[k++]);
    }
    if (t_null(like)) {
        p.null_mean = v[k++];
        p.null_sd = std::max(exp_any(v[k++]), kNullSdMin);
        // rho's bound exactly where the coordinate is at or beyond the bound's own (the round
        // trip through the logarithms and the exponential may land a hair inside it, where the
        // M-step's rho, which keeps the old rho unless the new one is better, would then stay)
        const double x = v[k++], edge = 0.5 * (safe_log(1.0 + kRhoMax) - safe_log(1.0 - kRhoMax));
        const double e = exp_any(-2.0 * std::fabs(x)), t = (1.0 - e) / (1.0 + e);
        p.null_rho = std::fabs(x) >= edge ? kRhoMax : std::min(t, kRhoMax);
        if (x < 0)
            p.null_rho = -p.null_rho;
        p.null_df = std::min(std::max(exp_any(v[k++]), kDfMin), kDfMax);
    }
    for (int l = 0; l < L; ++l)
        p.sd[l] = std::max(p.sd[l], kSignalSdFloor * p.null_sd);
    if (!params_finite(p))
        return false;
    for (int l = 0; l < L; ++l)
        if (!(p.weight[l] > 0 && p.sd[l] > 0 && p.sd[l] <= DBL_MAX))
            return false;
    return true;
}

} // namespace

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
    f.e_steps = c.e_steps;
    f.converged = c.converged ? 1 : 0;
    f.notes = c.notes;
    f.no_signal_bic = c.no_signal_bic;
    for (int i = 0; i < 4; ++i)
        f.null_check[i] = c.null_check[i];
    f.null_check_bic = c.null_check_bic;
    return f;
}

int Driver::create(const double *z, std::int64_t n, const quorvel_options &opt, Driver *&out,
                   quorvel_error *err, const char *what, const double *gap, int workers) {
    out = nullptr;
    const bool emp = opt.null_model == QUORVEL_NULL_EMPIRICAL;
    std::vector<int> Ls;
    if (opt.components == QUORVEL_AUTO_COMPONENTS) {
        // two components first (the default's number, and the one most studies choose), so that
        // the others, one component included, can be abandoned against a fit with signal
        for (int L : {2, 1, 3, 4, 5})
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
    d->accelerate_ = opt.accelerate != 0;
    d->automatic_ = opt.components == QUORVEL_AUTO_COMPONENTS;
    d->n_ = n;
    const int most = *std::max_element(Ls.begin(), Ls.end());
    const StartData sd = start_data(z, n, emp, most, workers);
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
        d->check_start_ = start_data(z, n, true, most, workers);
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
    phase_ = 0;
    step_max_ = 1;
    rejected_ = 0;
    small_ = pending_ = accepted_ = false;
    acc_ll_ = -INFINITY;
    gains_[0] = gains_[1] = gains_[2] = INFINITY;
}

void Driver::finish_candidate(double ll, bool converged, bool abandoned) {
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
    if (!slot.check() && !dropped_.back() && !abandoned && (cand_ == 0 || c.bic < cands_[best_].bic))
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
    result_.e_steps = e_steps_;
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
    int bad = -1;
    for (int i = 0; i < len && bad < 0; ++i)
        if (!std::isfinite(st[i]))
            bad = i;
    ++e_steps_;
    const bool fixed = slots_[cand_].fixed;
    // at an extrapolated point a failed E-step only rejects the extrapolation
    if (bad >= 0 && !(accelerate_ && !fixed && (phase_ == 2 || pending_)))
        return fail(err, QUORVEL_E_NUMERIC, -1, -1,
                    "the E-step statistics hold a non-finite value (element " + std::to_string(bad) + ")");
    if (fixed) {
        finish_candidate(st[stat_loglik(cur_)], true);
        return done_ ? 1 : 0;
    }
    // The split check runs plain EM for its budget either way, so that its verdict is the same;
    // spacing by position runs plain EM too, its rates' step having its own safeguard.
    if (accelerate_ && !spaced_ && slots_[cand_].kind != Kind::Split)
        return feed_accelerated(st, bad < 0, err);
    const double ll = st[stat_loglik(cur_)];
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
    if (cannot_win(ll)) {
        finish_candidate(ll, false, true);
        return done_ ? 1 : 0;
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

// One cycle of squared extrapolation (SQUAREM, scheme S3) of the EM map F (one E-step and the
// M-step, whose t null moves df and the scale together: mstep's joint), over the coordinates
// above:
//   phase 0, E-step at the accepted point theta0: theta1 = F(theta0);
//   phase 1, E-step at theta1: theta2 = F(theta1); with r = theta1 - theta0 and v = theta2 -
//     2 theta1 + theta0, the step a = |r| / |v| within [1, step_max] and the extrapolated point
//     theta' = theta0 + 2 a r + a^2 v (a = 1: theta2 itself, two plain EM steps), projected onto
//     the bounds;
//   phase 2, E-step at theta': when its log-likelihood is finite and not below theta1's, the
//     candidate for the next accepted point is F(theta'), the stabilising EM step; else the next
//     accepted point is theta2, the plain EM steps already made;
//   and F(theta') is accepted when the E-step at it (the next cycle's first) gives a
//     log-likelihood not below theta1's, else theta2 takes its place (one E-step more).
// theta1's log-likelihood is the bar rather than theta2's because it is known without another
// E-step; the test at theta' saves the stabilising step when the extrapolation is plainly worse,
// and the test at F(theta') makes the guarantee exact (an EM step from a point off EM's own path
// need not raise the likelihood to the last bit). So every accepted point has a log-likelihood
// no lower than the previous point's theta1, and so than the previous accepted point's: the
// accepted points are monotone. step_max starts at 1, grows fourfold whenever the step reaches
// it and is accepted, and shrinks fourfold (to 1 at least) when such a step is rejected, as in
// the step-length schemes' reference code. A step below the bound that is rejected leaves it,
// unless the extrapolation before was rejected too: then the bound becomes a quarter of this
// step (1 at least), as a trust region's radius after a failed step (Nocedal & Wright 2006,
// Numerical Optimization, ch. 4). Without that, where the likelihood is flat along one direction
// (two components of a weak signal) steps of 150 to 220 under a bound of 256 were rejected
// cycle after cycle, three E-steps for two EM steps each, more E-steps in all than plain EM;
// shrinking after every rejection instead made the candidates that crawl toward a flat optimum
// (automatic components) slower to finish.
// The stopping rule is plain EM's (the relative change of the log-likelihood over one EM step
// at most tol), asked of the EM steps whose both ends have had their E-step: theta' (or theta2
// after a rejection, or theta1 when there was no extrapolation) to the next accepted point, and
// that point to its theta1. The fit ends at theta1 when both of these successive EM steps are
// within the tolerance: one alone may fall in a lull of the null's df search (a pattern search
// that moves df in jumps), where plain EM would have gone on to a higher likelihood.
// iterations counts the cycles (the last, cut short at theta1, included); max_iter bounds them.
// Automatic components: a candidate with two or more components is abandoned as soon as it
// cannot win on BIC. Over the accepted points (plain EM: every point) the gains of the log-likelihood shrink
// about geometrically, so the remaining gain is estimated from the last three, as Aitken's
// estimate of the limit made cautious: d r / (1 - r) with d the larger of the last two gains
// and r the larger of their two ratios to the gain before (one small gain, a lull or a rejected
// extrapolation, does not make the rest look small). The candidate stops when even its
// log-likelihood plus a hundred times that estimate plus 1 falls short of what ties the best BIC so
// far (of a competitor with signal). It needs four cycles at least and gains that shrink; the
// chosen model is the one the full search chooses, as the tests and the benchmark's studies
// check.
bool Driver::cannot_win(double ll) {
    const double gain = ll - acc_ll_;
    acc_ll_ = ll;
    gains_[0] = gains_[1];
    gains_[1] = gains_[2];
    gains_[2] = gain;
    if (!automatic_ || slots_[cand_].check() || cur_.components < 1 || iter_ < 4 || cand_ == 0)
        return false;
    const Candidate &best = cands_[best_];
    const double g0 = gains_[0], g1 = gains_[1], g2 = gains_[2];
    if (best.params.components < 1 || !(g0 > 0 && g1 > 0 && g2 >= 0))
        return false;
    const double r = std::max(g1 / g0, g2 / g1), d = std::max(g1, g2);
    if (!(r < 1.0))
        return false;
    const double rest = d * r / (1.0 - r);
    const double penalty = double(free_parameters(t_null(cur_), cur_.components)) * log1(double(n_));
    const double need = 0.5 * (penalty - best.bic); // the log-likelihood that ties the best's BIC
    return ll + (100.0 * rest + 1.0) < need;
}

int Driver::feed_accelerated(const double *st, bool finite, quorvel_error *err) {
    const double ll = finite ? st[stat_loglik(cur_)] : -INFINITY;
    auto converged = [&](double a, double b) { return std::fabs(a - b) <= tol_ * std::fabs(a); };
    if (phase_ == 0) {
        if (pending_) { // the stabilising EM step is accepted only if it is not below theta1
            pending_ = false;
            if (!(finite && ll >= ll1_)) {
                if (hit_max_) // undo its growth, and shrink
                    step_max_ = std::max(1.0, step_max_ / 16.0);
                else if (++rejected_ >= 2)
                    step_max_ = std::max(1.0, step_ / 4.0);
                prev_ = ll1_;
                cur_ = theta2_;
                info_ = info2_;
                accepted_ = false;
                return 0;
            }
            rejected_ = 0;
        }
        if (!finite)
            return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the E-step statistics hold a non-finite value");
        accepted_ = true;
        small_ = iter_ > 0 && converged(ll, prev_);
        if (iter_ > 0 && iter_ >= max_iter_) {
            finish_candidate(ll, small_);
            return done_ ? 1 : 0;
        }
        if (cannot_win(ll)) {
            finish_candidate(ll, false, true);
            return done_ ? 1 : 0;
        }
        prev_ = ll;
        theta0_ = cur_;
        const quorvel_params next = mstep(cur_, st, &info_, true);
        if (!params_finite(next))
            return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the M-step produced a non-finite parameter");
        cur_ = next;
        phase_ = 1;
        return 0;
    }
    accepted_ = false;
    if (phase_ == 1) {
        if (small_ && converged(ll, prev_)) {
            ++iter_;
            finish_candidate(ll, true);
            return done_ ? 1 : 0;
        }
        ll1_ = ll;
        const quorvel_params t1 = cur_;
        theta2_ = mstep(t1, st, &info2_, true);
        if (!params_finite(theta2_))
            return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the M-step produced a non-finite parameter");
        double v0[kMaxCoords], v1[kMaxCoords], v2[kMaxCoords], x[kMaxCoords];
        const int K = coords(theta0_, v0);
        coords(t1, v1);
        coords(theta2_, v2);
        double sr2 = 0, sv2 = 0;
        for (int i = 0; i < K; ++i) {
            const double r = v1[i] - v0[i], v = (v2[i] - v1[i]) - r;
            sr2 += r * r;
            sv2 += v * v;
        }
        step_ = std::isfinite(sr2) && std::isfinite(sv2) && sv2 > 0
                    ? std::min(std::max(std::sqrt(sr2 / sv2), 1.0), step_max_)
                    : 1.0;
        quorvel_params ext = theta2_;
        bool ok = std::isfinite(sr2) && std::isfinite(sv2);
        if (ok && step_ > 1.0) {
            const double a = step_;
            for (int i = 0; i < K; ++i) {
                const double r = v1[i] - v0[i], v = (v2[i] - v1[i]) - r;
                x[i] = v0[i] + (2.0 * a * r + (a * a) * v);
            }
            ok = from_coords(x, theta2_, ext);
        }
        if (!ok) { // no extrapolation this cycle: theta2 is the next accepted point
            prev_ = ll1_;
            cur_ = theta2_;
            info_ = info2_;
            phase_ = 0;
            ++iter_;
            return 0;
        }
        cur_ = ext;
        phase_ = 2;
        return 0;
    }
    // phase 2: the E-step at the extrapolated point (theta2 itself when the step is 1)
    if (step_ == 1.0 && !finite)
        return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the E-step statistics hold a non-finite value");
    bool accept = step_ == 1.0 || (finite && ll >= ll1_);
    quorvel_params next{};
    MstepInfo info;
    if (accept) {
        next = mstep(cur_, st, &info, true);
        accept = params_finite(next);
        if (!accept && step_ == 1.0)
            return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the M-step produced a non-finite parameter");
    }
    hit_max_ = step_ == step_max_;
    if (hit_max_)
        step_max_ = accept ? 4.0 * step_max_ : std::max(1.0, step_max_ / 4.0);
    else if (!accept && ++rejected_ >= 2)
        step_max_ = std::max(1.0, step_ / 4.0);
    if (accept) {
        prev_ = ll;
        cur_ = next;
        info_ = info;
        pending_ = step_ != 1.0;
    } else {
        prev_ = ll1_;
        cur_ = theta2_;
        info_ = info2_;
    }
    phase_ = 0;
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
    rate_newton(st + stat_rate(cur_), rate_dir_);
    halvings_ = 0;
    set_rates(next, from_[0] * exp_any(rate_dir_[0]), from_[1] * exp_any(rate_dir_[1]));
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
    set_rates(cur_, from_[0] * exp_any(f * rate_dir_[0]), from_[1] * exp_any(f * rate_dir_[1]));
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
