// The study in parts: plan, run and finish give quorvel_fit's bits whichever way the fits get
// their results (here, fit by fit, from their own data on other threads, or through their
// drivers with E-steps in batches); the plan's layout of fits; its refusals with quorvel_fit's
// exact errors; failures of fits, their order, and fits left without a result.
#include "quorvel_fit.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one result handle and frees it when the scope ends, so an ASSERT that returns early does
// not leak it. The destructor also runs while r is still null, which is the state after a refused
// call. Copying is deleted because two owners would free the same handle twice.
struct Result {
    quorvel_result *r = nullptr;
    // Has to be written out: declaring the copy constructor, even as deleted, suppresses the
    // implicit default constructor.
    Result() = default;
    Result(const Result &) = delete;
    ~Result() { quorvel_result_free(r); }
};

// The same ownership rule for a plan: one owner, freed at scope end, whether or not the plan was
// finished. The tests pass &p.p as the out parameter, so a Plan that already holds a plan must not
// be filled again, or the first handle would be lost.
struct Plan {
    quorvel_plan *p = nullptr;
    Plan() = default;
    Plan(const Plan &) = delete;
    ~Plan() { quorvel_plan_free(p); }
};

quorvel_options options(int model, int components, int threads, int null_model = QUORVEL_NULL_THEORETICAL,
                        int spacing = QUORVEL_SPACING_STEPS) {
    quorvel_options o;
    // Fills in the fields that are not set below, such as tol and max_iter, so it must come first:
    // after the assignments it could overwrite them.
    quorvel_options_init(&o);
    o.model = model;
    o.components = components;
    o.threads = threads;
    o.null_model = null_model;
    o.spacing = spacing;
    return o;
}

// The inputs of one study, with positions that reorder every series when asked.
struct Input {
    sim::Study st;
    bool positions = false;
    // A null pointer stands for no positions, in which case the steps of a series keep their input
    // order.
    const double *position() const { return positions ? st.position.data() : nullptr; }
    int64_t n() const { return int64_t(st.z.size()); }
};

// Builds the interleaved study and, on request, overwrites its positions with (i * 7919) % 1013.
// Steps 0, 1, 2 get 0, 828, 643, so the order is well mixed, and step 1013 gets 0 again, which
// makes a tie. All positions lie in 0 .. 1012, a range that the integer position test relies on.
Input input(const std::vector<std::size_t> &lengths, std::uint64_t seed, bool positions) {
    Input in{sim::interleaved(lengths, seed), positions};
    if (positions) // a scramble with ties: the layout must sort, and keep input order in ties
        for (std::size_t i = 0; i < in.st.position.size(); ++i)
            in.st.position[i] = double((i * 7919) % 1013);
    return in;
}

// Compares bytes rather than values, which is stricter than == for doubles: 0.0 and -0.0 differ
// here, while two NaNs with the same bits are equal. The sizes passed in are in bytes, hence the
// factor 8 for arrays of doubles.
bool same_bits(const void *a, const void *b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Everything two results hold, bit for bit.
void expect_identical(const quorvel_result *a, const quorvel_result *b) {
    // The ASSERT macros return from this helper, not from the test that called it. Here they guard
    // the reads below from null handles.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int64_t n = quorvel_result_steps(a);
    // The step counts must agree before the memcmp calls, whose sizes come from a alone: with a
    // shorter b they would read past its arrays.
    ASSERT_EQ(n, quorvel_result_steps(b));
    EXPECT_TRUE(same_bits(quorvel_result_lfdr(a), quorvel_result_lfdr(b), std::size_t(n) * 8));
    EXPECT_TRUE(same_bits(quorvel_result_qvalue(a), quorvel_result_qvalue(b), std::size_t(n) * 8));
    // The reject flags take one byte per step, so the count needs no factor of 8.
    EXPECT_TRUE(same_bits(quorvel_result_reject(a), quorvel_result_reject(b), std::size_t(n)));
    const double la = quorvel_result_loglik(a), lb = quorvel_result_loglik(b);
    EXPECT_TRUE(same_bits(&la, &lb, 8));
    EXPECT_EQ(quorvel_result_rejected(a), quorvel_result_rejected(b));
    ASSERT_EQ(quorvel_result_series_count(a), quorvel_result_series_count(b));
    for (int32_t s = 0; s < quorvel_result_series_count(a); ++s) {
        quorvel_series_fit fa, fb;
        ASSERT_EQ(quorvel_result_series(a, s, &fa), QUORVEL_OK);
        ASSERT_EQ(quorvel_result_series(b, s, &fb), QUORVEL_OK);
        EXPECT_EQ(fa.steps, fb.steps) << "series " << s;
        // Compares the whole params struct as bytes, so slots that the chosen number of components
        // leaves unused, and any padding, have to match as well.
        EXPECT_TRUE(same_bits(&fa.params, &fb.params, sizeof fa.params)) << "series " << s;
        EXPECT_TRUE(same_bits(&fa.loglik, &fb.loglik, 8)) << "series " << s;
        EXPECT_TRUE(same_bits(&fa.bic, &fb.bic, 8)) << "series " << s;
        EXPECT_EQ(fa.iterations, fb.iterations) << "series " << s;
        EXPECT_EQ(fa.converged, fb.converged) << "series " << s;
        EXPECT_EQ(fa.notes, fb.notes) << "series " << s;
    }
}

// Compares the messages as strings, so bytes after the terminator do not count, while code, index
// and series must be equal.
void expect_same_error(const quorvel_error &a, const quorvel_error &b) {
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.series, b.series);
    EXPECT_STREQ(a.message, b.message);
}

quorvel_fit_desc desc(const quorvel_plan *p, int64_t j) {
    quorvel_fit_desc d;
    // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function returning
    // void. On a failure the test is marked failed but goes on with whatever is in d.
    EXPECT_EQ(quorvel_plan_fit(p, j, &d), QUORVEL_OK);
    return d;
}

// A fit's data as a worker receives them (with spacing by position in opt, its gaps too).
struct FitData {
    quorvel_fit_desc d;
    std::vector<double> z, gap;
    std::vector<int64_t> lengths;
    // Gives null when no gaps were fetched, whatever the offset, since that is how the calls below
    // are told that the steps are not spaced by position. Otherwise it points at step `at` of the
    // fit, so that a batch starting there gets its own gaps.
    const double *gaps(int64_t at = 0) const { return gap.empty() ? nullptr : gap.data() + at; }
};

// Copies one fit's data out of the plan into buffers it owns. The description comes first, because
// it holds the sizes: z takes one value per step and lengths one per member, with the members'
// steps one after another in z. Without opt no gaps are fetched, which suits just the fits with
// spacing by steps.
FitData fit_data(const quorvel_plan *p, int64_t j, const quorvel_options *opt = nullptr) {
    FitData f;
    f.d = desc(p, j);
    f.z.resize(std::size_t(f.d.steps));
    f.lengths.resize(std::size_t(f.d.members));
    EXPECT_EQ(quorvel_plan_fit_data(p, j, f.z.data(), f.lengths.data()), QUORVEL_OK);
    if (opt && opt->spacing == QUORVEL_SPACING_POSITION) {
        // One gap per step, the same length as z, so that one offset serves both arrays.
        f.gap.resize(std::size_t(f.d.steps));
        EXPECT_EQ(quorvel_plan_fit_gaps(p, j, f.gap.data()), QUORVEL_OK);
    }
    return f;
}

