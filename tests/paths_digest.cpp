// Prints a digest of every SIMD path this CPU has: the library's lfdr and posterior kernels
// (scalar, SSE2, AVX2, AVX-512) and the engine's exponential and density loops (baseline, AVX2,
// AVX-512), over inputs laced with signed zeros, subnormals, huge values, infinities and NaN, at
// lengths and offsets that reach every vector tail; and the kernels the exported routines choose
// for a long series. windows.cmake requires one digest per kernel family and the same lines,
// natively and from the Windows build under Wine.
#include "cpu.h"
#include "kernels.h"
#include "model.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace qd = quorvel::detail;

std::uint64_t g_state = 20261222;
double uniform() {
    g_state = g_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(g_state >> 11) * 0x1p-53;
}

// Mostly ordinary probabilities and densities, one value in eight a special one.
double laced() {
    static const double special[] = {0.0, -0.0, 4.9e-324, 2.2250738585072014e-308, 1e-300, 1e300, 1.0,
                                     std::numeric_limits<double>::infinity(), -1.5,
                                     std::numeric_limits<double>::quiet_NaN()};
    const double u = uniform();
    if (u < 0.125)
        return special[int(uniform() * 10) % 10];
    return uniform();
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

constexpr std::uint64_t kFnvStart = 1469598103934665603ULL;
// Every length from 1 to 40 at offsets 0..3 doubles, then one long series.
const std::int64_t kLong = 4099;

struct Arrays {
    std::vector<double> alpha, beta, trans, f0, f1;
    explicit Arrays(std::size_t n) : alpha(2 * n + 8), beta(2 * n + 8), trans(4 * n + 8), f0(n + 8), f1(n + 8) {
        for (auto *v : {&alpha, &beta, &trans, &f0, &f1})
            for (double &x : *v)
                x = laced();
    }
};

using Lfdr = void (*)(const double *, const double *, double *, std::int64_t);
using Gamma = void (*)(const double *, const double *, const double *, const double *, const double *, double *,
                       double *, std::int64_t);

std::uint64_t lfdr_digest(Lfdr k, const Arrays &a) {
    std::uint64_t h = kFnvStart;
    std::vector<double> out(kLong + 8);
    for (std::size_t off = 0; off < 4; ++off)
        for (std::int64_t n = 1; n <= 40; ++n) {
            k(a.alpha.data() + off, a.beta.data() + off, out.data() + off, n);
            h = fnv(h, out.data() + off, std::size_t(n));
        }
    k(a.alpha.data(), a.beta.data(), out.data(), kLong);
    return fnv(h, out.data(), kLong);
}

std::uint64_t gamma_digest(Gamma k, const Arrays &a) {
    std::uint64_t h = kFnvStart;
    std::vector<double> g(2 * kLong + 8), x(4 * kLong + 8);
    for (std::size_t off = 0; off < 4; ++off)
        for (std::int64_t n = 2; n <= 40; ++n) {
            k(a.alpha.data() + off, a.beta.data() + off, a.trans.data() + off, a.f0.data() + off,
              a.f1.data() + off, g.data() + off, x.data() + off, n);
            h = fnv(fnv(h, g.data() + off, std::size_t(2 * n)), x.data() + off, std::size_t(4 * (n - 1)));
        }
    k(a.alpha.data(), a.beta.data(), a.trans.data(), a.f0.data(), a.f1.data(), g.data(), x.data(), kLong);
    return fnv(fnv(h, g.data(), std::size_t(2 * kLong)), x.data(), std::size_t(4 * (kLong - 1)));
}

// exp(x) for x <= 0, including the underflow edge, -inf and NaN.
std::uint64_t exp_digest(qfit::ExpPath path, bool &ok) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> x = {-0.0, 0.0, -4.9e-324, -2.2250738585072014e-308, -1e-300, -1e-17, -0.5,
                             -0.34657359027997264, -1.0, -708.39641853226408, -744.44007192138122,
                             -745.13321910194110, -745.2, -745.3, -800.0, -1e300, -inf,
                             std::numeric_limits<double>::quiet_NaN()};
    std::uint64_t s = 7;
    for (int i = 0; i < 4000; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = double(s >> 11) * 0x1p-53;
        x.push_back(-750.0 * u);
        x.push_back(-u);
    }
    std::uint64_t h = kFnvStart;
    std::vector<double> out(x.size() + 8);
    for (std::size_t off = 0; off < 4; ++off)
        for (std::size_t n = 0; n <= 40; ++n) {
            ok = ok && qfit::exp_nonpositive_path(path, x.data() + off, out.data() + off, std::int64_t(n));
            h = fnv(h, out.data() + off, n);
        }
    ok = ok && qfit::exp_nonpositive_path(path, x.data(), out.data(), std::int64_t(x.size()));
    return fnv(h, out.data(), x.size());
}

