// The engine's C ABI: input checks, the study's layout by series and position, per-series and
// shared fits over the driver with parallel E-steps, results, decisions, the full pass and the
// driver in steps. Every C++ exception is caught here.
#include "model.h"
#include "threads.h"

#include "quorvel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <vector>

#ifndef QUORVEL_FIT_VERSION
// Fallback for builds that do not define the version; quorvel_fit_version returns this text.
#define QUORVEL_FIT_VERSION "unknown"
#endif

// The per-step arrays are left uninitialised when allocated: their first writes come from the
// workers, so that the pages are faulted in by many threads rather than one.
struct quorvel_result {
    // Number of input steps, and so the length of the three arrays below.
    std::int64_t n = 0;
    // Indexed by input step, whatever the series layout was. The accessors hand out these very
    // pointers, so a caller may use them only until quorvel_result_free.
    std::unique_ptr<double[]> lfdr, qvalue;
    std::unique_ptr<std::uint8_t[]> reject;
    // One entry per series code, so the code is the index.
    std::vector<quorvel_series_fit> fits;
    // Sum of the series' log-likelihoods, each taken under the fit that series ended up with.
    double loglik = 0;
    std::int64_t rejected = 0;
};

// The handle owns d through a plain pointer, so quorvel_driver_free has to delete both objects.
struct quorvel_driver {
    qfit::Driver *d = nullptr;
};

namespace qfit {
using qcommon::available_cpus;
using qcommon::run_workers;


namespace {

// Used by quorvel_options_init and by the entry points when the caller passes no options, so both
// routes start from the same values.
quorvel_options defaults() {
    quorvel_options o;
    // Zeroing first leaves padding and any field not set below at zero instead of at stack
    // contents.
    std::memset(&o, 0, sizeof o);
    o.null_model = QUORVEL_NULL_THEORETICAL;
    o.components = 2;
    o.model = QUORVEL_MODEL_PER_SERIES;
    o.q = 0.1;
    o.tol = 1e-8;
    o.max_iter = 500;
    // Zero or less makes run_fit ask available_cpus for the worker count.
    o.threads = 0;
    o.progress = nullptr;
    o.progress_context = nullptr;
    return o;
}

// Seventeen significant digits identify a double uniquely, so the message shows the exact value
// that was refused.
std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Reports the first bad value. The offset only shifts the reported index: run_fit passes a single
// element, z + 7 with offset 7, and the error still names step 7.
int check_z(const double *z, std::int64_t n, std::int64_t offset, quorvel_error *err) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = z[i];
        // NaN is tested first because it would slip through the bound test below: a comparison
        // with NaN is false.
        if (std::isnan(v))
            return fail(err, QUORVEL_E_INPUT, offset + i, -1, "z-value " + std::to_string(offset + i) + " is NaN");
        if (std::isinf(v))
            return fail(err, QUORVEL_E_INPUT, offset + i, -1,
                        "z-value " + std::to_string(offset + i) + " is " + (v > 0 ? "+inf" : "-inf"));
        if (std::fabs(v) > QUORVEL_MAX_ABS_Z)
            return fail(err, QUORVEL_E_INPUT, offset + i, -1,
                        "z-value " + std::to_string(offset + i) + " is " + num(v) + ", beyond the bound 1e100 on |z|");
    }
    return QUORVEL_OK;
}

int check_params(const quorvel_params *p, quorvel_error *err) {
    if (!p)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no parameters given");
    // The count must be in range before the loop over the components uses it to index weight, sd
    // and mean.
    if (p->components < 1 || p->components > QUORVEL_MAX_COMPONENTS)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "params.components must be 1 .. 10, got " + std::to_string(p->components));
    if (!params_finite(*p))
        return fail(err, QUORVEL_E_INPUT, -1, -1, "the parameters hold a non-finite value");
    // Written as a conjunction so that NaN would fail it too.
    auto prob = [](double v) { return v >= 0 && v <= 1; };
    bool ok = prob(p->init[0]) && prob(p->init[1]) && p->null_sd > 0 && std::fabs(p->null_mean) <= QUORVEL_MAX_ABS_Z;
    for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k)
            ok = ok && prob(p->trans[j][k]);
    for (int l = 0; l < p->components; ++l)
        ok = ok && prob(p->weight[l]) && p->sd[l] > 0 && std::fabs(p->mean[l]) <= QUORVEL_MAX_ABS_Z;
    if (!ok)
        return fail(err, QUORVEL_E_INPUT, -1, -1,
                    "the parameters are out of range (probabilities in [0, 1], sds > 0, |means| <= 1e100)");
    return QUORVEL_OK;
}

// The study: steps grouped by series (in code order), within a series in step order.
struct Study {
    // Borrowed from the caller: it must stay alive as long as the study is read.
    const double *z = nullptr;
    std::int64_t n = 0;
    std::int32_t S = 0;
    // Series s owns order[begin[s]] up to, but not including, order[begin[s + 1]]. While
    // build_study runs, entry s + 1 first holds the plain count of series s.
    std::vector<std::int64_t> begin; // S + 1 offsets into order
    // With codes {1, 0, 1, 0} and no positions, begin is {0, 2, 4} and order is {1, 3, 0, 2}: the
    // steps of series 0, then those of series 1.
    std::unique_ptr<std::int64_t[]> order; // input index of every step, series by series
    std::int64_t steps(std::int32_t s) const { return begin[std::size_t(s) + 1] - begin[std::size_t(s)]; }
    const std::int64_t *index(std::int32_t s) const { return order.get() + begin[std::size_t(s)]; }
    // Copies the scattered values of one series into a contiguous buffer, in step order, because
    // the E-step reads a plain array. The caller keeps the buffer, so its capacity is reused from
    // one series to the next.
    void gather(std::int32_t s, std::vector<double> &out) const {
        const std::int64_t m = steps(s), *ix = index(s);
        out.resize(std::size_t(m));
        for (std::int64_t t = 0; t < m; ++t)
            out[std::size_t(t)] = z[ix[t]];
    }
};

// Runs f(lo, hi, worker) over k contiguous chunks of 0 .. n-1 at once.
void chunks(int k, std::int64_t n, const std::function<void(std::int64_t, std::int64_t, int)> &f) {
    // A chunk is worth a thread only from 65536 items on, so short inputs run as one chunk. With k
    // = 8 and n = 200000, n >> 16 is 3, so three chunks run. build_study repeats this formula to
    // size its counts, so the two must change together.
    const int w = int(std::max<std::int64_t>(1, std::min<std::int64_t>(k, n >> 16)));
    // Neighbouring chunks compute their common bound by the same expression, so no index is
    // skipped or visited twice. For n = 200000 and w = 3 the bounds are 0, 66666, 133333 and
    // 200000.
    run_workers(w, [&](int i) { f(n * i / w, n * (i + 1) / w, i); });
}