// What a worker sends back.
struct FitOutcome {
    // Starts at -1, not at a success code, so that an outcome which was never filled in does not
    // pass for a finished fit.
    int rc = -1;
    quorvel_series_fit fit{};
    std::vector<double> lfdr, loglik;
    quorvel_error err{};
};

// Runs a fit from its description, data and options alone; no plan is passed, so this is all that
// a worker in another process would need. A failure is returned in rc and err and is not asserted
// here, since the failure tests want to see it.
FitOutcome remote_fit(const FitData &f, const quorvel_options &opt) {
    FitOutcome o;
    o.lfdr.resize(std::size_t(f.d.steps));
    o.loglik.resize(std::size_t(f.d.members));
    // The lfdr buffer takes one value per step and loglik one per member, the same shapes that
    // quorvel_plan_set_fit is given later.
    o.rc = quorvel_run_fit_gaps(&f.d, f.z.data(), f.gaps(), f.lengths.data(), &opt, &o.fit, o.lfdr.data(),
                                o.loglik.data(), &o.err);
    return o;
}

// Gives the plan either the fit or its error, depending on the outcome's rc. The value returned
// says whether the plan accepted what it was handed, not whether the fit succeeded: handing back a
// failed fit still gives QUORVEL_OK, and the failure shows up in quorvel_plan_finish. The plan's
// own message in err is dropped.
int hand_back(quorvel_plan *p, int64_t j, const FitOutcome &o) {
    quorvel_error err;
    return o.rc == QUORVEL_OK ? quorvel_plan_set_fit(p, j, &o.fit, o.lfdr.data(), o.loglik.data(), &err)
                              : quorvel_plan_set_error(p, j, &o.err, &err);
}

// Fit j through its driver, its E-steps in batches of whole members (the later batch first),
// their statistics added in member order, then one more round for the lfdr.
FitOutcome driver_fit(const quorvel_plan *p, int64_t j, const quorvel_options &opt) {
    const FitData f = fit_data(p, j, &opt);
    FitOutcome o;
    // A null driver comes with the reason in o.err, whose code becomes the outcome's rc, so
    // hand_back can pass it on like the failure of any other fit.
    quorvel_driver *d = quorvel_plan_driver(p, j, &o.err);
    if (!d) {
        o.rc = o.err.code;
        return o;
    }
    // Rounds up, so the first batch is never the smaller one: 5 members split into 3 and 2. A
    // single member gives half = 1 and leaves the later batch [1, 1) empty.
    const std::size_t M = f.lengths.size(), half = (M + 1) / 2;
    // Running sums of the lengths: at[i] is the first step of member i and at[M] the total.
    // Lengths 40 and 50 give 0, 40, 90, so member 1 starts at step 40 of z, gap and lfdr.
    std::vector<int64_t> at(M + 1, 0);
    for (std::size_t i = 0; i < M; ++i)
        at[i + 1] = at[i] + f.lengths[i];
    o.lfdr.resize(std::size_t(f.d.steps));
    o.loglik.resize(M);
    // Batch [a, b) of the members under p; with lfdr, also their posteriors.
    auto batch = [&](std::size_t a, std::size_t b, const quorvel_params &q, double *stats, bool posteriors) {
        // The later batch is empty for a fit with one member, and is skipped instead of being sent
        // as a call with no series.
        if (a == b)
            return int(QUORVEL_OK);
        // Two kinds of offset meet here: z, the gaps and lfdr move by steps, at[a], while lengths
        // and loglik move by members, a. The stats pointer is used as it comes, so the caller must
        // already have moved it to member a.
        return quorvel_esteps_gaps(f.z.data() + at[a], f.gaps(at[a]), f.lengths.data() + a, int64_t(b - a), &q,
                                   &opt, stats, posteriors ? o.lfdr.data() + at[a] : nullptr,
                                   posteriors ? o.loglik.data() + a : nullptr, &o.err);
    };
    quorvel_params q;
    // The driver leads the loop: QUORVEL_OK means that it wants an E-step at q, 1 that the fit is
    // done, and any other code is an error. Both of the latter end the loop with the code left in
    // o.rc, which is tested below.
    while ((o.rc = quorvel_driver_params(d, &q)) == QUORVEL_OK) {
        // Asked again in each round, because the length depends on q, and with automatic
        // components the parameters may change their shape from one candidate to the next.
        const std::size_t len = std::size_t(quorvel_stats_length_for(&q));
        // Each member has its own slot of len values, so the two batches can run in either order
        // without touching each other's numbers. The total starts from zero in every round.
        std::vector<double> stats(M * len), total(len, 0.0);
        // The later batch writes from slot `half` on, the earlier one from slot 0. If either
        // fails, its code stays in o.rc, and the break skips the result but still reaches the free
        // below.
        if ((o.rc = batch(half, M, q, stats.data() + half * len, false)) != QUORVEL_OK ||
            (o.rc = batch(0, half, q, stats.data(), false)) != QUORVEL_OK)
            break;
        // Floating-point addition depends on its order, so the sum runs over the members in plan
        // order and not in the order in which the batches came in. Without this the last bits
        // could differ from those of quorvel_fit.
        for (std::size_t i = 0; i < M; ++i)
            quorvel_stats_add_for(total.data(), stats.data() + i * len, &q);
        // Both 0 and 1 are normal answers, after which the loop asks the driver for its parameters
        // again; anything else is an error code and ends the fit.
        const int fed = quorvel_driver_feed(d, total.data(), &o.err);
        if (fed != 0 && fed != 1) {
            o.rc = fed;
            break;
        }
    }
    // Reached with 1 only when the driver has finished; after an error this block is skipped and
    // the code is returned as it is.
    if (o.rc == 1) {
        EXPECT_EQ(quorvel_driver_result(d, &o.fit), QUORVEL_OK);
        // The last round is needed for the posteriors, as the rounds above asked for none. It runs
        // at the parameters of the result, which need not be those of the last E-step. Its
        // statistics are not used, but the call still needs room for them. Its return code
        // replaces the 1 in o.rc, so a complete fit ends with QUORVEL_OK.
        std::vector<double> stats(M * std::size_t(quorvel_stats_length_for(&o.fit.params)));
        o.rc = batch(0, M, o.fit.params, stats.data(), true);
    }
    // Every path after the driver was made comes through here, as the loop is left by break and
    // not by return.
    quorvel_driver_free(d);
    return o;
}

// One row of the table of studies. The two fields with defaults stand last, so rows with spacing
// by steps and no far values can leave them out.
struct Case {
    const char *name;
    std::vector<std::size_t> lengths;
    int model, components, null_model;
    bool positions;
    int spacing = QUORVEL_SPACING_STEPS;
    bool far = false; // steps far beyond the null's reach, whose lfdr come from the held pass
};

