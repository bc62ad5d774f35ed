// Cancellation: every call that runs fits stops when the cancel callback asks it to, with
// QUORVEL_E_CANCELLED and no result (quorvel_esteps may have written part of a round, which is
// then to be dropped); the callback is only ever called on the calling
// thread, and no more once it has said stop; a callback that never says stop changes no bit;
// a plan whose run was cancelled runs again to quorvel_fit's result.
#include "quorvel_fit.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A callback that says stop on its `stop_at`-th call (0: never), and records where it ran.
// Taking longer than the engine's interval between asks (10 ms), it is asked at every check
// of the calling thread, so that its calls do not depend on the machine's speed.
struct Asker {
    int stop_at = 1;
    bool slow = false;
    int calls = 0;
    int calls_after_stop = 0;
    bool off_thread = false;
    std::thread::id caller = std::this_thread::get_id();
    static int ask(void *ctx) {
        Asker &a = *static_cast<Asker *>(ctx);
        if (std::this_thread::get_id() != a.caller)
            a.off_thread = true;  // (a data race too, for ThreadSanitizer to see)
        if (a.stop_at > 0 && a.calls >= a.stop_at)
            ++a.calls_after_stop;
        ++a.calls;
        if (a.slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(12));
        return a.stop_at > 0 && a.calls >= a.stop_at;
    }
};

quorvel_options options(int model, int components, int threads, Asker *asker) {
    quorvel_options o;
    quorvel_options_init(&o);
    o.model = model;
    o.components = components;
    o.threads = threads;
    o.tol = 1e-300;  // never met in these fits: they run to max_iter
    o.max_iter = 400;
    if (asker) {
        o.cancel = &Asker::ask;
        o.cancel_context = asker;
    }
    return o;
}

// Series long enough that a fit of them runs well over the callback's 10 ms interval.
sim::Study study(std::size_t series) {
    return sim::interleaved(std::vector<std::size_t>(series, 6000), 77 + series);
}

struct Call {
    const char *name;
    // Runs the call with the options; returns its status, err filled, and whether any output
    // was written.
    std::function<int(const quorvel_options &, quorvel_error &, bool &written)> run;
    int model, components, threads;
    bool writes_nothing = true;
};

void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

int fit_call(const quorvel_options &o, quorvel_error &err, bool &written, std::size_t series) {
    const sim::Study st = study(series);
    quorvel_result *r = nullptr;
    const int rc = quorvel_fit(st.z.data(), int64_t(st.z.size()), st.series.data(), nullptr, &o, &r, &err);
    written = r != nullptr;
    quorvel_result_free(r);
    return rc;
}

// The one fit of a one-series plan, from its own data as a worker gets it.
int run_fit_call(const quorvel_options &o, quorvel_error &err, bool &written) {
    const sim::Study st = study(1);
    quorvel_plan *p = nullptr;
    EXPECT_EQ(quorvel_plan_new(st.z.data(), int64_t(st.z.size()), nullptr, nullptr, &o, &p, &err), QUORVEL_OK);
    quorvel_fit_desc d;
    EXPECT_EQ(quorvel_plan_fit(p, 0, &d), QUORVEL_OK);
    std::vector<double> z(std::size_t(d.steps));
    int64_t len = 0;
    EXPECT_EQ(quorvel_plan_fit_data(p, 0, z.data(), &len), QUORVEL_OK);
    quorvel_plan_free(p);
    quorvel_series_fit fit;
    std::memset(&fit, 0xab, sizeof fit);
    const quorvel_series_fit before = fit;
    std::vector<double> lfdr(z.size(), -7.0);
    double ll = -7.0;
    const int rc = quorvel_run_fit(&d, z.data(), &len, &o, &fit, lfdr.data(), &ll, &err);
    written = std::memcmp(&fit, &before, sizeof fit) != 0 || ll != -7.0 || lfdr[0] != -7.0;
    return rc;
}