// The first index in 0 .. n-1 at which bad(i) holds, or -1; the chunks search at once.
std::int64_t first_bad(int k, std::int64_t n, const std::function<bool(std::int64_t)> &bad) {
    // One slot per chunk, so the workers need no lock; chunks never starts more than max(k, 1) of
    // them.
    std::vector<std::int64_t> found(std::size_t(std::max(k, 1)), -1);
    chunks(k, n, [&](std::int64_t lo, std::int64_t hi, int w) {
        for (std::int64_t i = lo; i < hi; ++i)
            if (bad(i)) {
                // Later hits in this chunk cannot matter, so the chunk stops at its first.
                found[std::size_t(w)] = i;
                return;
            }
    });
    // Chunks cover ascending ranges, so the first filled slot holds the lowest bad index, whatever
    // the number of threads or the order in which they finish.
    for (std::int64_t f : found)
        if (f >= 0)
            return f;
    return -1;
}

int build_study(const double *z, std::int64_t n, const std::int32_t *series, const double *position, int k,
                Study &st, quorvel_error *err) {
    st.z = z;
    st.n = n;
    if (!series) {
        st.S = 1;
    } else {
        // This has to come before the counting, which uses the codes as array indices.
        const std::int64_t neg = first_bad(k, n, [series](std::int64_t i) { return series[i] < 0; });
        if (neg >= 0)
            return fail(err, QUORVEL_E_INPUT, neg, series[neg],
                        "series code " + std::to_string(series[neg]) + " of step " + std::to_string(neg) +
                            " is negative (codes run 0 .. S-1)");
        // Needs n >= 1, which run_fit has checked, since the end iterator must not be
        // dereferenced.
        std::int32_t mx = *std::max_element(series, series + n);
        // The sum is taken in 64 bits because the largest 32-bit code plus one would overflow. If
        // every code is used, there can be no more series than steps: a largest code of 5 means
        // six series, which five steps cannot fill. The test also bounds the arrays sized by S
        // below.
        if (std::int64_t(mx) + 1 > n)
            return fail(err, QUORVEL_E_INPUT, -1, mx,
                        "series code " + std::to_string(mx) + " is more than the number of steps allows (codes run 0 .. S-1, every one used)");
        st.S = mx + 1;
    }
    const std::size_t S = std::size_t(st.S);
    // Counts per chunk and series; each chunk then scatters its steps to its own offsets
    // (series by series, chunk by chunk), which keeps input order within a series.
    // (one chunk when there are very many series, so that the counts stay small beside n)
    const int kc = std::int64_t(S) > n / 64 ? 1 : k;
    // Must give the same number as chunks(kc, n, ...) does, since the worker index selects a row
    // of count.
    const int w = int(std::max<std::int64_t>(1, std::min<std::int64_t>(kc, n >> 16)));
    // Laid out as w rows of S counts, one row per chunk, so no two workers increment the same
    // entry.
    std::vector<std::int64_t> count(series ? std::size_t(w) * S : 0, 0);
    if (series)
        chunks(kc, n, [&](std::int64_t lo, std::int64_t hi, int c) {
            std::int64_t *cnt = count.data() + std::size_t(c) * S;
            for (std::int64_t i = lo; i < hi; ++i)
                ++cnt[series[i]];
        });
    // For now entry s + 1 receives the number of steps of series s; the offsets come only after
    // the length checks, which read these counts.
    st.begin.assign(S + 1, 0);
    if (series)
        for (std::size_t s = 0; s < S; ++s)
            for (int c = 0; c < w; ++c)
                st.begin[s + 1] += count[std::size_t(c) * S + s];
    else
        st.begin[1] = n;
    // A separate pass ahead of the length checks, so that a gap in the codes is reported before
    // any series that is merely too short.
    for (std::int32_t s = 0; s < st.S; ++s) {
        const std::int64_t m = st.begin[std::size_t(s) + 1];
        if (m == 0)
            return fail(err, QUORVEL_E_INPUT, -1, s,
                        "series code " + std::to_string(s) + " is not used (codes run 0 .. S-1, every one used)");
    }
    for (std::int32_t s = 0; s < st.S; ++s) {
        const std::int64_t m = st.begin[std::size_t(s) + 1];
        // With one series the caller may never have given a code, so the message and the error's
        // series field do not mention one.
        const std::string name = st.S > 1 ? "series " + std::to_string(s) : std::string("the series");
        if (m < 2)
            return fail(err, QUORVEL_E_INPUT, -1, st.S > 1 ? s : -1,
                        name + " has " + std::to_string(m) + " step; a series needs at least 2");
        // The limit is per series, the same one quorvel_estep sets for a single call; the whole
        // study may be longer.
        if (m > INT32_MAX)
            return fail(err, QUORVEL_E_INPUT, -1, st.S > 1 ? s : -1,
                        name + " has " + std::to_string(m) + " steps, more than 2^31 - 1");
    }
    // Running sum from counts to offsets: {0, 2, 2} becomes {0, 2, 4}. Study::steps and
    // Study::index are valid only from here on.
    for (std::size_t s = 0; s < S; ++s)
        st.begin[s + 1] += st.begin[s];
    // Plain new leaves the entries unset; the chunks below write each of them once.
    st.order.reset(new std::int64_t[std::size_t(n)]);
    std::int64_t *order = st.order.get();
    if (series) {
        std::int64_t at = 0;
        for (std::size_t s = 0; s < S; ++s)
            for (int c = 0; c < w; ++c) {
                // Turns each count into the place where that chunk starts writing that series.
                // With counts {3, 1} in chunk 0 and {2, 4} in chunk 1, series 0 starts at 0 and 3,
                // and series 1 at 5 and 6.
                std::int64_t &cnt = count[std::size_t(c) * S + s];
                const std::int64_t m = cnt;
                cnt = at;
                at += m;
            }
        // Must cut the input exactly as the counting pass did, so that each chunk meets the steps
        // it counted. The write ranges are then disjoint and need no lock, and ascending i keeps
        // input order within a series.
        chunks(kc, n, [&](std::int64_t lo, std::int64_t hi, int c) {
            std::int64_t *pos = count.data() + std::size_t(c) * S;
            for (std::int64_t i = lo; i < hi; ++i)
                order[pos[series[i]]++] = i;
        });
    } else {
        chunks(k, n, [&](std::int64_t lo, std::int64_t hi, int) { std::iota(order + lo, order + hi, lo); });
    }
    if (position) {
        // Workers claim whole series from this counter. Each sorts only its own slice of order, so
        // the slices never overlap.
        std::atomic<std::int32_t> next(0);
        run_workers(std::max(1, std::min(k, st.S)), [&](int) {
            for (std::int32_t s; (s = next.fetch_add(1)) < st.S;) {
                std::int64_t *b = order + st.begin[std::size_t(s)], *e = order + st.begin[std::size_t(s) + 1];
                auto by_position = [position](std::int64_t a, std::int64_t c) { return position[a] < position[c]; };
                // Input that is already in order skips the sort and the temporary buffer it may
                // allocate. The sort is stable, so steps with equal positions stay in input order.
                // The positions must hold no NaN, which would break the ordering; run_fit checks
                // that first.
                if (!std::is_sorted(b, e, by_position))
                    std::stable_sort(b, e, by_position);
            }
        });
    }
    return QUORVEL_OK;
}