// GoogleTest finds this by its name and prints the case by its label; otherwise it would dump the
// bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// min steps: 80 with two components and the theoretical null, 50 with automatic components,
// 70 with one component and the empirical null.
const Case kCases[] = {
    {"pool", {3000, 40, 2500, 50, 900}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, false},
    {"fallback", {3000, 30, 2500, 20}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, true},
    {"all_short", {30, 35, 40}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, false},
    {"shared", {3000, 30, 2500, 45}, QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_THEORETICAL, true},
    {"auto_fallback", {1200, 40, 2000}, QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_THEORETICAL,
     false},
    {"auto_shared", {1200, 40, 2000}, QUORVEL_MODEL_SHARED, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_THEORETICAL, false},
    {"empirical_pool", {1500, 60, 1800, 50}, QUORVEL_MODEL_PER_SERIES, 1, QUORVEL_NULL_EMPIRICAL, true},
    {"one_series", {2500}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, true},
    {"one_series_shared", {2500}, QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_THEORETICAL, false},
    // one-step series: pooled with short ones, in the fallback, and in the shared fit
    {"one_steps_pooled", {3000, 1, 2500, 79, 1}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, true},
    {"one_steps_fallback", {1, 3000, 1, 2500, 1}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_EMPIRICAL, true},
    {"one_steps_shared", {1, 3000, 1, 2500}, QUORVEL_MODEL_SHARED, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_THEORETICAL,
     true},
    // spacing by position: the gaps go with each fit's data, to its driver and its E-steps
    {"spaced_pool", {1500, 40, 1200, 50}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_EMPIRICAL, true,
     QUORVEL_SPACING_POSITION},
    {"spaced_shared", {1500, 1, 1200, 900}, QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_EMPIRICAL, true,
     QUORVEL_SPACING_POSITION},
    // steps far out: the fit's lfdr of their series from the held pass of the E-step that is the
    // result's (the drivers' batched E-steps hold in every E-step), whichever candidate that is
    {"far_shared", {3000, 30, 2500, 45}, QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_EMPIRICAL, true,
     QUORVEL_SPACING_STEPS, true},
    {"far_pool", {3000, 40, 2500, 50, 900}, QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_EMPIRICAL, false,
     QUORVEL_SPACING_STEPS, true},
    {"far_auto_fallback", {1200, 40, 2000}, QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS,
     QUORVEL_NULL_THEORETICAL, false, QUORVEL_SPACING_STEPS, true},
    // (the result a candidate before the last: its E-step run again, then held)
    {"far_auto_shared", {3000, 30, 2500, 45}, QUORVEL_MODEL_SHARED, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_EMPIRICAL,
     false, QUORVEL_SPACING_STEPS, true},
    {"far_spaced_shared", {1500, 1, 1200, 900}, QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_EMPIRICAL, true,
     QUORVEL_SPACING_POSITION, true},
};

// Runs before each test: builds the study of the case and fits it with one call to quorvel_fit.
// That result, want, is what every other way of fitting the same study must match bit for bit.
class EnginePlanRun : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const Case &c = GetParam();
        in = input(c.lengths, 900 + c.lengths.size(), c.positions);
        // Every 997th step of the input gets one of these values in turn: step 0 gets 40, step 997
        // -40, step 1994 1000, step 2991 -25, and step 3988 starts again with 40. The steps are
        // counted over the whole input, not within a series. They must be set before the reference
        // fit, so that it sees the same data as the plans.
        const double far[] = {40.0, -40.0, 1e3, -25.0};
        if (c.far)
            for (std::size_t i = 0; i < in.st.z.size(); i += 997)
                in.st.z[i] = far[(i / 997) % 4];
        // The reference runs on one thread, so the tests that use more threads also check that
        // their number does not change a bit.
        opt = options(c.model, c.components, 1, c.null_model, c.spacing);
        quorvel_error err;
        ASSERT_EQ(quorvel_fit(in.st.z.data(), in.n(), in.st.series.data(), in.position(), &opt, &want.r, &err),
                  QUORVEL_OK)
            << err.message;
    }
    // A new plan of the study on `threads` threads.
    void plan(Plan &p, int threads) {
        // Works on a copy, so the thread count of one plan does not leak into the fixture's opt,
        // which the tests still read.
        quorvel_options o = opt;
        o.threads = threads;
        quorvel_error err;
        ASSERT_EQ(quorvel_plan_new(in.st.z.data(), in.n(), in.st.series.data(), in.position(), &o, &p.p, &err),
                  QUORVEL_OK)
            << err.message;
    }
    // Finishes the plan and compares it with the reference. Every fit must have its result by now,
    // and the plan cannot be finished a second time, so this comes last for each plan.
    void finish_and_compare(Plan &p) {
        Result got;
        quorvel_error err;
        ASSERT_EQ(quorvel_plan_finish(p.p, &got.r, &err), QUORVEL_OK) << err.message;
        expect_identical(want.r, got.r);
    }
    Input in;
    quorvel_options opt{};
    Result want;
};

// 64-bit integer positions in the order of the double ones give the same bits, from 2^62 on,
// where doubles would hold only every 1024th integer (the scramble's ties stay ties).
TEST_P(EnginePlanRun, IntegerPositionsBeyondDoublesOrderExactly) {
    // Cases without positions have nothing to convert, so they pass here without checking
    // anything.
    if (!in.positions)
        return;
    // Each position is moved up by 2^62, so 828 becomes 2^62 + 828. As the offsets stay below
    // 1024, a detour through double would round them all to 2^62 or 2^62 + 1024 and lose nearly
    // the whole order. The differences between positions do not change, so the cases spaced by
    // position must match as well. The sums stay far below the largest int64_t.
    std::vector<int64_t> whole(in.st.position.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = (int64_t(1) << 62) + int64_t(in.st.position[i]);
    quorvel_error err;
    Result got;
    ASSERT_EQ(quorvel_fit_i64(in.st.z.data(), in.n(), in.st.series.data(), whole.data(), &opt, &got.r, &err),
              QUORVEL_OK)
        << err.message;
    expect_identical(want.r, got.r);
    // The same positions once more through a plan, since that has an integer entry point of its
    // own.
    Plan p;
    ASSERT_EQ(quorvel_plan_new_i64(in.st.z.data(), in.n(), in.st.series.data(), whole.data(), &opt, &p.p, &err),
              QUORVEL_OK)
        << err.message;
    ASSERT_EQ(quorvel_plan_run_all(p.p, &err), QUORVEL_OK) << err.message;
    finish_and_compare(p);
}

TEST_P(EnginePlanRun, RunAllIsTheFit) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // A new plan for each thread count, as a finished plan takes no more work.
        Plan p;
        plan(p, threads);
        quorvel_error err;
        ASSERT_EQ(quorvel_plan_run_all(p.p, &err), QUORVEL_OK) << err.message;
        finish_and_compare(p);
    }
}

TEST_P(EnginePlanRun, FitByFitInAnyOrderIsTheFit) {
    Plan p;
    plan(p, 3);
    // Counts down and tests before it decrements: with 4 fits the body sees 3, 2, 1, 0, and with
    // none it does not run. A fallback, which stands last in the plan, thus runs first, so no fit
    // may depend on an earlier one having run.
    for (int64_t j = quorvel_plan_fit_count(p.p); j-- > 0;) {
        quorvel_error err;
        ASSERT_EQ(quorvel_plan_run(p.p, j, &err), QUORVEL_OK) << err.message;
    }
    finish_and_compare(p);
}

