// Test support: guarded arrays with sentinels, bit-level comparison of doubles and a
// deterministic generator of inputs laced with special values.
#ifndef QUORVEL_TEST_SUPPORT_H
#define QUORVEL_TEST_SUPPORT_H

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
        static const double special[] = {kNaN,   -kNaN, kInf,   -kInf,    0.0,   -0.0, kMinSub,
                                         -kMinSub, 0x1p-1022, 0x1.8p-1030, -0.5, -3.0, 1e300,
                                         1e-300, 0x1p1023, 1.0};
        if (next() % 8 == 0)
            return special[next() % (sizeof special / sizeof special[0])];
        return uniform();
    }

  private:
    std::uint64_t s_;
};

} // namespace qt

#endif
