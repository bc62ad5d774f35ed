// Simulated series for the engine's tests: a two-state chain with a normal null and a
// normal-mixture signal, with its true states.
#ifndef QUORVEL_TESTS_ENGINE_SIM_H
#define QUORVEL_TESTS_ENGINE_SIM_H

#include <cstdint>
#include <random>
#include <vector>

namespace sim {

struct Normal {
    double mean, sd;
};

struct Truth {
    double p01, p10;
    Normal null;
    std::vector<double> weight;
    std::vector<Normal> comp;
};

struct Series {
    std::vector<double> z;
    std::vector<int> state;
};

inline Series simulate(const Truth &m, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Series s;
    int state = u(rng) < m.p01 / (m.p01 + m.p10);
    for (std::size_t t = 0; t < n; ++t) {
        double z;
        if (state == 0) {
            z = m.null.mean + m.null.sd * g(rng);
        } else {
            double pick = u(rng);
            std::size_t l = 0;
            while (l + 1 < m.weight.size() && pick > m.weight[l])
                pick -= m.weight[l++];
            z = m.comp[l].mean + m.comp[l].sd * g(rng);
        }
        s.z.push_back(z);
        s.state.push_back(state);
        state = state == 0 ? u(rng) < m.p01 : !(u(rng) < m.p10);
    }
    return s;
}

inline const Truth kTwoSided{0.03, 0.15, {0, 1}, {0.6, 0.4}, {{2.5, 1.0}, {-2.0, 0.8}}};

// n copies of v, each moved by a uniform jitter of at most 1e-9: a series with almost no spread.
inline std::vector<double> jittered(std::size_t n, double v, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1e-9, 1e-9);
    std::vector<double> z(n);
    for (double &x : z)
        x = v + u(rng);
    return z;
}

// A study of several simulated series of the given lengths, interleaved at random in the input
// (series codes in order of first appearance, each series' steps in their order), with
// positions that order the steps within each series.
struct Study {
    std::vector<double> z, position;
    std::vector<std::int32_t> series;
};

inline Study interleaved(const std::vector<std::size_t> &lengths, std::uint64_t seed) {
    Study st;
    std::vector<Series> parts;
    for (std::size_t s = 0; s < lengths.size(); ++s)
        parts.push_back(simulate(kTwoSided, lengths[s], seed + s));
    std::vector<std::size_t> taken(lengths.size(), 0);
    std::mt19937_64 rng(seed);
    auto take = [&](std::size_t s) {
        st.z.push_back(parts[s].z[taken[s]]);
        st.series.push_back(std::int32_t(s));
        st.position.push_back(double(taken[s]++) * 10.0);
    };
    for (std::size_t s = 0; s < lengths.size(); ++s)
        take(s);
    for (;;) {
        std::vector<std::size_t> open;
        for (std::size_t s = 0; s < lengths.size(); ++s)
            if (taken[s] < lengths[s])
                open.push_back(s);
        if (open.empty())
            break;
        take(open[rng() % open.size()]);
    }
    return st;
}

} // namespace sim

#endif