// Forwards to the caller's callback and does nothing when there is none. It keeps a reference, so
// the options must outlive it.
struct Progress {
    const quorvel_options &opt;
    void operator()(std::int64_t done, std::int64_t total, int it, double ll) const {
        if (opt.progress)
            opt.progress(opt.progress_context, done, total, it, ll);
    }
};

// One fit (one driver) over `members` (series codes, in order): their E-steps run on `workers`
// threads, their statistics are added in member order. Writes every member's lfdr (through
// the study's order) and log-likelihood under the fit's result.
struct GroupFit {
    Candidate result;
    std::int64_t steps = 0;
};

int fit_group(const Study &st, const std::vector<std::int32_t> &members, const quorvel_options &opt, int workers,
              Workspace *ws, double *lfdr, std::vector<double> &series_ll, GroupFit &out,
              const Progress *progress, quorvel_error *err, const char *what) {
    // The block below limits the life of the gathered copy: it is released once the driver is
    // created, and the iterations run without it.
    Driver *raw = nullptr;
    {
        // every step of the fit, member by member (gathered by the workers)
        std::vector<std::int64_t> at(members.size() + 1, 0);
        // Start of each member in the gathered array: members of 3 and 5 steps give {0, 3, 8}.
        for (std::size_t i = 0; i < members.size(); ++i)
            at[i + 1] = at[i] + st.steps(members[i]);
        const std::int64_t total = at.back();
        std::unique_ptr<double[]> all(new double[std::size_t(total)]);
        std::atomic<std::size_t> next(0);
        // Members write to separate ranges of the array, so the claim counter is the only thing
        // the workers share.
        run_workers(std::max(1, std::min(workers, int(members.size()))), [&](int) {
            for (std::size_t i; (i = next.fetch_add(1)) < members.size();) {
                const std::int64_t m = st.steps(members[i]), *ix = st.index(members[i]);
                double *dst = all.get() + at[i];
                for (std::int64_t t = 0; t < m; ++t)
                    dst[t] = st.z[ix[t]];
            }
        });
        const int rc = Driver::create(all.get(), total, opt, raw, err, what);
        if (rc != QUORVEL_OK)
            return rc;
        out.steps = total;
    }
    // From here on every return, including a failed feed, frees the driver.
    std::unique_ptr<Driver> d(raw);
    const bool emp = opt.null_model == QUORVEL_NULL_EMPIRICAL;
    const std::size_t M = members.size();
    // A worker takes whole members, so more workers than members would be idle. The caller's ws
    // array must hold at least this many workspaces.
    const int k = int(std::min<std::size_t>(std::size_t(std::max(workers, 1)), M));
    // One gather buffer per worker, kept across iterations.
    std::vector<std::vector<double>> zbuf(static_cast<std::size_t>(k));
    std::vector<double> stats, total;
    // Longest first, so that the last E-steps to start are short ones.
    std::vector<std::size_t> queue(M);
    std::iota(queue.begin(), queue.end(), std::size_t(0));
    // Only the order of starting changes; results are still stored by member index.
    std::stable_sort(queue.begin(), queue.end(),
                     [&](std::size_t a, std::size_t b) { return st.steps(members[a]) > st.steps(members[b]); });
    // Every member's E-step under p, in parallel; their statistics in member order in stats.
    auto run_esteps = [&](const quorvel_params &p) {
        // Taken from p on each call, because the length of the statistics follows the number of
        // components in the parameters at hand.
        const int len = stats_length(p.components);
        stats.assign(M * std::size_t(len), 0.0);
        std::atomic<std::size_t> next(0);
        run_workers(k, [&](int w) {
            for (;;) {
                const std::size_t q = next.fetch_add(1);
                if (q >= M)
                    break;
                // The slot in stats belongs to the member, not to the place in the queue, so the
                // order in which workers finish leaves no trace.
                const std::size_t i = queue[q];
                const std::int32_t s = members[i];
                st.gather(s, zbuf[std::size_t(w)]);
                // The index list sends each lfdr back to its input step. A step belongs to one
                // series only, so parallel calls write to different entries of lfdr and of
                // series_ll.
                series_ll[std::size_t(s)] = estep(zbuf[std::size_t(w)].data(), st.steps(s), p, emp, ws[w],
                                                  stats.data() + i * std::size_t(len), lfdr, st.index(s));
            }
        });
    };
    // Each round takes the driver's parameters, runs the E-steps under them and feeds back the
    // summed statistics; the driver alone decides when to stop.
    while (!d->done()) {
        // A copy, because p is still needed for its component count after feed has moved the
        // driver on.
        const quorvel_params p = d->params();
        run_esteps(p);
        const int len = stats_length(p.components);
        total.assign(std::size_t(len), 0.0);
        // Floating-point sums depend on their order; adding in member order makes the total
        // independent of the number of threads.
        for (std::size_t i = 0; i < M; ++i)
            quorvel_stats_add(total.data(), stats.data() + i * std::size_t(len), p.components);
        const int rc = d->feed(total.data(), err);
        // Both 0 and 1 are normal answers from feed; any other value is an error code and ends the
        // fit.
        if (rc != 0 && rc != 1)
            return rc;
        // The count of finished series stays 0 during a joint fit, since all its series finish
        // together.
        if (progress)
            (*progress)(0, st.S, d->iterations_done(), total[std::size_t(stat_loglik(p.components))]);
    }
    out.result = d->result();
    // The lfdr and the series log-likelihoods still belong to the parameters of the last E-step.
    // When the result holds other parameters, one more E-step brings both into line with what is
    // reported.
    if (!d->last_estep_is_result())
        run_esteps(out.result.params);
    return QUORVEL_OK;
}

