// The EM driver: one fit's iteration state (start, M-step after each summed E-step, the
// stopping rule, the candidates of automatic components and their BIC).
#include "model.h"

#include <cmath>

namespace qfit {

std::string too_short(const char *what, std::int64_t n, bool empirical, int L) {
    return std::string(what) + " has " + std::to_string(n) + (n == 1 ? " step" : " steps") + "; fitting " +
           std::to_string(free_parameters(empirical, L)) + " parameters needs at least " +
           std::to_string(min_steps(empirical, L));
}

int Driver::create(const double *z, std::int64_t n, const quorvel_options &opt, Driver *&out,
                   quorvel_error *err, const char *what) {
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
    Driver *d = new Driver;
    d->empirical_ = emp;
    d->tol_ = opt.tol;
    d->max_iter_ = opt.max_iter;
    d->n_ = n;
    const StartData sd = start_data(z, n, emp, Ls.back());
    for (int L : Ls)
        d->starts_.push_back(start(sd, L));
    d->begin_candidate();
    out = d;
    return QUORVEL_OK;
}

void Driver::begin_candidate() {
    cur_ = starts_[cand_];
    iter_ = 0;
    prev_ = 0;
    info_ = MstepInfo();
}

void Driver::finish_candidate(double ll, bool converged) {
    Candidate c;
    c.params = cur_;
    c.loglik = ll;
    c.iterations = iter_;
    c.converged = converged;
    c.bic = -2.0 * ll + double(free_parameters(empirical_, cur_.components)) * std::log(double(n_));
    unsigned notes = param_notes(cur_);
    if (!converged)
        notes |= QUORVEL_NOTE_NOT_CONVERGED;
    if (info_.init_bound)
        notes |= QUORVEL_NOTE_INIT_BOUND;
    if (info_.var_floor)
        notes |= QUORVEL_NOTE_VAR_FLOOR;
    if (info_.collapsed)
        notes |= QUORVEL_NOTE_COLLAPSED;
    c.notes = notes;
    cands_.push_back(c);
    if (cands_.size() == 1 || c.bic < cands_[best_].bic)
        best_ = cands_.size() - 1;
    if (++cand_ < starts_.size())
        begin_candidate();
    else
        done_ = true;
}

int Driver::feed(const double *st, quorvel_error *err) {
    if (done_)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the fit is already done");
    const int L = cur_.components;
    const int len = stats_length(L);
    for (int i = 0; i < len; ++i)
        if (!std::isfinite(st[i]))
            return fail(err, QUORVEL_E_NUMERIC, -1, -1,
                        "the E-step statistics hold a non-finite value (element " + std::to_string(i) + ")");
    const double ll = st[stat_loglik(L)];
    if (iter_ > 0) {
        const bool converged = std::fabs(ll - prev_) <= tol_ * std::fabs(ll);
        if (converged || iter_ >= max_iter_) {
            finish_candidate(ll, converged);
            return done_ ? 1 : 0;
        }
    }
    prev_ = ll;
    const quorvel_params next = mstep(cur_, st, empirical_, &info_);
    if (!params_finite(next))
        return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the M-step produced a non-finite parameter");
    cur_ = next;
    ++iter_;
    return 0;
}

} // namespace qfit