// Every fit from its own data on a thread of its own (as on workers), handed back at once.
TEST_P(EnginePlanRun, FitsFromTheirOwnDataAreTheFit) {
    Plan p;
    plan(p, 2);
    const int64_t F = quorvel_plan_fit_count(p.p);
    std::vector<std::thread> workers;
    // One element per fit, sized before the threads start. Each thread writes just its own element
    // and the vector does not grow meanwhile, so no lock is needed.
    std::vector<int> handed(std::size_t(F), -1);
    for (int64_t j = 0; j < F; ++j)
        workers.emplace_back([&, j] {
            // Here j is the thread's own copy, since the loop goes on changing its variable while
            // the threads run. The fits get 1, 2, 3, 1, .. threads in turn, so one study mixes
            // fits made with different thread counts.
            const quorvel_options o_j = options(opt.model, opt.components, int(1 + j % 3), opt.null_model, opt.spacing);
            // Several threads read the plan here while others hand results to it, each for its own
            // fit. The test therefore also needs those calls to work side by side for different
            // fits.
            const FitOutcome o = remote_fit(fit_data(p.p, j, &o_j), o_j);
            handed[std::size_t(j)] = hand_back(p.p, j, o);
        });
    // All threads are joined before anything is asserted: a fatal ASSERT returns from the test,
    // and destroying a std::thread that is still joinable ends the program. The join also makes
    // the writes to handed visible here.
    for (auto &w : workers)
        w.join();
    for (int64_t j = 0; j < F; ++j)
        ASSERT_EQ(handed[std::size_t(j)], QUORVEL_OK) << "fit " << j;
    finish_and_compare(p);
}

TEST_P(EnginePlanRun, DriversWithBatchedEstepsAreTheFit) {
    Plan p;
    plan(p, 2);
    for (int64_t j = 0; j < quorvel_plan_fit_count(p.p); ++j) {
        // Checks the outcome before handing it back, because hand_back would also accept a failed
        // fit and the cause would then appear only at the finish.
        const FitOutcome o = driver_fit(p.p, j, options(opt.model, opt.components, 3, opt.null_model, opt.spacing));
        ASSERT_EQ(o.rc, QUORVEL_OK) << o.err.message;
        ASSERT_EQ(hand_back(p.p, j, o), QUORVEL_OK);
    }
    finish_and_compare(p);
}

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Studies, EnginePlanRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// --- the layout ------------------------------------------------------------------------------

// A series whose steps are consecutive rows of the input is read and written in place: the
// study grouped by series (every series in place), with its longest series grouped ahead of the
// others interleaved, and all interleaved give the same bits at every step and for every series,
// with series of 1, 2 and many steps, on 1, 3 and 8 threads.
TEST(EnginePlanLayout, SeriesInPlaceGiveTheInterleavedBits) {
    // Lengths by series code: series 5 is the longest with 9000 steps, and it is the one moved to
    // the front below. Series 0, 1 and 2 have 1, 2 and 3 steps.
    const sim::Study st = sim::interleaved({1, 2, 3, 2500, 4200, 9000}, 91);
    const std::size_t n = st.z.size();
    std::vector<std::size_t> grouped(n), one_first;
    std::iota(grouped.begin(), grouped.end(), std::size_t(0));
    // Sorts row numbers by series code. The sort must be stable: no positions are passed in this
    // test, so the input order is the order of the steps within a series, and swapping two of them
    // would give a different study.
    std::stable_sort(grouped.begin(), grouped.end(), [&](std::size_t a, std::size_t b) { return st.series[a] < st.series[b]; });
    // Pass 0 takes the rows of series 5 and pass 1 the others, each in input order. In one_first
    // the first 9000 rows are thus one block and the remaining 4200 + 2500 + 3 + 2 + 1 rows stay
    // interleaved.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < n; ++i)
            if ((st.series[i] == 5) == (pass == 0))
                one_first.push_back(i);
    for (int model : {QUORVEL_MODEL_SHARED, QUORVEL_MODEL_PER_SERIES})
        for (int threads : {1, 3, 8}) {
            const quorvel_options o = options(model, 2, threads, QUORVEL_NULL_EMPIRICAL);
            quorvel_error err;
            // The reference is the interleaved input with the same model and the same thread
            // count, so a difference can come only from the order of the rows.
            Result want;
            ASSERT_EQ(quorvel_fit(st.z.data(), int64_t(n), st.series.data(), nullptr, &o, &want.r, &err), QUORVEL_OK)
                << err.message;
            for (const std::vector<std::size_t> *rows : {&grouped, &one_first}) {
                std::vector<double> z;
                std::vector<int32_t> series;
                for (std::size_t i : *rows) {
                    z.push_back(st.z[i]);
                    series.push_back(st.series[i]);
                }
                Result got;
                ASSERT_EQ(quorvel_fit(z.data(), int64_t(n), series.data(), nullptr, &o, &got.r, &err), QUORVEL_OK)
                    << err.message;
                const std::string what = std::string(rows == &grouped ? "grouped" : "one series first") +
                                         (model == QUORVEL_MODEL_SHARED ? ", shared, " : ", per series, ") +
                                         std::to_string(threads) + " threads";
                for (std::size_t k = 0; k < n; ++k) {
                    // Row k of the reordered input is row i of the original, so the outputs are
                    // matched through rows and not by equal index.
                    const std::size_t i = (*rows)[k];
                    ASSERT_TRUE(same_bits(&quorvel_result_lfdr(got.r)[k], &quorvel_result_lfdr(want.r)[i], 8))
                        << what << ", row " << k;
                    ASSERT_TRUE(same_bits(&quorvel_result_qvalue(got.r)[k], &quorvel_result_qvalue(want.r)[i], 8))
                        << what << ", row " << k;
                }
                // Reordering the rows leaves the series codes as they are, so the fits of the
                // series are compared at equal s.
                for (int32_t s = 0; s < quorvel_result_series_count(want.r); ++s) {
                    quorvel_series_fit fa, fb;
                    ASSERT_EQ(quorvel_result_series(want.r, s, &fa), QUORVEL_OK);
                    ASSERT_EQ(quorvel_result_series(got.r, s, &fb), QUORVEL_OK);
                    EXPECT_TRUE(same_bits(&fa.params, &fb.params, sizeof fa.params)) << what << ", series " << s;
                    EXPECT_TRUE(same_bits(&fa.loglik, &fb.loglik, 8)) << what << ", series " << s;
                    EXPECT_EQ(fa.iterations, fb.iterations) << what << ", series " << s;
                }
            }
        }
}

// What the plan should say of one fit: the fields to check in its quorvel_fit_desc.
struct Expect {
    int kind;
    int32_t first, members;
    int64_t steps;
    unsigned notes;
};

