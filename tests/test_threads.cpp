// Concurrency: the four routines on many threads at once, over disjoint outputs and over shared
// read-only inputs, must give the bits of a single-threaded run (and a clean ThreadSanitizer run).
#include "quorvel.h"
#include "support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Inputs {
    int n;
    std::vector<double> trans, f0, f1;
    explicit Inputs(int n_, std::uint64_t seed) : n(n_), trans(4 * (n_ - 1)), f0(n_), f1(n_) {
        qt::Rng rng(seed);
        for (int t = 0; t < n; ++t) {
            f0[t] = rng.uniform() + 0.05;
            f1[t] = rng.uniform() + 0.05;
        }
        for (int t = 0; t + 1 < n; ++t) {
            const double u = 0.2 * rng.uniform(), v = 0.3 * rng.uniform();
            trans[4 * t] = 1 - u;
            trans[4 * t + 1] = v;
            trans[4 * t + 2] = u;
            trans[4 * t + 3] = 1 - v;
        }
    }
};

struct Outputs {
    std::vector<double> alpha, beta, scale, lfdr, gamma, xi;
    bool operator==(const Outputs &o) const {
        auto eq = [](const std::vector<double> &a, const std::vector<double> &b) {
            if (a.size() != b.size())
                return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!qt::same(a[i], b[i]))
                    return false;
            return true;
        };
        return eq(alpha, o.alpha) && eq(beta, o.beta) && eq(scale, o.scale) && eq(lfdr, o.lfdr) &&
               eq(gamma, o.gamma) && eq(xi, o.xi);
    }
};

Outputs full_pass(const Inputs &in) {
    const int n = in.n;
    Outputs o{std::vector<double>(2 * n), std::vector<double>(2 * n), std::vector<double>(n),
              std::vector<double>(n), std::vector<double>(2 * n), std::vector<double>(4 * (n - 1))};
    const double u0 = 0.9 * in.f0[0], u1 = 0.1 * in.f1[0];
    o.scale[0] = 1 / (u0 + u1);
    o.alpha[0] = u0 * o.scale[0];
    o.alpha[n] = u1 * o.scale[0];
    calAlpha(o.alpha.data(), o.scale.data(), in.trans.data(), in.f0.data(), in.f1.data(), &in.n);
    o.beta[n - 1] = o.beta[2 * n - 1] = 1;
    calBeta(o.beta.data(), o.scale.data(), in.trans.data(), in.f0.data(), in.f1.data(), &in.n);
    calLfdr(o.alpha.data(), o.beta.data(), o.lfdr.data(), &in.n);
    calGamma(o.alpha.data(), o.beta.data(), in.trans.data(), in.f0.data(), in.f1.data(),
             o.gamma.data(), o.xi.data(), &in.n);
    return o;
}

constexpr int kThreads = 16;
constexpr int kRounds = 20;

TEST(Threads, DisjointSeries) {
    std::vector<Inputs> inputs;
    std::vector<Outputs> serial;
    for (int i = 0; i < kThreads; ++i) {
        inputs.emplace_back(500 + 37 * i, 100 + i);
        serial.push_back(full_pass(inputs.back()));
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r)
                mismatches[i] += !(full_pass(inputs[i]) == serial[i]);
        });
    for (auto &th : pool)
        th.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

TEST(Threads, SharedReadOnlyInputs) {
    // Every thread reads the same trans, f0 and f1 (and the same n) at once.
    const Inputs shared(3001, 7);
    const Outputs serial = full_pass(shared);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r)
                mismatches[i] += !(full_pass(shared) == serial);
        });
    for (auto &th : pool)
        th.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

} // namespace
