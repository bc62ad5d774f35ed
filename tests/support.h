// Test support shared by the tests, the benchmarks and the fuzz target: guarded arrays with
// sentinels, bit-level comparison of doubles, the table of special values, one deterministic
// generator, a simulated series and the host's part of a full pass.
#ifndef QUORVEL_TEST_SUPPORT_H
#define QUORVEL_TEST_SUPPORT_H

#include "quorvel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace qt {

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}
inline double from_bits(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Equal as results: the same bits, or both NaN (IEEE 754 leaves NaN sign and payload open).
inline bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b);
}

inline std::string show(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g [%016llx]", x, static_cast<unsigned long long>(bits(x)));
    return buf;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMinSub = std::numeric_limits<double>::denorm_min();

// The values that stress IEEE rules: NaNs, infinities, signed zeros, the extremes of the
// subnormal and normal ranges, negative values, and products that underflow or overflow.
const double kSpecial[] = {kNaN,      -kNaN,      kInf,    -kInf,   0.0,      -0.0,
                           kMinSub,   -kMinSub,   0x1p-1022, 0x1.8p-1030, 0x1.fffffffffffffp-1023,
                           0x1.fffffffffffffp+1023, 0x1p1023, 1e300, 1e200, 1e-200, 1e-300,
                           -0.5,      -1.0,       -3.0,    0.5,     1.0};
constexpr std::size_t kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];

// A payload no routine produces: a cell still holding it was not written.
const double kSentinel = from_bits(0x7ff4dead0000beefULL);

// An array with guard cells on both sides. Every cell starts as the sentinel; guards_intact()
// tells whether anything outside [0, size) changed.
class Guarded {
  public:
    static constexpr std::size_t kGuard = 16;
    explicit Guarded(std::size_t size) : size_(size), cells_(size + 2 * kGuard, kSentinel) {}
    double *data() { return cells_.data() + kGuard; }
    const double *data() const { return cells_.data() + kGuard; }
    double &operator[](std::size_t i) { return data()[i]; }
    double operator[](std::size_t i) const { return data()[i]; }
    std::size_t size() const { return size_; }
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (bits(cells_[i]) != bits(kSentinel) ||
                bits(cells_[kGuard + size_ + i]) != bits(kSentinel))
                return false;
        return true;
    }

  private:
    std::size_t size_;
    std::vector<double> cells_;
};

// splitmix64: the same stream on every platform and compiler.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; } // [0, 1)
    // A value in [0, 1) most of the time, otherwise one of the values that stress IEEE rules.
    double laced() {
        if (next() % 8 == 0)
            return kSpecial[next() % kSpecialCount];
        return uniform();
    }
    // A standard normal value (Box-Muller).
    double normal() {
        const double u = uniform() + 0x1p-54, v = uniform();
        return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
    }

  private:
    std::uint64_t s_;
};

// The host's inputs of a pass over n steps.
struct PassInputs {
    int n;
    std::vector<double> f0, f1, trans;
    double pi[2];
};

// A realistic series: hidden states from a chain whose switching probabilities drift along the
// series, z-values N(0, 1) under state 0 and N(2.5, 1) under state 1.
inline PassInputs simulate(int n, std::uint64_t seed) {
    PassInputs s{n, std::vector<double>(n), std::vector<double>(n),
                 std::vector<double>(4 * std::size_t(n - 1)), {0.8, 0.2}};
    Rng rng(seed);
    int state = 0;
    for (int t = 0; t < n; ++t) {
        const double z = rng.normal() + (state ? 2.5 : 0.0);
        s.f0[t] = std::exp(-0.5 * z * z) / 2.5066282746310002;
        s.f1[t] = std::exp(-0.5 * (z - 2.5) * (z - 2.5)) / 2.5066282746310002;
        if (t + 1 < n) {
            const double p01 = 0.02 + 0.08 * (0.5 + 0.5 * std::sin(t / 300.0));
            const double p10 = 0.1 + 0.2 * rng.uniform();
            double *T = &s.trans[4 * std::size_t(t)];
            T[0] = 1 - p01; // 0 -> 0
            T[1] = p10;     // 1 -> 0
            T[2] = p01;     // 0 -> 1
            T[3] = 1 - p10; // 1 -> 1
            state = rng.uniform() < (state ? 1 - p10 : p01);
        }
    }
    return s;
}

// Everything a full pass writes.
struct PassArrays {
    int n;
    std::vector<double> alpha, beta, scale, lfdr, gamma, xi;
    explicit PassArrays(int n_)
        : n(n_), alpha(2 * std::size_t(n_)), beta(2 * std::size_t(n_)), scale(n_), lfdr(n_),
          gamma(2 * std::size_t(n_)), xi(4 * std::size_t(n_ - 1)) {}
    // The same results, array by array (NaN matching NaN).
    bool same_as(const PassArrays &o) const {
        auto eq = [](const std::vector<double> &a, const std::vector<double> &b) {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same(a[i], b[i]))
                    return false;
            return true;
        };
        return eq(alpha, o.alpha) && eq(beta, o.beta) && eq(scale, o.scale) && eq(lfdr, o.lfdr) &&
               eq(gamma, o.gamma) && eq(xi, o.xi);
    }
};

// A full pass as a host runs it: the first forward row and its scale from the initial
// probabilities, the forward recursion, a last backward row of ones, the backward recursion,
// then the lfdr and the posteriors. (n >= 2)
inline void full_pass(const PassInputs &in, PassArrays &p) {
    const int *n = &in.n;
    const double u0 = in.pi[0] * in.f0[0], u1 = in.pi[1] * in.f1[0];
    p.scale[0] = 1 / (u0 + u1);
    p.alpha[0] = u0 * p.scale[0];
    p.alpha[in.n] = u1 * p.scale[0];
    calAlpha(p.alpha.data(), p.scale.data(), in.trans.data(), in.f0.data(), in.f1.data(), n);
    p.beta[in.n - 1] = p.beta[2 * std::size_t(in.n) - 1] = 1;
    calBeta(p.beta.data(), p.scale.data(), in.trans.data(), in.f0.data(), in.f1.data(), n);
    calLfdr(p.alpha.data(), p.beta.data(), p.lfdr.data(), n);
    calGamma(p.alpha.data(), p.beta.data(), in.trans.data(), in.f0.data(), in.f1.data(),
             p.gamma.data(), p.xi.data(), n);
}
inline PassArrays full_pass(const PassInputs &in) {
    PassArrays p(in.n);
    full_pass(in, p);
    return p;
}

} // namespace qt

#endif