TEST(EnginePlanLayout, FitsInOrderOfTheirFirstSeriesTheFallbackLast) {
    struct Layout {
        const char *name;
        std::vector<std::size_t> lengths;
        int model;
        // The expected fits in plan order. With a minimum of 80 steps, the short series of 40 and
        // 50 make a pool of 90, which stands where its first member, series 1, would. Short series
        // of 30 and 20 make only 50, so a fallback over the whole study, 30 + 3000 + 20 + 2500 =
        // 5550 steps, is added after the fits of the long series.
        std::vector<Expect> fits;
        // The member list expected of a pool, a fallback or a shared fit. For the latter two it
        // names every series, as they are fitted to the whole study. Fits of a single series are
        // checked against their own first instead.
        std::vector<int32_t> pool; // members of the pool or the fallback's takers
    } cases[] = {
        {"pool",
         {3000, 40, 2500, 50, 900},
         QUORVEL_MODEL_PER_SERIES,
         {{QUORVEL_FIT_SERIES, 0, 1, 3000, 0},
          {QUORVEL_FIT_POOL, 1, 2, 90, QUORVEL_NOTE_POOLED},
          {QUORVEL_FIT_SERIES, 2, 1, 2500, 0},
          {QUORVEL_FIT_SERIES, 4, 1, 900, 0}},
         {1, 3}},
        {"fallback",
         {30, 3000, 20, 2500},
         QUORVEL_MODEL_PER_SERIES,
         {{QUORVEL_FIT_SERIES, 1, 1, 3000, 0},
          {QUORVEL_FIT_SERIES, 3, 1, 2500, 0},
          {QUORVEL_FIT_FALLBACK, 0, 4, 5550, QUORVEL_NOTE_POOLED}},
         {0, 1, 2, 3}},
        {"shared", {3000, 30, 2500}, QUORVEL_MODEL_SHARED, {{QUORVEL_FIT_STUDY, 0, 3, 5530, 0}}, {0, 1, 2}},
    };
    for (const Layout &c : cases) {
        SCOPED_TRACE(c.name);
        // With positions on, the data of each fit must come out sorted and not just copied.
        const Input in = input(c.lengths, 5, true);
        const quorvel_options o = options(c.model, 2, 2);
        Plan p;
        quorvel_error err;
        ASSERT_EQ(quorvel_plan_new(in.st.z.data(), in.n(), in.st.series.data(), in.position(), &o, &p.p, &err),
                  QUORVEL_OK)
            << err.message;
        ASSERT_EQ(quorvel_plan_series_count(p.p), int32_t(c.lengths.size()));
        for (std::size_t s = 0; s < c.lengths.size(); ++s)
            EXPECT_EQ(quorvel_plan_series_steps(p.p, int32_t(s)), int64_t(c.lengths[s]));
        ASSERT_EQ(quorvel_plan_fit_count(p.p), int64_t(c.fits.size()));
        for (std::size_t j = 0; j < c.fits.size(); ++j) {
            const quorvel_fit_desc d = desc(p.p, int64_t(j));
            EXPECT_EQ(d.kind, c.fits[j].kind) << "fit " << j;
            EXPECT_EQ(d.first, c.fits[j].first) << "fit " << j;
            EXPECT_EQ(d.members, c.fits[j].members) << "fit " << j;
            EXPECT_EQ(d.steps, c.fits[j].steps) << "fit " << j;
            EXPECT_EQ(d.notes, c.fits[j].notes) << "fit " << j;
            EXPECT_EQ(d.study_series, int32_t(c.lengths.size()));
            // the members and their data: each series' steps in position order, ties in input order
            std::vector<int32_t> members(std::size_t(d.members));
            ASSERT_EQ(quorvel_plan_fit_members(p.p, int64_t(j), members.data()), QUORVEL_OK);
            if (d.kind == QUORVEL_FIT_POOL || d.kind == QUORVEL_FIT_STUDY || d.kind == QUORVEL_FIT_FALLBACK)
                EXPECT_EQ(members, c.pool);
            else
                EXPECT_EQ(members, std::vector<int32_t>{d.first});
            // Builds the expected data the slow way, straight from the input: for each member in
            // turn, its rows, sorted by position.
            std::vector<double> want;
            for (int32_t s : members) {
                std::vector<std::size_t> steps;
                for (std::size_t i = 0; i < in.st.z.size(); ++i)
                    if (in.st.series[i] == s)
                        steps.push_back(i);
                // Stable, so steps with equal positions stay in input order. The scramble gives
                // equal positions to rows 1013 apart, so this does matter for the long series.
                std::stable_sort(steps.begin(), steps.end(), [&](std::size_t a, std::size_t b) {
                    return in.st.position[a] < in.st.position[b];
                });
                for (std::size_t i : steps)
                    want.push_back(in.st.z[i]);
            }
            const FitData f = fit_data(p.p, int64_t(j));
            EXPECT_EQ(f.z, want) << "fit " << j;
            for (std::size_t i = 0; i < members.size(); ++i)
                EXPECT_EQ(f.lengths[i], int64_t(c.lengths[std::size_t(members[i])]));
        }
    }
}

// --- refusals --------------------------------------------------------------------------------

struct Refusal {
    // One bad input together with the exact error it must give. An index or series_code of -1
    // means that the error points at no single step or no single series.
    const char *name;
    std::vector<double> z;
    std::vector<int32_t> series; // empty: one series
    // Empty: the call gets a null pointer, that is, no positions.
    std::vector<double> position;
    quorvel_options opt;
    int code;
    int64_t index;
    int32_t series_code;
    const char *message; // the whole message
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

std::vector<double> ordinary(std::size_t n) { return sim::simulate(sim::kTwoSided, n, 91).z; }
// Takes the vector by value, so calls can be nested to spoil several values, as in with(with(z, 9,
// NAN), 3, -INFINITY). The index is not checked and must lie within z.
std::vector<double> with(std::vector<double> z, std::size_t i, double v) {
    z[i] = v;
    return z;
}
// Writes out runs of codes: {{0, 5}, {20, 5}} gives five steps of series 0 and then five of series
// 20.
std::vector<int32_t> codes(std::initializer_list<std::pair<int32_t, std::size_t>> runs) {
    std::vector<int32_t> c;
    for (auto &r : runs)
        c.insert(c.end(), r.second, r.first);
    return c;
}
quorvel_options per_series() { return options(QUORVEL_MODEL_PER_SERIES, 2, 1); }
// Starts from options that are accepted and lets f change them, so that a row of the table shows
// just the field it spoils.
quorvel_options opt_with(std::function<void(quorvel_options &)> f) {
    quorvel_options o = per_series();
    f(o);
    return o;
}

class EnginePlanRefusals : public ::testing::TestWithParam<Refusal> {};

// The plan refuses with the code, index, series and message of quorvel_fit, and writes no plan.
TEST_P(EnginePlanRefusals, AreQuorvelFitsErrors) {
    const Refusal &c = GetParam();
    // An empty vector becomes a null pointer here, because null is what stands for one series or
    // for no positions.
    const int32_t *series = c.series.empty() ? nullptr : c.series.data();
    const double *position = c.position.empty() ? nullptr : c.position.data();
    // Starts as a non-null value, so that the check for null below proves that the call wrote it.
    // It is kept as a bare pointer and not in a Plan, whose destructor would try to free that
    // value if the reset did not happen.
    quorvel_plan *p = reinterpret_cast<quorvel_plan *>(&p); // must be reset to NULL
    quorvel_error err;
    const int rc = quorvel_plan_new(c.z.data(), int64_t(c.z.size()), series, position, &c.opt, &p, &err);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.index, c.index);
    EXPECT_EQ(err.series, c.series_code);
    EXPECT_STREQ(err.message, c.message);
    EXPECT_EQ(p, nullptr);
    Result r;
    quorvel_error fit_err;
    // The same input goes to quorvel_fit, so the two entry points are compared with each other as
    // well as with the table.
    EXPECT_EQ(quorvel_fit(c.z.data(), int64_t(c.z.size()), series, position, &c.opt, &r.r, &fit_err), c.code);
    expect_same_error(err, fit_err);
}

