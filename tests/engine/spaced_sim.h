// Simulated series whose hidden state follows a two-state continuous-time chain along the
// positions: log-normal gaps, rates a (null -> signal) and b (back) per unit of position, a
// N(0, 1) null and a normal signal.
#ifndef QUORVEL_TESTS_ENGINE_SPACED_SIM_H
#define QUORVEL_TESTS_ENGINE_SPACED_SIM_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

struct Spaced {
    std::vector<double> z, position;
    std::vector<int> state;
};

// n steps from position 0; each gap exp(N(log median, sigma^2)) rounded up to a whole unit.
inline Spaced spaced(std::size_t n, double a, double b, double median, double sigma, double signal_mean,
                     std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Spaced s;
    double pos = 0;
    int state = u(rng) < a / (a + b);
    for (std::size_t t = 0; t < n; ++t) {
        if (t > 0) {
            const double d = std::ceil(median * std::exp(sigma * g(rng)));
            pos += d;
            // the chain over d: jumps at the state's rate until the gap is used up
            double left = d;
            for (;;) {
                const double rate = state ? b : a;
                const double wait = -std::log(1.0 - u(rng)) / rate;
                if (wait >= left)
                    break;
                left -= wait;
                state = 1 - state;
            }
        }
        s.position.push_back(pos);
        s.state.push_back(state);
        s.z.push_back(state ? signal_mean + g(rng) : g(rng));
    }
    return s;
}

} // namespace sim

#endif