// Densities of blocks of every length from 1 to 40 at offsets 0..3 and one of 2048 steps, with
// three components, one of them so narrow that its terms underflow, and z values that send
// the log terms far below the exponential's clamp.
std::uint64_t density_digest(qfit::ExpPath path, bool &ok) {
    std::vector<double> z(2048 + 8);
    std::uint64_t s = 11; // its own stream: every path gets the same z
    for (double &v : z) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = 8.0 * (double(s >> 11) * 0x1p-53) - 4.0;
    }
    z[5] = 1e100;
    z[6] = -60.0;
    z[17] = -0.0;
    const int L = 3;
    const double cl[3] = {-1.5, -2.25, -30.0}, mu[3] = {-2.0, 2.5, 1e99}, isd[3] = {1.25, 1.0, 1e-99};
    std::uint64_t h = kFnvStart;
    auto block = [&](std::size_t off, std::int64_t m) {
        const std::size_t M = std::size_t(m);
        std::vector<double> work((L + 2) * M), f0(M), f1(M), terms(L * M);
        double *tp[3] = {terms.data(), terms.data() + M, terms.data() + 2 * M};
        double acc[4] = {0, 0, 0, 0};
        const qfit::DensityBlock b{z.data() + off, m, M, L, -0.9189385332046727, 0.25, 0.8, cl, mu, isd,
                                   work.data(), f0.data(), f1.data(), tp, acc};
        ok = ok && qfit::density_block(b, path);
        h = fnv(fnv(fnv(fnv(h, f0.data(), M), f1.data(), M), terms.data(), L * M), acc, 4);
    };
    for (std::size_t off = 0; off < 4; ++off)
        for (std::int64_t m = 1; m <= 40; ++m)
            block(off, m);
    block(0, 2048);
    return h;
}

const char *kernel_name(qd::LfdrKernel k) {
#if defined(QUORVEL_X86_64)
    if (k == qd::lfdr_avx512)
        return "avx512";
    if (k == qd::lfdr_avx2)
        return "avx2";
    if (k == qd::lfdr_sse2)
        return "sse2";
#endif
    return k == qd::lfdr_scalar ? "scalar" : "unknown";
}
const char *kernel_name(qd::GammaKernel k) {
#if defined(QUORVEL_X86_64)
    if (k == qd::gamma_avx512)
        return "avx512";
    if (k == qd::gamma_avx2)
        return "avx2";
    if (k == qd::gamma_sse2)
        return "sse2";
#endif
    return k == qd::gamma_scalar ? "scalar" : "unknown";
}

void show(const char *family, const char *path, std::uint64_t h) {
    std::printf("%s %s %016llx\n", family, path, static_cast<unsigned long long>(h));
}

} // namespace

int main() {
    const Arrays a(kLong);
    const int level = quorvel_cpu_level();
    const bool avx2 = level >= QUORVEL_CPU_AVX2, avx512 = level >= QUORVEL_CPU_AVX512;
    show("lfdr", "scalar", lfdr_digest(qd::lfdr_scalar, a));
    show("gamma", "scalar", gamma_digest(qd::gamma_scalar, a));
#if defined(QUORVEL_X86_64)
    show("lfdr", "sse2", lfdr_digest(qd::lfdr_sse2, a));
    show("gamma", "sse2", gamma_digest(qd::gamma_sse2, a));
    if (avx2) {
        show("lfdr", "avx2", lfdr_digest(qd::lfdr_avx2, a));
        show("gamma", "avx2", gamma_digest(qd::gamma_avx2, a));
    }
    if (avx512) {
        show("lfdr", "avx512", lfdr_digest(qd::lfdr_avx512, a));
        show("gamma", "avx512", gamma_digest(qd::gamma_avx512, a));
    }
#endif
    bool ok = true;
    show("exp", "baseline", exp_digest(qfit::ExpPath::Baseline, ok));
    if (qfit::cpu_has_avx2())
        show("exp", "avx2", exp_digest(qfit::ExpPath::Avx2, ok));
    if (qfit::cpu_has_avx512())
        show("exp", "avx512", exp_digest(qfit::ExpPath::Avx512, ok));
    show("density", "baseline", density_digest(qfit::ExpPath::Baseline, ok));
    if (qfit::cpu_has_avx2())
        show("density", "avx2", density_digest(qfit::ExpPath::Avx2, ok));
    if (qfit::cpu_has_avx512())
        show("density", "avx512", density_digest(qfit::ExpPath::Avx512, ok));
    // 16384 steps: past the threshold of every build, the CPUID one (Windows) included.
    std::printf("chosen lfdr %s gamma %s\n", kernel_name(qd::lfdr_kernel_for(16384)),
                kernel_name(qd::gamma_kernel_for(16384)));
    if (!ok || avx2 != qfit::cpu_has_avx2() || avx512 != qfit::cpu_has_avx512()) {
        std::printf("the library and the engine disagree on this CPU's paths\n");
        return 1;
    }
    return 0;
}