// Some rows fix which error wins when several apply. With NaN at step 9 and -inf at step 3, the
// lower step is reported; with max_iter = 0 and a NaN, the options come first. In
// code_beyond_steps, 10 steps can use at most 10 codes, so code 20 cannot belong to an unbroken
// run and is named itself, rather than the first unused code.
INSTANTIATE_TEST_SUITE_P(
    Table, EnginePlanRefusals,
    ::testing::Values(
        Refusal{"no_values", {}, {}, {}, per_series(), QUORVEL_E_INPUT, -1, -1, "no z-values given (n = 0)"},
        Refusal{"nan", with(ordinary(300), 17, NAN), {}, {}, per_series(), QUORVEL_E_INPUT, 17, -1, "z-value 17 is NaN"},
        Refusal{"plus_inf", with(ordinary(300), 4, INFINITY), {}, {}, per_series(), QUORVEL_E_INPUT, 4, -1,
                "z-value 4 is +inf"},
        Refusal{"minus_inf_after_nan", with(with(ordinary(300), 9, NAN), 3, -INFINITY), {}, {}, per_series(),
                QUORVEL_E_INPUT, 3, -1, "z-value 3 is -inf"},
        Refusal{"beyond_bound", with(ordinary(300), 5, -2e100), {}, {}, per_series(), QUORVEL_E_INPUT, 5, -1,
                "z-value 5 is -2e+100, beyond the bound 1e100 on |z|"},
        Refusal{"position_nan", ordinary(300), {}, with(std::vector<double>(300, 1.0), 9, NAN), per_series(),
                QUORVEL_E_INPUT, 9, -1, "position 9 is NaN, not a finite number"},
        Refusal{"position_inf", ordinary(300), codes({{0, 150}, {1, 150}}), with(std::vector<double>(300, 1.0), 200, -INFINITY),
                per_series(), QUORVEL_E_INPUT, 200, -1, "position 200 is -inf, not a finite number"},
        Refusal{"negative_code", ordinary(300), [] {
                    std::vector<int32_t> c(300, 0);
                    c[7] = -1;
                    return c;
                }(),
                {}, per_series(), QUORVEL_E_INPUT, 7, -1, "series code -1 of step 7 is negative (codes run 0 .. S-1)"},
        Refusal{"unused_code", ordinary(300), codes({{0, 150}, {2, 150}}), {}, per_series(), QUORVEL_E_INPUT, -1, 1,
                "series code 1 is not used (codes run 0 .. S-1, every one used)"},
        Refusal{"code_beyond_steps", ordinary(10), codes({{0, 5}, {20, 5}}), {}, per_series(), QUORVEL_E_INPUT, -1, 20,
                "series code 20 is more than the number of steps allows (codes run 0 .. S-1, every one used)"},
        Refusal{"one_step", {0.5}, {}, {}, per_series(), QUORVEL_E_MODEL, -1, -1,
                "the series has 1 step; fitting 8 parameters needs at least 80"},

        Refusal{"too_short_alone", ordinary(40), {}, {}, per_series(), QUORVEL_E_MODEL, -1, -1,
                "the series has 40 steps; fitting 8 parameters needs at least 80"},
        Refusal{"no_spread_in_series_1", [] {
                    std::vector<double> z = ordinary(900);
                    // Rows 300 .. 599 are exactly the steps of series 1 in the codes of this row,
                    // so that series is flat while series 0 stays ordinary.
                    std::fill(z.begin() + 300, z.begin() + 600, 1.25);
                    std::fill(z.begin() + 600, z.end(), -0.5); // series 2 too: the first is reported
                    return z;
                }(),
                codes({{0, 300}, {1, 300}, {2, 300}}), {}, per_series(), QUORVEL_E_MODEL, -1, 1,
                "series 1 has no spread: all its 300 z-values are equal"},
        Refusal{"tol", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.tol = 0.5; }), QUORVEL_E_INPUT, -1,
                -1, "tol must lie in (0, 0.01], got 0.5"},
        Refusal{"threads_beyond_bound", ordinary(300), {}, {}, opt_with([](quorvel_options &o) { o.threads = 1025; }),
                QUORVEL_E_INPUT, -1, -1, "threads must be 1 .. 1024 or 0 (all cores), got 1025"},
        Refusal{"options_before_values", with(ordinary(300), 1, NAN), {}, {},
                opt_with([](quorvel_options &o) { o.max_iter = 0; }), QUORVEL_E_INPUT, -1, -1,
                "max_iter must lie in 1 .. 1000000, got 0"}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// --- failures of fits ------------------------------------------------------------------------

