// common/threads.h, built with thread starts that fail on request: every worker's share runs
// exactly once however many threads start, on the threads it should; a worker's or a lead's
// exception comes back to the caller after every thread has finished; a refused start throws
// nothing and runs nothing.
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class CommonThreads : public ::testing::Test {
protected:
    void SetUp() override { qcommon::thread_starts_left = -1; }
    void TearDown() override { qcommon::thread_starts_left = -1; }
};

const long kAllowed[] = {-1, 0, 1, 3};  // -1: no limit

TEST_F(CommonThreads, RunWorkersRunsEveryShareOnceWhateverStarts) {
    for (long allowed : kAllowed)
        for (int k : {1, 2, 7}) {
            SCOPED_TRACE(std::to_string(allowed) + " starts allowed, " + std::to_string(k) + " workers");
            qcommon::thread_starts_left = allowed;
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(k));
            std::vector<std::thread::id> on(static_cast<std::size_t>(k));
            qcommon::run_workers(k, [&](int w) {
                ++runs[std::size_t(w)];
                on[std::size_t(w)] = std::this_thread::get_id();
            });
            for (int w = 0; w < k; ++w)
                EXPECT_EQ(runs[std::size_t(w)], 1) << "worker " << w;
            EXPECT_EQ(on[0], std::this_thread::get_id());  // worker 0 is the caller
            // The workers given a thread ran on one; the others on the caller.
            int elsewhere = 0;
            for (int w = 1; w < k; ++w)
                elsewhere += on[std::size_t(w)] != std::this_thread::get_id();
            EXPECT_EQ(elsewhere, allowed < 0 ? k - 1 : std::min<int>(k - 1, int(allowed)));
        }
}

TEST_F(CommonThreads, RunWorkersRethrowsTheFirstWorkersError) {
    for (long allowed : kAllowed) {
        SCOPED_TRACE(allowed);
        qcommon::thread_starts_left = allowed;
        std::atomic<int> finished{0};
        try {
            qcommon::run_workers(5, [&](int w) {
                if (w == 2 || w == 4)
                    throw std::runtime_error("worker " + std::to_string(w));
                ++finished;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "worker 2");
        }
        EXPECT_EQ(finished, 3);  // every other worker ran to its end first
    }
}

TEST_F(CommonThreads, RunBesideStartsWhatItCanAndTellsTheLead) {
    for (long allowed : kAllowed) {
        SCOPED_TRACE(allowed);
        qcommon::thread_starts_left = allowed;
        const int k = 4, expected = allowed < 0 ? k : std::min<int>(k, int(allowed));
        // A pipeline in small: the workers take items until the lead has seen them all; the
        // lead takes the rest itself when no worker came.
        std::atomic<int> next{0}, done{0}, lead_saw{-1};
        std::vector<std::atomic<int>> worker_runs(static_cast<std::size_t>(k));
        const int items = 1000;
        qcommon::run_beside(
            k,
            [&](int w) {
                ++worker_runs[std::size_t(w)];
                while (next++ < items)
                    ++done;
            },
            [&](int started) {
                lead_saw = started;
                if (started == 0)
                    while (next++ < items)
                        ++done;
                while (done < items)
                    std::this_thread::yield();
            });
        EXPECT_EQ(lead_saw, expected);
        EXPECT_EQ(done, items);
        for (int w = 0; w < k; ++w)
            EXPECT_EQ(worker_runs[std::size_t(w)], w < expected ? 1 : 0) << "worker " << w;
    }
}

TEST_F(CommonThreads, RunBesideJoinsTheWorkersBeforeRethrowing) {
    for (bool lead_throws : {true, false}) {
        SCOPED_TRACE(lead_throws ? "the lead throws" : "a worker throws");
        std::atomic<bool> go{false};
        std::atomic<int> finished{0};
        try {
            qcommon::run_beside(
                3,
                [&](int w) {
                    while (!go)
                        std::this_thread::yield();
                    if (!lead_throws && w == 1)
                        throw std::runtime_error("worker");
                    ++finished;
                },
                [&](int started) {
                    EXPECT_EQ(started, 3);
                    go = true;  // the workers may finish, whether the lead returns or throws
                    if (lead_throws)
                        throw std::runtime_error("lead");
                });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), lead_throws ? "lead" : "worker");
        }
        EXPECT_EQ(finished, lead_throws ? 3 : 2);
    }
}

TEST_F(CommonThreads, RefusedStartRunsNothingAndThrowsNothing) {
    std::atomic<int> ran{0};
    qcommon::thread_starts_left = 0;
    {
        qcommon::Thread t;
        EXPECT_FALSE(t.start([&] { ++ran; }));
        EXPECT_FALSE(t.running());
        t.join();  // nothing to wait for
    }
    qcommon::thread_starts_left = 1;
    {
        qcommon::Thread t;
        EXPECT_TRUE(t.start([&] { ++ran; }));
        EXPECT_TRUE(t.running());
        EXPECT_FALSE(t.start([&] { ++ran; }));  // one body at a time
    }  // joined here
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(qcommon::thread_starts_left, 0);
}

#if defined(__linux__)
TEST(CommonThreadsCount, AvailableCpusFollowsTheAffinityMask) {
    // As under taskset: the process given one CPU, then two, of those it has.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    const int have = CPU_COUNT(&all);
    EXPECT_EQ(qcommon::available_cpus(), have);
    cpu_set_t some;
    CPU_ZERO(&some);
    int given = 0;
    for (int c = 0; c < CPU_SETSIZE && given < 2; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &some);
            ++given;
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            EXPECT_EQ(qcommon::available_cpus(), given);
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
#endif

} // namespace
