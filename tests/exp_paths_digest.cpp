// Prints a digest of the engine's exponential on every path this CPU has (baseline, AVX2), over
// inputs laced with signed zeros, subnormals, the underflow edge, -inf and NaN, at lengths and
// offsets that reach every vector tail. windows.cmake requires the same digest on every path,
// natively and from the Windows build under Wine.
#include "model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

std::vector<double> inputs() {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {-0.0, 0.0, -4.9e-324, -2.2250738585072014e-308, -1e-300, -1e-17, -0.5,
                             -0.34657359027997264, -0.34657359027997270, -1.0, -708.39641853226408,
                             -708.4, -744.44007192138122, -745.13321910194110, -745.2, -745.3, -800.0,
                             -1e300, -inf, std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN()};
    // Uniform in [-750, 0] from a 64-bit LCG, and the same points scaled into [-1, 0].
    std::uint64_t s = 20261222;
    for (int i = 0; i < 4000; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = double(s >> 11) * 0x1p-53;
        x.push_back(-750.0 * u);
        x.push_back(-u);
    }
    return x;
}

std::uint64_t fnv(std::uint64_t h, const double *v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t b;
        std::memcpy(&b, &v[i], 8);
        for (int k = 0; k < 8; ++k) {
            h ^= (b >> (8 * k)) & 0xff;
            h *= 1099511628211ULL;
        }
    }
    return h;
}

// Every length from 0 to 40 at every offset 0..3, then the whole array.
std::uint64_t digest(qfit::ExpPath path, const std::vector<double> &x, bool &ok) {
    std::uint64_t h = 1469598103934665603ULL;
    std::vector<double> out(x.size() + 8);
    for (std::size_t off = 0; off < 4; ++off)
        for (std::size_t n = 0; n <= 40; ++n) {
            ok = ok && qfit::exp_nonpositive_path(path, x.data() + off, out.data() + off, std::int64_t(n));
            h = fnv(h, out.data() + off, n);
        }
    ok = ok && qfit::exp_nonpositive_path(path, x.data(), out.data(), std::int64_t(x.size()));
    return fnv(h, out.data(), x.size());
}

} // namespace

int main() {
    const std::vector<double> x = inputs();
    bool ok = true;
    std::printf("baseline %016llx\n", static_cast<unsigned long long>(digest(qfit::ExpPath::Baseline, x, ok)));
    if (qfit::cpu_has_avx2()) {
        std::printf("avx2 %016llx\n", static_cast<unsigned long long>(digest(qfit::ExpPath::Avx2, x, ok)));
    }
    if (!ok) {
        std::printf("a path this CPU reports was refused\n");
        return 1;
    }
    return 0;
}