// Fits whose data fail only when they run: the same error from run_all, from the fit's own
// data elsewhere (handed back) and from quorvel_fit, with no result.
TEST(EnginePlanFailures, AFitThatFailsFailsAsQuorvelFitDoes) {
    struct Case {
        const char *name;
        std::vector<double> z;
        std::vector<int32_t> series;
        quorvel_options opt;
        const char *message;
    };
    // The 700 ordinary steps belong to series 0 and 1 (400 + 300). The resize adds 300 values of
    // 0.25, shared out as six series of 50. Each of these is below the minimum of 80, but together
    // they are long enough for a pool, so the study is planned and the lack of spread is met only
    // when the pool is fitted.
    std::vector<double> flat_pool = ordinary(700);
    flat_pool.resize(1000, 0.25); // six short series, all 0.25
    const Case cases[] = {
        {"pool_without_spread", flat_pool,
         codes({{0, 400}, {1, 300}, {2, 50}, {3, 50}, {4, 50}, {5, 50}, {6, 50}, {7, 50}}), per_series(),
         "the pool of short series has no spread: all its 300 z-values are equal"},
        {"fallback_too_short", ordinary(60), codes({{0, 30}, {1, 30}}), per_series(),
         "the study has 60 steps; fitting 8 parameters needs at least 80"},
        {"shared_too_short", ordinary(60), codes({{0, 30}, {1, 30}}), options(QUORVEL_MODEL_SHARED, 2, 2),
         "the study has 60 steps; fitting 8 parameters needs at least 80"},
        {"shared_one_step", {0.5}, {}, options(QUORVEL_MODEL_SHARED, 2, 2),
         "the series has 1 step; fitting 8 parameters needs at least 80"},
        {"shared_one_steps_too_few", {0.5, 1.5, -0.25}, codes({{0, 1}, {1, 1}, {2, 1}}),
         options(QUORVEL_MODEL_SHARED, 2, 2), "the study has 3 steps; fitting 8 parameters needs at least 80"},
        {"one_steps_fallback_too_short", ordinary(70), codes({{0, 1}, {1, 68}, {2, 1}}), per_series(),
         "the study has 70 steps; fitting 8 parameters needs at least 80"},
        {"shared_one_series_without_spread", std::vector<double>(500, 0.5), {}, options(QUORVEL_MODEL_SHARED, 2, 2),
         "the series has no spread: all its 500 z-values are equal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t *series = c.series.empty() ? nullptr : c.series.data();
        Result r;
        quorvel_error want;
        ASSERT_EQ(quorvel_fit(c.z.data(), int64_t(c.z.size()), series, nullptr, &c.opt, &r.r, &want), QUORVEL_E_MODEL);
        EXPECT_STREQ(want.message, c.message);
        // These fits cover several series, or a study that has just one, so the error names no
        // series.
        EXPECT_EQ(want.series, -1);
        // Way 0 runs the plan itself; way 1 fits from the data of each fit and hands back what
        // came out. Both must end in the error that quorvel_fit gave.
        for (int way = 0; way < 2; ++way) {
            Plan p;
            quorvel_error err;
            // Planning must succeed for all of these inputs: that is what sets them apart from the
            // refusals above.
            ASSERT_EQ(quorvel_plan_new(c.z.data(), int64_t(c.z.size()), series, nullptr, &c.opt, &p.p, &err),
                      QUORVEL_OK)
                << err.message;
            if (way == 0) {
                EXPECT_EQ(quorvel_plan_run_all(p.p, &err), QUORVEL_E_MODEL);
                expect_same_error(err, want);
            } else {
                for (int64_t j = 0; j < quorvel_plan_fit_count(p.p); ++j) {
                    // No options are passed to fit_data, so no gaps are fetched; the options in
                    // these cases keep spacing by steps.
                    const FitOutcome o = remote_fit(fit_data(p.p, j), c.opt);
                    // Checks that the plan took the outcome, which here includes the error of the
                    // fit that failed.
                    ASSERT_EQ(hand_back(p.p, j, o), QUORVEL_OK);
                }
            }
            Result none;
            EXPECT_EQ(quorvel_plan_finish(p.p, &none.r, &err), QUORVEL_E_MODEL);
            expect_same_error(err, want);
            // A failed finish must leave the out parameter null, so there is nothing to free and
            // no half-made result to mistake for a good one.
            EXPECT_EQ(none.r, nullptr);
        }
    }
}

// The first failure in plan order is the one reported; a fit with no result is a failure too;
// a plan whose finish failed there takes the missing results and finishes.
TEST(EnginePlanFailures, TheFirstFailedFitInPlanOrderIsReported) {
    const Input in = input({1500, 40, 1200, 50, 900}, 7, false); // fits: 0, pool (1, 3), 2, 4
    const quorvel_options o = options(QUORVEL_MODEL_PER_SERIES, 2, 2);
    Result want;
    quorvel_error err;
    ASSERT_EQ(quorvel_fit(in.st.z.data(), in.n(), in.st.series.data(), nullptr, &o, &want.r, &err), QUORVEL_OK);
    Plan p;
    ASSERT_EQ(quorvel_plan_new(in.st.z.data(), in.n(), in.st.series.data(), nullptr, &o, &p.p, &err), QUORVEL_OK);
    ASSERT_EQ(quorvel_plan_fit_count(p.p), 4);
    // Used again by each finish below. That does not leak, since r stays null through the failed
    // ones and is filled by the one that succeeds.
    Result r;
    // No fit has run yet, so the first one is named. This failure does not use up the plan: the
    // calls below go on with it.
    EXPECT_EQ(quorvel_plan_finish(p.p, &r.r, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "fit 0 of the plan has no result: run it or hand it its result");
    ASSERT_EQ(quorvel_plan_run(p.p, 0, &err), QUORVEL_OK);
    // Cleared first, so the fields not set below, index and series, are zero and not left to
    // chance. The error of fit 3 is handed over before that of fit 1, so a report in order of
    // arrival would name the wrong one.
    quorvel_error late{}, early{};
    late.code = QUORVEL_E_NUMERIC;
    std::snprintf(late.message, sizeof late.message, "fit 3 went wrong");
    early.code = QUORVEL_E_MEMORY;
    std::snprintf(early.message, sizeof early.message, "fit 1 went wrong");
    ASSERT_EQ(quorvel_plan_set_error(p.p, 3, &late, &err), QUORVEL_OK);
    // Fit 1 still has no result and stands before the failed fit 3, so the missing result is what
    // gets reported.
    EXPECT_EQ(quorvel_plan_finish(p.p, &r.r, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "fit 1 of the plan has no result: run it or hand it its result");
    ASSERT_EQ(quorvel_plan_set_error(p.p, 1, &early, &err), QUORVEL_OK);
    // Fit 2 has no result at this point either, but the failure of fit 1 stands before it.
    EXPECT_EQ(quorvel_plan_finish(p.p, &r.r, &err), QUORVEL_E_MEMORY);
    EXPECT_STREQ(err.message, "fit 1 went wrong");
    // run_all leaves failed fits alone: fit 2 runs, 1 and 3 stay failed
    EXPECT_EQ(quorvel_plan_run_all(p.p, &err), QUORVEL_E_MEMORY);
    EXPECT_STREQ(err.message, "fit 1 went wrong");
    // A good result handed in later takes the place of the error stored for that fit, which is
    // what makes a retry possible.
    for (int64_t j : {1, 3}) // the retries succeed
        ASSERT_EQ(hand_back(p.p, j, remote_fit(fit_data(p.p, j), o)), QUORVEL_OK);
    ASSERT_EQ(quorvel_plan_finish(p.p, &r.r, &err), QUORVEL_OK) << err.message;
    // The mixture of fit 0 run alone, fit 2 by run_all and fits 1 and 3 handed back must still
    // equal the one-call result.
    expect_identical(want.r, r.r);
    // and then the plan is spent
    Result again;
    EXPECT_EQ(quorvel_plan_finish(p.p, &again.r, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "the plan is already finished");
    EXPECT_EQ(quorvel_plan_run(p.p, 0, &err), QUORVEL_E_INPUT);
    // The buffers are null, so the call must refuse the finished plan before it writes any data.
    EXPECT_EQ(quorvel_plan_fit_data(p.p, 0, nullptr, nullptr), QUORVEL_E_INPUT);
}

// What a caller hands the parts is checked.
TEST(EnginePlanFailures, BadCallsAreRefused) {
    // Makes 3 fits: series 0, the pool of series 1 and 3 (40 + 50 = 90 steps) and series 2. Fit 3
    // is therefore the first index past the end.
    const Input in = input({1500, 40, 1200, 50}, 9, false);
    const quorvel_options o = options(QUORVEL_MODEL_PER_SERIES, 2, 2);
    Plan p;
    quorvel_error err;
    ASSERT_EQ(quorvel_plan_new(in.st.z.data(), in.n(), in.st.series.data(), nullptr, &o, &p.p, &err), QUORVEL_OK);
    EXPECT_EQ(quorvel_plan_run(p.p, 3, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "the plan has no fit 3 (fits run 0 .. 2)");
    EXPECT_EQ(quorvel_plan_run(p.p, -1, &err), QUORVEL_E_INPUT);
    quorvel_fit_desc d;
    EXPECT_EQ(quorvel_plan_fit(p.p, 3, &d), QUORVEL_E_INPUT);
    // Series run 0 .. 3, so 4 is one too many. This call returns a count and has no error
    // argument, and -1 marks the refusal.
    EXPECT_EQ(quorvel_plan_series_steps(p.p, 4), -1);
    EXPECT_EQ(quorvel_plan_driver(p.p, 7, &err), nullptr);
    EXPECT_EQ(err.code, QUORVEL_E_INPUT);

    FitData f = fit_data(p.p, 1); // the pool
    FitOutcome good = remote_fit(f, o);
    ASSERT_EQ(good.rc, QUORVEL_OK) << good.err.message;
    // A copy with one field changed, so the refusal can be put down to that field: the lfdr and
    // loglik handed in with it are those of the good fit.
    quorvel_series_fit broken = good.fit;
    broken.params.components = 11;
    EXPECT_EQ(quorvel_plan_set_fit(p.p, 1, &broken, good.lfdr.data(), good.loglik.data(), &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "params.components must be 0 .. 10, got 11");
    // All zero, so its code names no failure; storing it as an error would leave a fit that had
    // failed for no stated reason.
    quorvel_error ok{};
    EXPECT_EQ(quorvel_plan_set_error(p.p, 1, &ok, &err), QUORVEL_E_INPUT);

    // Each case spoils one thing in the pool's data. Adding 1 to the first length gives 41 + 50 =
    // 91 steps against 90. The lengths 0 and 90 keep the sum right, so only the check of each
    // single length can refuse them. Changing the kind to QUORVEL_FIT_SERIES clashes with the two
    // members.
    struct DataCase {
        const char *name;
        std::function<void(FitData &)> spoil;
        const char *message;
    } spoilt[] = {
        {"lengths", [](FitData &x) { x.lengths[0] += 1; }, "the lengths add up to 91 steps; the fit has 90"},
        {"empty member", [](FitData &x) { x.lengths[0] = 0; x.lengths[1] = 90; },
         "series 0 of the data has 0 steps; a series has 1 .. 2^31 - 1"},
        {"kind", [](FitData &x) { x.d.kind = 9; },
         "the fit's kind must be QUORVEL_FIT_SERIES, _POOL, _STUDY or _FALLBACK, got 9"},
        {"members", [](FitData &x) { x.d.kind = QUORVEL_FIT_SERIES; },
         "the fit's members (2 from series 1 of 4) do not fit its kind"},
        {"z", [](FitData &x) { x.z[12] = NAN; }, "z-value 12 is NaN"},
    };
    for (auto &c : spoilt) {
        // Spoils a fresh copy, so one case does not carry over into the next.
        FitData x = f;
        c.spoil(x);
        const FitOutcome bad = remote_fit(x, o);
        EXPECT_EQ(bad.rc, QUORVEL_E_INPUT) << c.name;
        EXPECT_STREQ(bad.err.message, c.message) << c.name;
    }
}

// A fit of one series in a study of several names the series in its failures, wherever it runs.
TEST(EnginePlanFailures, ASeriesFitNamesItsSeries) {
    const sim::Series s = sim::simulate(sim::kTwoSided, 300, 3);
    // Filled in by hand with no plan behind it: series 6 of a study of 9, with 300 steps. The fit
    // can know the number of its series only from these fields.
    quorvel_fit_desc d{};
    d.kind = QUORVEL_FIT_SERIES;
    d.members = 1;
    d.first = 6;
    d.study_series = 9;
    d.steps = 300;
    const std::vector<double> flat(300, 2.0);
    const int64_t len = 300;
    quorvel_series_fit fit;
    std::vector<double> lfdr(300);
    double ll;
    quorvel_error err;
    const quorvel_options o = per_series();
    EXPECT_EQ(quorvel_run_fit(&d, flat.data(), &len, &o, &fit, lfdr.data(), &ll, &err), QUORVEL_E_MODEL);
    EXPECT_STREQ(err.message, "series 6 has no spread: all its 300 z-values are equal");
    EXPECT_EQ(err.series, 6);
    // With one series in the study there is nothing to tell apart, so the message says "the
    // series" and the series field is -1.
    d.study_series = 1;
    d.first = 0;
    EXPECT_EQ(quorvel_run_fit(&d, flat.data(), &len, &o, &fit, lfdr.data(), &ll, &err), QUORVEL_E_MODEL);
    EXPECT_STREQ(err.message, "the series has no spread: all its 300 z-values are equal");
    EXPECT_EQ(err.series, -1);
    // The same description with ordinary values is accepted, which shows that the errors above
    // came from the flat data and not from the description.
    EXPECT_EQ(quorvel_run_fit(&d, s.z.data(), &len, &o, &fit, lfdr.data(), &ll, &err), QUORVEL_OK) << err.message;
}

// Batched E-steps are each series' own E-step and posterior.
TEST(EngineEsteps, ABatchIsEachSeriesAlone) {
    // Lengths from 5 to 2100 steps, so the series in one batch differ widely in work while three
    // threads share them.
    const std::vector<std::size_t> lengths{700, 64, 2100, 5};
    std::vector<double> z;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const sim::Series x = sim::simulate(sim::kTwoSided, lengths[s], 40 + s);
        z.insert(z.end(), x.z.begin(), x.z.end());
    }
    const std::vector<int64_t> len(lengths.begin(), lengths.end());
    quorvel_options o = options(QUORVEL_MODEL_SHARED, 2, 3, QUORVEL_NULL_EMPIRICAL);
    quorvel_error err;
    // The driver is made only to get a valid set of starting parameters for this data. It is freed
    // without being fed, and p remains usable as it is a copy held by the test.
    quorvel_driver *d = quorvel_driver_new(z.data(), int64_t(z.size()), &o, &err);
    ASSERT_NE(d, nullptr);
    quorvel_params p;
    ASSERT_EQ(quorvel_driver_params(d, &p), QUORVEL_OK);
    quorvel_driver_free(d);
    const std::size_t L = std::size_t(quorvel_stats_length_for(&p));
    // One slot of L statistics and one loglik per series, but one lfdr per step over all four
    // series, end to end as in z.
    std::vector<double> stats(4 * L), lfdr(z.size()), ll(4);
    ASSERT_EQ(quorvel_esteps(z.data(), len.data(), 4, &p, &o, stats.data(), lfdr.data(), ll.data(), &err), QUORVEL_OK)
        << err.message;
    // The first step of the current series within z and lfdr; it moves on by the length of the
    // series at the end of each turn.
    std::size_t at = 0;
    for (std::size_t s = 0; s < 4; ++s) {
        std::vector<double> one(L), lf(lengths[s]);
        double l;
        // The single-series calls split the work in two: this one gives the statistics, and
        // quorvel_posterior gives the lfdr and the loglik. The batch must give the same bits for
        // all three.
        ASSERT_EQ(quorvel_estep(z.data() + at, len[s], &p, &o, one.data(), &err), QUORVEL_OK);
        ASSERT_EQ(quorvel_posterior(z.data() + at, len[s], &p, lf.data(), &l, &err), QUORVEL_OK);
        EXPECT_TRUE(same_bits(one.data(), stats.data() + s * L, L * 8)) << "series " << s;
        EXPECT_TRUE(same_bits(lf.data(), lfdr.data() + at, lengths[s] * 8)) << "series " << s;
        EXPECT_TRUE(same_bits(&l, &ll[s], 8)) << "series " << s;
        at += lengths[s];
    }
    std::vector<int64_t> bad = len;
    bad[3] = 0;
    // A length of 0 is refused even though the other series are in order. The lfdr and loglik
    // pointers are null here, which is allowed, as the rounds in driver_fit also leave them out.
    EXPECT_EQ(quorvel_esteps(z.data(), bad.data(), 4, &p, &o, stats.data(), nullptr, nullptr, &err), QUORVEL_E_INPUT);
    // One more than the limit of 10 components, with the good lengths again, so just the
    // parameters are at issue.
    p.components = 11;
    EXPECT_EQ(quorvel_esteps(z.data(), len.data(), 4, &p, &o, stats.data(), nullptr, nullptr, &err), QUORVEL_E_INPUT);
}

} // namespace
