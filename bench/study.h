// A simulated study for the engine's benchmarks: rows in S series of unequal lengths (longest
// first, like chromosomes), each a two-state chain with a normal null and a two-normal signal.
#ifndef QUORVEL_BENCH_STUDY_H
#define QUORVEL_BENCH_STUDY_H

#include <cstdint>
#include <random>
#include <vector>

namespace bench {

struct Study {
    std::vector<double> z, position;
    std::vector<std::int32_t> series;
    std::vector<std::uint8_t> state;
};

// Series s gets a share proportional to 2S - s of the rows; rows are in series order, positions
// increasing by 100 within a series.
inline Study make_study(std::int64_t rows, int S, std::uint64_t seed = 2026) {
    Study st;
    st.z.reserve(std::size_t(rows));
    st.position.reserve(std::size_t(rows));
    st.series.reserve(std::size_t(rows));
    st.state.reserve(std::size_t(rows));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    double weights = 0;
    for (int s = 0; s < S; ++s)
        weights += 2.0 * S - s;
    std::int64_t left = rows;
    for (int s = 0; s < S; ++s) {
        const std::int64_t n = s + 1 == S ? left : std::int64_t(double(rows) * (2.0 * S - s) / weights);
        left -= n;
        int state = 0;
        for (std::int64_t t = 0; t < n; ++t) {
            double z;
            if (state == 0)
                z = g(rng);
            else
                z = u(rng) < 0.6 ? 2.5 + g(rng) : -2.0 + 0.8 * g(rng);
            st.z.push_back(z);
            st.position.push_back(100.0 * double(t + 1));
            st.series.push_back(s);
            st.state.push_back(std::uint8_t(state));
            state = state == 0 ? u(rng) < 0.02 : !(u(rng) < 0.15);
        }
    }
    return st;
}

} // namespace bench

#endif