// Only steps and loglik belong to the series itself. Parameters, bic, iterations and convergence
// come from the whole group, so series fitted together report the same values there.
quorvel_series_fit series_fit(std::int64_t steps, const GroupFit &g, double ll, unsigned extra) {
    quorvel_series_fit f;
    std::memset(&f, 0, sizeof f);
    f.steps = steps;
    f.params = g.result.params;
    f.loglik = ll;
    f.bic = g.result.bic;
    f.iterations = g.result.iterations;
    f.converged = g.result.converged ? 1 : 0;
    f.notes = g.result.notes | extra;
    return f;
}

// Exact comparison, stopping at the first value that differs. An empty list counts as equal.
bool all_equal(const Study &st, const std::vector<std::int32_t> &members) {
    bool have = false;
    double first = 0;
    for (std::int32_t s : members) {
        const std::int64_t m = st.steps(s), *ix = st.index(s);
        for (std::int64_t t = 0; t < m; ++t) {
            if (!have) {
                first = st.z[ix[t]];
                have = true;
            } else if (st.z[ix[t]] != first) {
                return false;
            }
        }
    }
    return true;
}

// Checks the input, builds the layout, fits, then derives q-values and decisions. The result stays
// in a local owner until the last check has passed, so out is written only on success.
int run_fit(const double *z, std::int64_t n, const std::int32_t *series, const double *position,
            const quorvel_options &opt, quorvel_result *&out, quorvel_error *err) {
    int rc = check_options(opt, err);
    if (rc != QUORVEL_OK)
        return rc;
    if (n < 1 || !z)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no z-values given (n = " + std::to_string(n) + ")");
    const int workers = opt.threads > 0 ? opt.threads : available_cpus();
    {
        // The scan uses one cheap negated comparison, which NaN fails as well; check_z then looks
        // at the single bad element again to word the error.
        const std::int64_t bad = first_bad(workers, n, [z](std::int64_t i) {
            return !(std::fabs(z[i]) <= QUORVEL_MAX_ABS_Z); // NaN, infinite or too large
        });
        if (bad >= 0 && (rc = check_z(z + bad, 1, bad, err)) != QUORVEL_OK)
            return rc;
    }
    if (position) {
        // Must precede build_study, which sorts by these values.
        const std::int64_t bad = first_bad(workers, n, [position](std::int64_t i) { return !std::isfinite(position[i]); });
        if (bad >= 0)
            return fail(err, QUORVEL_E_INPUT, bad, -1,
                        "position " + std::to_string(bad) + " is " + num(position[bad]) + ", not a finite number");
    }
    Study st;
    if ((rc = build_study(z, n, series, position, workers, st, err)) != QUORVEL_OK)
        return rc;
    const std::int32_t S = st.S;
    const bool emp = opt.null_model == QUORVEL_NULL_EMPIRICAL;
    const Progress progress{opt};

    std::unique_ptr<quorvel_result> r(new quorvel_result);
    r->n = n;
    // Left unset here: the E-steps fill it, and the range check after the fits goes over every
    // entry.
    r->lfdr.reset(new double[std::size_t(n)]);
    r->fits.resize(std::size_t(S));
    // Indexed by series code and shared by all jobs; each job writes only the entries of its own
    // members.
    std::vector<double> ll(static_cast<std::size_t>(S), 0.0);
    double *lfdr = r->lfdr.get();

    // Adds the series code to an error and rewords "the series has ..." as "series 4 has ...".
    // Nothing changes when there is one series or the caller wants no error.
    auto name_series = [&](std::int32_t s) {
        if (err && S > 1) {
            err->series = s;
            // Copied out first, because snprintf must not read from the buffer it writes to. A
            // message that has grown too long is cut to fit.
            std::string m = err->message;
            const std::string from = "the series ";
            if (m.compare(0, from.size(), from) == 0)
                m = "series " + std::to_string(s) + " " + m.substr(from.size());
            std::snprintf(err->message, sizeof err->message, "%s", m.c_str());
        }
    };

    // One joint fit over all series: here the threads work inside the fit, sharing out the
    // E-steps.
    if (opt.model == QUORVEL_MODEL_SHARED) {
        std::vector<std::int32_t> all(static_cast<std::size_t>(S));
        std::iota(all.begin(), all.end(), 0);
        // Sized by the same minimum that fit_group uses for its worker count.
        std::vector<Workspace> ws(static_cast<std::size_t>(std::max(1, std::min(workers, int(S)))));
        GroupFit g;
        rc = fit_group(st, all, opt, workers, ws.data(), lfdr, ll, g, &progress, err, S > 1 ? "the study" : "the series");
        if (rc != QUORVEL_OK)
            return rc;
        for (std::int32_t s = 0; s < S; ++s)
            r->fits[std::size_t(s)] = series_fit(st.steps(s), g, ll[std::size_t(s)], 0);
    } else {
        // With automatic selection a series only has to be long enough for one component to be
        // fitted alone.
        const int Lmin = opt.components == QUORVEL_AUTO_COMPONENTS ? 1 : opt.components;
        const std::int64_t need = min_steps(emp, Lmin);
        // Jobs: every series long enough alone, and the pool of the short ones.
        std::vector<std::vector<std::int32_t>> jobs;
        std::vector<std::int32_t> pool;
        std::int64_t pool_steps = 0;
        for (std::int32_t s = 0; s < S; ++s) {
            // A lone series has nothing to be pooled with, so it stays a job even when short and
            // is refused by the length check below.
            if (S > 1 && st.steps(s) < need) {
                pool.push_back(s);
                pool_steps += st.steps(s);
            } else {
                jobs.push_back({s});
            }
        }
        // If need were 100, short series of 40, 30 and 50 steps would make 120 and get a fit of
        // their own; 40 and 30 make only 70 and fall back to the whole-study fit further down.
        const bool pool_alone = !pool.empty() && pool_steps >= need;
        if (pool_alone)
            jobs.push_back(pool);
        // The checks that fail whole fits, in series order, before any fitting.
        for (const auto &j : jobs) {
            if (j.size() == 1 && !(pool_alone && j == pool)) {
                // Reached as true only when the study is one series, since otherwise short series
                // went to the pool. That is why no series code is added here.
                if (st.steps(j[0]) < need) {
                    fail(err, QUORVEL_E_MODEL, -1, -1, too_short("the series", st.steps(j[0]), emp, Lmin));
                    return QUORVEL_E_MODEL;
                }
                // Equal values leave no variance to estimate. The test covers series fitted alone;
                // pooled ones may be constant.
                if (all_equal(st, j)) {
                    fail(err, QUORVEL_E_MODEL, -1, -1,
                         "the series has no spread: all its " + std::to_string(st.steps(j[0])) + " z-values are equal");
                    // Must follow fail, because it edits the message that fail has just written.
                    name_series(j[0]);
                    return QUORVEL_E_MODEL;
                }
            }
        }
        // Largest first, so that the last jobs to start are short ones.
        std::vector<std::size_t> queue(jobs.size());
        std::iota(queue.begin(), queue.end(), std::size_t(0));
        // Steps per job, summed over its members, so the pool is ranked by its total length.
        std::vector<std::int64_t> size(jobs.size(), 0);
        for (std::size_t j = 0; j < jobs.size(); ++j)
            for (std::int32_t s : jobs[j])
                size[j] += st.steps(s);
        std::stable_sort(queue.begin(), queue.end(), [&](std::size_t a, std::size_t b) { return size[a] > size[b]; });
        // Results, codes and errors have one slot per job, and a job is run by one worker, so none
        // of them needs a lock.
        std::vector<GroupFit> results(jobs.size());
        std::vector<int> codes(jobs.size(), QUORVEL_OK);
        std::vector<quorvel_error> errs(jobs.size());
        // When every series is short and the pool too small, there are no jobs at all; one worker
        // then starts, finds the queue empty and stops.
        const int k = std::max(1, std::min(workers, int(jobs.size())));
        std::vector<Workspace> ws(static_cast<std::size_t>(k));
        std::atomic<std::size_t> next(0);
        std::atomic<std::int64_t> done(0);
        run_workers(k, [&](int w) {
            for (;;) {
                const std::size_t q = next.fetch_add(1);
                if (q >= queue.size())
                    break;
                const std::size_t j = queue[q];
                // Each job has its own error, reset to "no index, no series", so that jobs failing
                // at the same time do not overwrite each other.
                std::memset(&errs[j], 0, sizeof errs[j]);
                errs[j].index = -1;
                errs[j].series = -1;
                // One thread per fit, as the parallelism lies across the jobs here; the worker's
                // workspace is reused from job to job.
                codes[j] = fit_group(st, jobs[j], opt, 1, &ws[std::size_t(w)], lfdr, ll, results[j], nullptr, &errs[j],
                                     jobs[j].size() > 1 ? "the pool of short series" : "the series");
                // fetch_add returns the value before the addition, so the job's own series are
                // added again to include them.
                const std::int64_t c = done.fetch_add(std::int64_t(jobs[j].size())) + std::int64_t(jobs[j].size());
                // Only one worker reports, so the callback is never entered by two of these
                // workers at once. Jobs finished by the others show up in the count at its next
                // report.
                if (w == 0)
                    progress(c, S, results[j].result.iterations, results[j].result.loglik);
            }
        });
        // All jobs have run by now. Going by series code, with the pool standing at its first
        // member, makes the reported error the same whatever the timing of the threads.
        for (std::int32_t s = 0; s < S; ++s)
            for (std::size_t j = 0; j < jobs.size(); ++j)
                if (jobs[j][0] == s && codes[j] != QUORVEL_OK) {
                    if (err)
                        *err = errs[j];
                    // An error of the pool concerns several series, so it is not pinned to the
                    // first one.
                    if (jobs[j].size() == 1)
                        name_series(s);
                    return codes[j];
                }
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            // The note tells a reader that the parameters were not estimated from this series
            // alone.
            const unsigned extra = jobs[j].size() > 1 || (pool_alone && jobs[j] == pool) ? unsigned(QUORVEL_NOTE_POOLED) : 0u;
            for (std::int32_t s : jobs[j])
                r->fits[std::size_t(s)] = series_fit(st.steps(s), results[j], ll[std::size_t(s)], extra);
        }
        if (!pool.empty() && !pool_alone) {
            // Too few even together: the short series take the shared fit of the whole study.
            std::vector<std::int32_t> all(static_cast<std::size_t>(S));
            std::iota(all.begin(), all.end(), 0);
            // Separate arrays, because fit_group writes the lfdr and log-likelihood of every
            // member, and the long series must keep those of their own fits.
            std::vector<double> lfdr_all(static_cast<std::size_t>(n)), ll_all(static_cast<std::size_t>(S));
            GroupFit g;
            std::vector<Workspace> wsa(static_cast<std::size_t>(std::max(1, std::min(workers, int(S)))));
            rc = fit_group(st, all, opt, workers, wsa.data(), lfdr_all.data(), ll_all, g, nullptr, err, "the study");
            if (rc != QUORVEL_OK)
                return rc;
            // Only the short series take their values from the whole-study fit.
            for (std::int32_t s : pool) {
                const std::int64_t m = st.steps(s), *ix = st.index(s);
                for (std::int64_t t = 0; t < m; ++t)
                    lfdr[ix[t]] = lfdr_all[std::size_t(ix[t])];
                r->fits[std::size_t(s)] = series_fit(m, g, ll_all[std::size_t(s)], QUORVEL_NOTE_POOLED);
            }
        }
        // Closes the count at S of S, which the earlier reports may not have reached: other
        // workers may finish last, and series in a pool too small to fit were never counted.
        progress(S, S, 0, 0.0);
    }

    // Frees one 64-bit index per step before the q-values and flags are allocated. Study::index
    // must not be used after this; the code below goes by the caller's series codes.
    st.order.reset();
    // The negated range test also catches NaN.
    for (std::int64_t i = 0; i < n; ++i)
        if (!(lfdr[i] >= 0 && lfdr[i] <= 1))
            return fail(err, QUORVEL_E_NUMERIC, i, series ? series[i] : 0,
                        "the fit gave step " + std::to_string(i) + " an lfdr of " + num(lfdr[i]));
    r->qvalue.reset(new double[std::size_t(n)]);
    r->reject.reset(new std::uint8_t[std::size_t(n)]);
    // Runs over the lfdr of all steps together, not series by series, so a step's q-value can
    // depend on other series.
    decide(lfdr, n, opt.q, r->qvalue.get(), r->reject.get(), workers);
    std::vector<std::int64_t> rej(static_cast<std::size_t>(S), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(r->qvalue[std::size_t(i)]))
            return fail(err, QUORVEL_E_NUMERIC, i, -1, "the q-value of step " + std::to_string(i) + " is not finite");
        // The flags are added up as numbers, both for the whole study and for the step's series.
        r->rejected += r->reject[std::size_t(i)];
        rej[series ? std::size_t(series[i]) : 0] += r->reject[std::size_t(i)];
    }
    double total = 0;
    for (std::int32_t s = 0; s < S; ++s) {
        quorvel_series_fit &f = r->fits[std::size_t(s)];
        if (!params_finite(f.params) || !std::isfinite(f.loglik))
            return fail(err, QUORVEL_E_NUMERIC, -1, s, "the fit of series " + std::to_string(s) + " is not finite");
        // Compared with the series' own step count, so the note means that not a single step was
        // kept.
        if (rej[std::size_t(s)] == f.steps)
            f.notes |= QUORVEL_NOTE_ALL_REJECTED;
        total += f.loglik;
    }
    r->loglik = total;
    // Ownership passes to the caller, who ends it with quorvel_result_free.
    out = r.release();
    return QUORVEL_OK;
}

