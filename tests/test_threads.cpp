// Concurrency: the four routines on many threads at once, over disjoint outputs and over shared
// read-only inputs, must give the bits of a single-threaded run (and a clean ThreadSanitizer run).
#include "quorvel.h"
#include "support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using qt::full_pass;
using qt::PassArrays;
using qt::PassInputs;

constexpr int kThreads = 16;
constexpr int kRounds = 20;

TEST(LibraryThreads, DisjointSeries) {
    std::vector<PassInputs> inputs;
    std::vector<PassArrays> serial;
    for (int i = 0; i < kThreads; ++i) {
        inputs.push_back(qt::simulate(500 + 37 * i, 100 + i));
        serial.push_back(full_pass(inputs.back()));
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r)
                mismatches[i] += !full_pass(inputs[i]).same_as(serial[i]);
        });
    for (auto &th : pool)
        th.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

TEST(LibraryThreads, SharedReadOnlyInputs) {
    // Every thread reads the same trans, f0 and f1 (and the same n) at once.
    const PassInputs shared = qt::simulate(3001, 7);
    const PassArrays serial = full_pass(shared);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r)
                mismatches[i] += !full_pass(shared).same_as(serial);
        });
    for (auto &th : pool)
        th.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

} // namespace