// E-steps of many series in one call.
int esteps_call(const quorvel_options &o, quorvel_error &err, bool &written) {
    std::vector<double> z;
    std::vector<int64_t> len(400, 300);
    for (std::size_t s = 0; s < len.size(); ++s) {
        const sim::Series x = sim::simulate(sim::kTwoSided, 300, 500 + s);
        z.insert(z.end(), x.z.begin(), x.z.end());
    }
    quorvel_options plain = o;
    plain.cancel = nullptr;
    quorvel_driver *d = quorvel_driver_new(z.data(), int64_t(z.size()), &plain, &err);
    quorvel_params p;
    quorvel_driver_params(d, &p);
    quorvel_driver_free(d);
    // Many calls, as a cluster's loop makes them: the callback is asked again in each.
    for (int round = 0; round < 50; ++round) {
        std::vector<double> stats(len.size() * std::size_t(quorvel_stats_length_for(&p)), -7.0);
        const int rc = quorvel_esteps(z.data(), len.data(), int64_t(len.size()), &p, &o, stats.data(), nullptr,
                                      nullptr, &err);
        if (rc != QUORVEL_OK) {
            written = false;
            for (double v : stats)
                written = written || v != -7.0;
            return rc;
        }
    }
    written = true;
    return QUORVEL_OK;
}

int plan_call(const quorvel_options &o, quorvel_error &err, bool &written, bool one) {
    const sim::Study st = study(6);
    quorvel_plan *p = nullptr;
    EXPECT_EQ(quorvel_plan_new(st.z.data(), int64_t(st.z.size()), st.series.data(), nullptr, &o, &p, &err),
              QUORVEL_OK);
    const int rc = one ? quorvel_plan_run(p, 0, &err) : quorvel_plan_run_all(p, &err);
    quorvel_result *r = nullptr;
    quorvel_error e2;
    written = quorvel_plan_finish(p, &r, &e2) == QUORVEL_OK; // a cancelled fit has no result
    quorvel_result_free(r);
    quorvel_plan_free(p);
    return rc;
}

const Call kCalls[] = {
    {"fit_per_series_4_threads", [](auto &o, auto &e, bool &w) { return fit_call(o, e, w, 8); },
     QUORVEL_MODEL_PER_SERIES, 2, 4},
    {"fit_per_series_1_thread", [](auto &o, auto &e, bool &w) { return fit_call(o, e, w, 3); },
     QUORVEL_MODEL_PER_SERIES, 2, 1},
    {"fit_shared_4_threads", [](auto &o, auto &e, bool &w) { return fit_call(o, e, w, 8); }, QUORVEL_MODEL_SHARED,
     2, 4},
    {"fit_one_series_auto", [](auto &o, auto &e, bool &w) { return fit_call(o, e, w, 1); },
     QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS, 2},
    {"plan_run_all", [](auto &o, auto &e, bool &w) { return plan_call(o, e, w, false); }, QUORVEL_MODEL_PER_SERIES,
     2, 3},
    {"plan_run_one", [](auto &o, auto &e, bool &w) { return plan_call(o, e, w, true); }, QUORVEL_MODEL_SHARED, 2,
     3},
    {"run_fit", [](auto &o, auto &e, bool &w) { return run_fit_call(o, e, w); }, QUORVEL_MODEL_PER_SERIES,
     QUORVEL_AUTO_COMPONENTS, 2},
    {"esteps", [](auto &o, auto &e, bool &w) { return esteps_call(o, e, w); }, QUORVEL_MODEL_SHARED, 2, 4, false},
};

class EngineCancelling : public ::testing::TestWithParam<Call> {};

TEST_P(EngineCancelling, StopsWhenAskedOnTheCallingThreadOnly) {
    const Call &c = GetParam();
    for (int stop_at : {1, 3}) {
        SCOPED_TRACE("stop at call " + std::to_string(stop_at));
        Asker a;
        a.stop_at = stop_at;
        a.slow = true;
        const quorvel_options o = options(c.model, c.components, c.threads, &a);
        quorvel_error err;
        bool written = true;
        EXPECT_EQ(c.run(o, err, written), QUORVEL_E_CANCELLED);
        EXPECT_EQ(err.code, QUORVEL_E_CANCELLED);
        EXPECT_STREQ(err.message, "cancelled: the cancel callback asked to stop");
        if (c.writes_nothing)
            EXPECT_FALSE(written);
        EXPECT_EQ(a.calls, stop_at);
        EXPECT_EQ(a.calls_after_stop, 0);
        EXPECT_FALSE(a.off_thread);
    }
}