// Runs the body of an entry point and turns exceptions into error codes, since none may cross the
// C boundary. bad_alloc is caught ahead of std::exception, its base class, which would otherwise
// take it.
template <class F> int guard(quorvel_error *err, F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, "out of memory");
    } catch (const std::exception &e) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, std::string("internal failure: ") + e.what());
    } catch (...) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, "internal failure");
    }
}

// Index and series are set to -1 because 0 is a valid step and a valid series code. Entry points
// call this first, so nothing of an earlier error remains.
void clear(quorvel_error *err) {
    if (err) {
        std::memset(err, 0, sizeof *err);
        err->code = QUORVEL_OK;
        err->index = -1;
        err->series = -1;
    }
}

} // namespace
} // namespace qfit

using namespace qfit;

extern "C" {

void quorvel_options_init(quorvel_options *opt) {
    if (opt)
        *opt = defaults();
}

// Expects a single note. The notes field of a fit may have several combined, so a caller tests
// each one and asks for its text separately. The strings are literals and must not be freed.
const char *quorvel_note_text(unsigned note) {
    switch (note) {
    case QUORVEL_NOTE_NOT_CONVERGED:
        return "EM stopped at max_iter before converging";
    case QUORVEL_NOTE_INIT_BOUND:
        return "an initial probability is on its bound (0.01 or 0.99)";
    case QUORVEL_NOTE_VAR_FLOOR:
        return "a variance is on its floor (0.01)";
    case QUORVEL_NOTE_TRANS_BOUND:
        return "a state almost never persists: the chain is degenerate";
    case QUORVEL_NOTE_COLLAPSED:
        return "a component lost all its mass and kept its previous parameters";
    case QUORVEL_NOTE_POOLED:
        return "too short to fit alone: parameters shared with other series";
    case QUORVEL_NOTE_ALL_REJECTED:
        return "every step of the series is rejected";
    default:
        return "unknown note";
    }
}

int quorvel_fit(const double *z, int64_t n, const int32_t *series, const double *position, const quorvel_options *opt,
                quorvel_result **result, quorvel_error *err) {
    // On failure *result is null, because it is cleared before anything can fail and set only
    // after success.
    clear(err);
    if (!result)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "no place for the result given");
    *result = nullptr;
    return guard(err, [&] {
        const quorvel_options o = opt ? *opt : defaults();
        quorvel_result *r = nullptr;
        const int rc = run_fit(z, n, series, position, o, r, err);
        if (rc == QUORVEL_OK)
            *result = r;
        return rc;
    });
}

// These accessors accept a null result and then return zero or null. The arrays they return remain
// the property of the result.
int64_t quorvel_result_steps(const quorvel_result *r) { return r ? r->n : 0; }
const double *quorvel_result_lfdr(const quorvel_result *r) { return r ? r->lfdr.get() : nullptr; }
const double *quorvel_result_qvalue(const quorvel_result *r) { return r ? r->qvalue.get() : nullptr; }
const uint8_t *quorvel_result_reject(const quorvel_result *r) { return r ? r->reject.get() : nullptr; }
int32_t quorvel_result_series_count(const quorvel_result *r) { return r ? int32_t(r->fits.size()) : 0; }
int quorvel_result_series(const quorvel_result *r, int32_t s, quorvel_series_fit *out) {
    // The sign is tested before the cast, which would turn a negative code into a huge unsigned
    // number.
    if (!r || !out || s < 0 || std::size_t(s) >= r->fits.size())
        return QUORVEL_E_INPUT;
    *out = r->fits[std::size_t(s)];
    return QUORVEL_OK;
}
double quorvel_result_loglik(const quorvel_result *r) { return r ? r->loglik : 0.0; }
int64_t quorvel_result_rejected(const quorvel_result *r) { return r ? r->rejected : 0; }
// Also ends the life of every array pointer obtained from this result; null is allowed.
void quorvel_result_free(quorvel_result *r) { delete r; }

int quorvel_decide(const double *lfdr, int64_t n, double q, double *qvalue, uint8_t *reject, quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        // An empty input is valid: with n = 0 the call succeeds and writes nothing.
        if (n < 0 || (n > 0 && !lfdr))
            return fail(err, QUORVEL_E_INPUT, -1, -1, "no lfdr values given (n = " + std::to_string(n) + ")");
        // Both ends are excluded, and NaN fails the negated test.
        if (!(q > 0 && q < 1))
            return fail(err, QUORVEL_E_INPUT, -1, -1, "q must lie in (0, 1), got " + num(q));
        for (int64_t i = 0; i < n; ++i)
            if (!(lfdr[i] >= 0 && lfdr[i] <= 1))
                return fail(err, QUORVEL_E_INPUT, i, -1,
                            "lfdr " + std::to_string(i) + " is " + num(lfdr[i]) + ", not in [0, 1]");
        if (n > 0)
            decide(lfdr, n, q, qvalue, reject, available_cpus());
        return int(QUORVEL_OK);
    });
}