TEST_P(EngineCancelling, ACallbackThatNeverStopsChangesNothing) {
    const Call &c = GetParam();
    Asker a;
    a.stop_at = 0;
    quorvel_options plain = options(c.model, c.components, c.threads, nullptr);
    plain.max_iter = 30;
    quorvel_options asked = plain;
    asked.cancel = &Asker::ask;
    asked.cancel_context = &a;
    quorvel_error err;
    bool written = false;
    ASSERT_EQ(c.run(asked, err, written), QUORVEL_OK) << err.message;
    EXPECT_TRUE(written);
    EXPECT_GE(a.calls, 1);
    EXPECT_FALSE(a.off_thread);
}

INSTANTIATE_TEST_SUITE_P(Calls, EngineCancelling, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<Call> &i) { return std::string(i.param.name); });

bool same_bits(const void *a, const void *b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

TEST(EngineCancelledPlan, RunsAgainToTheFit) {
    const sim::Study st = study(6);
    const int64_t n = int64_t(st.z.size());
    for (int model : {QUORVEL_MODEL_PER_SERIES, QUORVEL_MODEL_SHARED}) {
        SCOPED_TRACE("model " + std::to_string(model));
        quorvel_options o = options(model, 2, 3, nullptr);
        o.max_iter = 60;
        quorvel_result *want = nullptr;
        quorvel_error err;
        ASSERT_EQ(quorvel_fit(st.z.data(), n, st.series.data(), nullptr, &o, &want, &err), QUORVEL_OK);
        Asker a;
        a.stop_at = 2;
        a.slow = true;
        o.cancel = &Asker::ask;
        o.cancel_context = &a;
        quorvel_plan *p = nullptr;
        ASSERT_EQ(quorvel_plan_new(st.z.data(), n, st.series.data(), nullptr, &o, &p, &err), QUORVEL_OK);
        ASSERT_EQ(quorvel_plan_run_all(p, &err), QUORVEL_E_CANCELLED);
        a.stop_at = 0; // the plan keeps the callback: from now on it says go
        a.slow = false;
        ASSERT_EQ(quorvel_plan_run_all(p, &err), QUORVEL_OK) << err.message;
        quorvel_result *got = nullptr;
        ASSERT_EQ(quorvel_plan_finish(p, &got, &err), QUORVEL_OK) << err.message;
        EXPECT_TRUE(same_bits(quorvel_result_lfdr(want), quorvel_result_lfdr(got), std::size_t(n) * 8));
        EXPECT_TRUE(same_bits(quorvel_result_qvalue(want), quorvel_result_qvalue(got), std::size_t(n) * 8));
        for (int32_t s = 0; s < quorvel_result_series_count(want); ++s) {
            quorvel_series_fit fw, fg;
            quorvel_result_series(want, s, &fw);
            quorvel_result_series(got, s, &fg);
            EXPECT_TRUE(same_bits(&fw.params, &fg.params, sizeof fw.params)) << "series " << s;
            EXPECT_EQ(fw.iterations, fg.iterations) << "series " << s;
        }
        quorvel_result_free(want);
        quorvel_result_free(got);
        quorvel_plan_free(p);
    }
}

TEST(EngineCancelledPlan, ACancelledRemoteFitIsHandedBackAsSuch) {
    const sim::Study st = study(2);
    quorvel_options o = options(QUORVEL_MODEL_PER_SERIES, 2, 1, nullptr);
    quorvel_plan *p = nullptr;
    quorvel_error err;
    ASSERT_EQ(quorvel_plan_new(st.z.data(), int64_t(st.z.size()), st.series.data(), nullptr, &o, &p, &err),
              QUORVEL_OK);
    quorvel_error failure{};
    failure.code = QUORVEL_E_CANCELLED;
    failure.index = -1;
    failure.series = -1;
    std::snprintf(failure.message, sizeof failure.message, "cancelled on a worker");
    ASSERT_EQ(quorvel_plan_set_error(p, 0, &failure, &err), QUORVEL_OK) << err.message;
    ASSERT_EQ(quorvel_plan_run(p, 1, &err), QUORVEL_OK);
    quorvel_result *r = nullptr;
    EXPECT_EQ(quorvel_plan_finish(p, &r, &err), QUORVEL_E_CANCELLED);
    EXPECT_STREQ(err.message, "cancelled on a worker");
    EXPECT_EQ(r, nullptr);
    quorvel_plan_free(p);
}

} // namespace