namespace qfit {
namespace {

// 1 in bit 63 when some x[i] is NaN or infinite (all exponent bits set): the exponent field
// plus 2^52 carries into the sign bit only then. Integer ands, adds and ors: the loop vectorises
// on every x86-64 CPU.
std::uint64_t nonfinite_bits(const double *x, std::size_t n) {
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b;
        // memcpy reads the bits of the double without breaking the aliasing rules.
        std::memcpy(&b, x + i, 8);
        // 1.0 has the exponent field 0x3ff, which becomes 0x400 and leaves bit 63 clear; an
        // infinity or NaN has 0x7ff, which becomes 0x800 and sets it.
        bad |= (b & 0x7ff0000000000000ull) + (std::uint64_t(1) << 52);
    }
    return bad;
}

// From this length on the log-likelihood is summed on a second thread while the calling one
// runs the backward pass and the posteriors: its logarithms cost about a fifth of the whole
// pass, and starting a thread a few tens of microseconds.
constexpr std::size_t kSumBesideMin = std::size_t(1) << 16;

// Any output may be null: the pass then works in a local buffer, since later stages read the
// earlier arrays. Two-state arrays are stored by column, with state 0 of step t at [t] and state 1
// at [n + t].
int pass(const double *f0, const double *f1, const double *trans, const double init[2], int64_t n, double *alpha,
         double *beta, double *scale, double *lfdr, double *gamma, double *xi, double *loglik, bool check,
         quorvel_error *err) {
    if (n < 1 || n > INT32_MAX)
        return fail(err, QUORVEL_E_INPUT, -1, -1, "n must lie in 1 .. 2^31 - 1, got " + std::to_string(n));
    // A single step has no moves, so only then may trans be missing.
    if (!f0 || !f1 || !init || (n > 1 && !trans))
        return fail(err, QUORVEL_E_INPUT, -1, -1, "f0, f1, init and trans must be given");
    const std::size_t N = std::size_t(n);
    std::vector<double> a, b, sc, lf, g, x;
    if (!alpha) {
        a.resize(2 * N);
        alpha = a.data();
    }
    if (!beta) {
        b.resize(2 * N);
        beta = b.data();
    }
    if (!scale) {
        sc.resize(N);
        scale = sc.data();
    }
    if (!lfdr) {
        lf.resize(N);
        lfdr = lf.data();
    }
    if (!gamma) {
        g.resize(2 * N);
        gamma = g.data();
    }
    if (!xi) {
        // Four values for each of the n - 1 moves. The extra element keeps the buffer non-empty
        // when n is 1.
        x.resize(4 * (N - 1) + 1);
        xi = x.data();
    }
    const int m = int(n);
    // First forward row, scaled to sum to one. With init {0.9, 0.1}, f0 = 0.4 and f1 = 0.1 the
    // terms are 0.36 and 0.01, the scale is 1 / 0.37, and alpha becomes about 0.973 and 0.027.
    // calAlpha continues from this row.
    const double u0 = init[0] * f0[0], u1 = init[1] * f1[0];
    scale[0] = 1.0 / (u0 + u1);
    alpha[0] = u0 * scale[0];
    alpha[N] = u1 * scale[0];
    calAlpha(alpha, scale, trans, f0, f1, &m);
    // The backward recursion starts from ones in both states of the last step, so they must be set
    // before calBeta runs.
    beta[N - 1] = 1.0;
    beta[2 * N - 1] = 1.0;
    double s = 0;
    auto sum_logs = [&] {
        for (std::size_t t = 0; t < N; ++t)
            s += std::log(scale[t]);
    };
    auto posteriors = [&] {
        // The order matters: lfdr and gamma are both computed from beta.
        calBeta(beta, scale, trans, f0, f1, &m);
        calLfdr(alpha, beta, lfdr, &m);
        calGamma(alpha, beta, trans, f0, f1, gamma, xi, &m);
    };
    // The sum reads only scale, which the posteriors read too and nothing writes any more.
    if ((loglik || check) && N >= kSumBesideMin && available_cpus() > 1) {
        // Only one of the two workers touches s, and it is read again after run_workers has
        // returned.
        run_workers(2, [&](int w) { w == 0 ? posteriors() : sum_logs(); });
    } else {
        posteriors();
        if (loglik || check)
            sum_logs();
    }
    // The last step starts no move, so its gamma row is taken from the lfdr, which is the
    // posterior of state 0, and its complement.
    gamma[N - 1] = lfdr[N - 1];
    gamma[2 * N - 1] = 1.0 - lfdr[N - 1];
    // Each scale is the reciprocal of its step's sum, hence the minus sign: a single step with sum
    // 0.37 gives -log(1 / 0.37), about -0.994, which is log(0.37).
    const double ll = -s;
    if (loglik)
        *loglik = ll;
    // With finite, non-negative inputs nothing can go negative, so only NaN and infinities can
    // go wrong, and a few checks cover every array: a finite log-likelihood means every scale
    // factor is finite and positive, hence every alpha finite; a non-finite backward value in
    // rows 1 .. n-1 turns its move's weights, and so that row of gamma, non-finite, and any
    // non-finite xi does the same to its gamma value; beta's row 0 reaches only lfdr[0], which
    // an infinite state-1 value can leave at 0, so that row is checked itself.
    if (check && (!std::isfinite(ll) || ((nonfinite_bits(lfdr, N) | nonfinite_bits(gamma, N - 1) |
                                          nonfinite_bits(gamma + N, N - 1) | nonfinite_bits(beta, 1) |
                                          nonfinite_bits(beta + N, 1)) >> 63)))
        return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the pass gave a value that is not finite");
    return int(QUORVEL_OK);
}

} // namespace
} // namespace qfit

// Does not test the computed values, so a non-finite outcome still returns QUORVEL_OK;
// quorvel_pass_checked is the variant that reports it.
int quorvel_pass(const double *f0, const double *f1, const double *trans, const double init[2], int64_t n,
                 double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi, double *loglik,
                 quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        return qfit::pass(f0, f1, trans, init, n, alpha, beta, scale, lfdr, gamma, xi, loglik, false, err);
    });
}

// The outputs are written in place before the test, so after a numeric error the caller's arrays
// hold the values of the failed pass.
int quorvel_pass_checked(const double *f0, const double *f1, const double *trans, const double init[2], int64_t n,
                         double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi,
                         double *loglik, quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        return qfit::pass(f0, f1, trans, init, n, alpha, beta, scale, lfdr, gamma, xi, loglik, true, err);
    });
}

// Returns 0 for a component count out of range, which makes quorvel_stats_add do nothing for such
// a count.
int quorvel_stats_length(int components) {
    return components >= 1 && components <= QUORVEL_MAX_COMPONENTS ? stats_length(components) : 0;
}

// Creates a fit that the caller drives: quorvel_driver_params, an E-step under those parameters
// for each series, quorvel_stats_add over the parts, quorvel_driver_feed, and so on until it is
// done. Null means failure, with the reason in err.
quorvel_driver *quorvel_driver_new(const double *z, int64_t n, const quorvel_options *opt, quorvel_error *err) {
    clear(err);
    quorvel_driver *out = nullptr;
    guard(err, [&] {
        const quorvel_options o = opt ? *opt : defaults();
        int rc = check_options(o, err);
        if (rc != QUORVEL_OK)
            return rc;
        if (n < 2 || !z)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a fit needs at least 2 z-values, got " + std::to_string(n));
        if ((rc = check_z(z, n, 0, err)) != QUORVEL_OK)
            return rc;
        Driver *d = nullptr;
        rc = Driver::create(z, n, o, d, err);
        if (rc != QUORVEL_OK)
            return rc;
        // Holds the driver while the handle is allocated, so it is freed if that allocation
        // throws.
        std::unique_ptr<Driver> hold(d);
        out = new quorvel_driver;
        out->d = hold.release();
        return int(QUORVEL_OK);
    });
    return out;
}

int quorvel_driver_params(const quorvel_driver *d, quorvel_params *out) {
    if (!d || !d->d || !out)
        return QUORVEL_E_INPUT;
    // A return of 1 means the fit is over and the parameters are final; 0 means an E-step under
    // them is wanted next.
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
    // Passes on the driver's own code, in which 1 is not an error; fit_group treats 0 and 1 alike
    // as success.
    return guard(err, [&] { return d->d->feed(stats, err); });
}

int quorvel_driver_result(const quorvel_driver *d, quorvel_series_fit *out) {
    // Until the driver is done there is no result, and out is left untouched.
    if (!d || !d->d || !out || !d->d->done())
        return QUORVEL_E_INPUT;
    // A reference into the driver, so the fields are copied out while the handle is alive.
    const Candidate &c = d->d->result();
    std::memset(out, 0, sizeof *out);
    // Counts all values given to quorvel_driver_new, and loglik likewise belongs to the whole fit,
    // not to one series.
    out->steps = d->d->steps();
    out->params = c.params;
    out->loglik = c.loglik;
    out->bic = c.bic;
    out->iterations = c.iterations;
    out->converged = c.converged ? 1 : 0;
    out->notes = c.notes;
    return QUORVEL_OK;
}

void quorvel_driver_free(quorvel_driver *d) {
    if (d) {
        delete d->d;
        delete d;
    }
}

// One series' E-step for a caller who runs the driver loop. All options are checked, though the
// computation uses only the choice of null model.
int quorvel_estep(const double *z, int64_t n, const quorvel_params *p, const quorvel_options *opt, double *stats,
                  quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        const quorvel_options o = opt ? *opt : defaults();
        int rc = check_options(o, err);
        if (rc != QUORVEL_OK)
            return rc;
        if (n < 2 || n > INT32_MAX || !z || !stats)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a series needs 2 .. 2^31 - 1 steps, got " + std::to_string(n));
        if ((rc = check_z(z, n, 0, err)) != QUORVEL_OK)
            return rc;
        if ((rc = check_params(p, err)) != QUORVEL_OK)
            return rc;
        Workspace w;
        const int len = stats_length(p->components);
        // The statistics go to a local buffer first, so the caller's array is untouched unless all
        // of them are finite.
        std::vector<double> s(static_cast<std::size_t>(len));
        // No lfdr is asked for here; quorvel_posterior provides it.
        estep(z, n, *p, o.null_model == QUORVEL_NULL_EMPIRICAL, w, s.data(), nullptr);
        for (int i = 0; i < len; ++i)
            if (!std::isfinite(s[std::size_t(i)]))
                return fail(err, QUORVEL_E_NUMERIC, -1, -1, "the E-step gave a non-finite statistic");
        std::memcpy(stats, s.data(), std::size_t(len) * sizeof(double));
        return int(QUORVEL_OK);
    });
}

// Adds part to acc in place, so acc must start at zero. To repeat the sums of a full fit exactly,
// add the series in the same order each time.
void quorvel_stats_add(double *acc, const double *part, int components) {
    const int len = quorvel_stats_length(components);
    for (int i = 0; i < len; ++i)
        acc[i] += part[i];
}

// Lfdr and log-likelihood of one series under given parameters, with no fitting. It runs the same
// E-step as the fits and drops the statistics.
int quorvel_posterior(const double *z, int64_t n, const quorvel_params *p, double *lfdr, double *loglik,
                      quorvel_error *err) {
    clear(err);
    return guard(err, [&] {
        if (n < 2 || n > INT32_MAX || !z || !lfdr)
            return fail(err, QUORVEL_E_INPUT, -1, -1, "a series needs 2 .. 2^31 - 1 steps, got " + std::to_string(n));
        int rc = check_z(z, n, 0, err);
        if (rc != QUORVEL_OK)
            return rc;
        if ((rc = check_params(p, err)) != QUORVEL_OK)
            return rc;
        Workspace w;
        // The lfdr is computed into a local array and copied out after the checks, so a failed
        // call leaves the caller's array as it was.
        std::vector<double> s(static_cast<std::size_t>(stats_length(p->components))), lf(static_cast<std::size_t>(n));
        const double ll = estep(z, n, *p, false, w, s.data(), lf.data());
        // Any value outside [0, 1] ends the call, NaN included, because the test is negated.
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
    // Without options the null model counts as theoretical, which matches defaults.
    const bool emp = opt && opt->null_model == QUORVEL_NULL_EMPIRICAL;
    // Automatic selection asks for the length that one component needs, the same rule run_fit uses
    // to decide which series are fitted alone.
    const int L = components == QUORVEL_AUTO_COMPONENTS ? 1 : components;
    // Returns -1 for an impossible component count; there is no error argument to report it
    // through.
    if (L < 1 || L > QUORVEL_MAX_COMPONENTS)
        return -1;
    return min_steps(emp, L);
}

const char *quorvel_fit_version(void) { return QUORVEL_FIT_VERSION; }

} // extern "C"
