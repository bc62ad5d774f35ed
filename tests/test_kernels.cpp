// Differential test: every kernel (portable, SSE2, AVX2 and AVX-512 where the CPU has them) and every
// exported routine against the independent reference, bit for bit, on inputs laced with NaN,
// infinities, signed zeros, subnormals and negative values, at every tail length and alignment.
#include "cpu.h"
#include "kernels.h"
#include "quorvel.h"
#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>

namespace qd = quorvel::detail;

namespace {

using Lfdr = std::function<void(const double *, const double *, double *, std::int64_t)>;
using Gamma = std::function<void(const double *, const double *, const double *, const double *,
                                 const double *, double *, double *, std::int64_t)>;

struct Kernel {
    const char *name;
    bool (*available)();
    Lfdr lfdr;
    Gamma gamma;
};

void PrintTo(const Kernel &k, std::ostream *os) { *os << k.name; }

bool always() { return true; }
bool avx2() { return quorvel_cpu_avx2() != 0; }
bool avx512() { return quorvel_cpu_level() >= QUORVEL_CPU_AVX512; }

std::vector<Kernel> kernels() {
    std::vector<Kernel> k;
    k.push_back({"scalar", always, qd::lfdr_scalar, qd::gamma_scalar});
    // The exported routines, with their dispatch.
    k.push_back({"exported", always,
                 [](const double *a, const double *b, double *o, std::int64_t n) {
                     const int m = int(n);
                     calLfdr(a, b, o, &m);
                 },
                 [](const double *a, const double *b, const double *T, const double *f0,
                    const double *f1, double *g, double *x, std::int64_t n) {
                     const int m = int(n);
                     calGamma(a, b, T, f0, f1, g, x, &m);
                 }});
#if defined(QUORVEL_X86_64)
    k.push_back({"sse2", always, qd::lfdr_sse2, qd::gamma_sse2});
    k.push_back({"avx2", avx2, qd::lfdr_avx2, qd::gamma_avx2});
    k.push_back({"avx512", avx512, qd::lfdr_avx512, qd::gamma_avx512});
#endif
    return k;
}

// Arrays for one case, each placed `offset` doubles into a guarded allocation so that vector
// loads meet every alignment.
struct Case {
    std::int64_t n;
    qt::Guarded alpha, beta, scale, trans, f0, f1, out, gamma, xi;
    Case(std::int64_t n_, std::size_t offset, std::uint64_t seed)
        : n(n_), alpha(2 * n_ + offset), beta(2 * n_ + offset), scale(n_ + offset),
          trans(4 * n_ + offset), f0(n_ + offset), f1(n_ + offset), out(2 * n_ + offset),
          gamma(2 * n_ + offset), xi(4 * n_ + offset), off(offset) {
        qt::Rng rng(seed);
        for (qt::Guarded *g : {&alpha, &beta, &scale, &trans, &f0, &f1})
            for (std::size_t i = 0; i < g->size(); ++i)
                (*g)[i] = rng.laced();
    }
    double *at(qt::Guarded &g) { return g.data() + off; }
    bool intact() const {
        for (const qt::Guarded *g : {&alpha, &beta, &scale, &trans, &f0, &f1, &out, &gamma, &xi})
            if (!g->guards_intact())
                return false;
        return true;
    }
    std::size_t off;
};

::testing::AssertionResult same_arrays(const double *got, const double *want, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        if (!qt::same(got[i], want[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << qt::show(got[i]) << " vs " << qt::show(want[i]);
    return ::testing::AssertionSuccess();
}

std::vector<std::int64_t> lengths() {
    std::vector<std::int64_t> n;
    for (std::int64_t i = 1; i <= 41; ++i)
        n.push_back(i);
    for (std::int64_t i : {63, 64, 65, 66, 67, 68, 69, 70, 71, 257, 1031})
        n.push_back(i);
    return n;
}

class LibraryKernels : public ::testing::TestWithParam<Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().available())
            GTEST_SKIP() << "skipped: the " << GetParam().name << " kernel needs instructions this CPU lacks";
    }
};

TEST_P(LibraryKernels, LfdrMatchesReference) {
    const Kernel &k = GetParam();
    for (std::int64_t n : lengths())
        for (std::size_t off = 0; off < 8; ++off) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " offset=" << off);
            Case c(n, off, 1000 * n + off);
            std::vector<double> want(n);
            ref::lfdr(c.at(c.alpha), c.at(c.beta), want.data(), n);
            k.lfdr(c.at(c.alpha), c.at(c.beta), c.at(c.out), n);
            ASSERT_TRUE(same_arrays(c.at(c.out), want.data(), n));
            ASSERT_TRUE(c.out.guards_intact());
            for (std::int64_t i = n; i < std::int64_t(c.out.size() - off); ++i)
                ASSERT_EQ(qt::bits(c.at(c.out)[i]), qt::bits(qt::kSentinel)) << "wrote past n at " << i;
            // In place over each column of alpha and of beta.
            for (int col = 0; col < 4; ++col) {
                Case d(n, off, 1000 * n + off);
                double *a = d.at(d.alpha), *b = d.at(d.beta);
                double *dst = col == 0 ? a : col == 1 ? a + n : col == 2 ? b : b + n;
                k.lfdr(a, b, dst, n);
                ASSERT_TRUE(same_arrays(dst, want.data(), n)) << "in place over column " << col;
                ASSERT_TRUE(d.intact());
            }
        }
}

TEST_P(LibraryKernels, GammaMatchesReference) {
    const Kernel &k = GetParam();
    for (std::int64_t n : lengths()) {
        if (n < 2)
            continue;
        for (std::size_t off = 0; off < 8; ++off) {
            SCOPED_TRACE(::testing::Message() << "n=" << n << " offset=" << off);
            Case c(n, off, 7000 * n + off);
            std::vector<double> g(2 * n, qt::kSentinel), x(4 * (n - 1));
            ref::gamma(c.at(c.alpha), c.at(c.beta), c.at(c.trans), c.at(c.f0), c.at(c.f1),
                       g.data(), x.data(), n);
            k.gamma(c.at(c.alpha), c.at(c.beta), c.at(c.trans), c.at(c.f0), c.at(c.f1),
                    c.at(c.gamma), c.at(c.xi), n);
            ASSERT_TRUE(same_arrays(c.at(c.xi), x.data(), 4 * (n - 1)));
            // gamma rows 0..n-2 are written; row n-1 keeps its sentinel
            ASSERT_TRUE(same_arrays(c.at(c.gamma), g.data(), 2 * n));
            for (std::int64_t i = 4 * (n - 1); i < std::int64_t(c.xi.size() - off); ++i)
                ASSERT_EQ(qt::bits(c.at(c.xi)[i]), qt::bits(qt::kSentinel)) << "wrote past xi at " << i;
            ASSERT_TRUE(c.intact());
        }
    }
}

// The recursions have one kernel each (they are latency-bound); it and the exported routine
// must both match the reference.
TEST(LibraryRecursions, MatchReference) {
    for (bool exported : {false, true})
        for (std::int64_t n : lengths()) {
            if (n < 2)
                continue;
            SCOPED_TRACE(::testing::Message() << "n=" << n << (exported ? " exported" : " kernel"));
            const int m = int(n);
            Case c(n, 1, 31 * n);
            std::vector<double> a(c.at(c.alpha), c.at(c.alpha) + 2 * n), s(c.at(c.scale), c.at(c.scale) + n);
            ref::alpha(a.data(), s.data(), c.at(c.trans), c.at(c.f0), c.at(c.f1), n);
            if (exported)
                calAlpha(c.at(c.alpha), c.at(c.scale), c.at(c.trans), c.at(c.f0), c.at(c.f1), &m);
            else
                qd::alpha_scalar(c.at(c.alpha), c.at(c.scale), c.at(c.trans), c.at(c.f0), c.at(c.f1), n);
            ASSERT_TRUE(same_arrays(c.at(c.alpha), a.data(), 2 * n));
            ASSERT_TRUE(same_arrays(c.at(c.scale), s.data(), n));
            // A fresh laced scale for the backward pass: the forward one is mostly NaN by now.
            qt::Rng rng(n);
            for (std::int64_t t = 0; t < n; ++t)
                c.at(c.scale)[t] = rng.laced();
            std::vector<double> b(c.at(c.beta), c.at(c.beta) + 2 * n);
            ref::beta(b.data(), c.at(c.scale), c.at(c.trans), c.at(c.f0), c.at(c.f1), n);
            if (exported)
                calBeta(c.at(c.beta), c.at(c.scale), c.at(c.trans), c.at(c.f0), c.at(c.f1), &m);
            else
                qd::beta_scalar(c.at(c.beta), c.at(c.scale), c.at(c.trans), c.at(c.f0), c.at(c.f1), n);
            ASSERT_TRUE(same_arrays(c.at(c.beta), b.data(), 2 * n));
            ASSERT_TRUE(c.intact());
        }
}

#if defined(QUORVEL_X86_64)
// The CPU query reads glibc's feature table where it can and asks CPUID elsewhere (Windows): the
// two must agree, so that every build chooses the same kernels.
TEST(LibraryDispatch, FeatureTableAgreesWithCpuid) {
    EXPECT_EQ(quorvel_cpu_avx2(), quorvel_cpu_avx2_cpuid());
    EXPECT_EQ(quorvel_cpu_level(), quorvel_cpu_level_cpuid());
    EXPECT_EQ(quorvel_cpu_level() >= QUORVEL_CPU_AVX2, quorvel_cpu_avx2() != 0);
}

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
// With glibc's feature table the query costs nanoseconds, and AVX2 serves from 64 steps on; the
// CPUID fallback would keep series below 16384 steps on SSE2.
TEST(LibraryDispatch, GlibcFeatureTableServes) { EXPECT_EQ(quorvel_cpu_avx2_min_steps(), 64); }
#endif

// Each family's selector gives the widest kernels the CPU has exactly from the threshold on.
TEST(LibraryDispatch, SelectorsUseTheWidestKernelsFromTheThresholdOn) {
    const std::int64_t from = quorvel_cpu_avx2_min_steps();
    const int level = quorvel_cpu_level();
    for (std::int64_t n : {from - 1, from, from + 1, std::int64_t(INT32_MAX)}) {
        SCOPED_TRACE(n);
        const int want = n >= from ? level : QUORVEL_CPU_SSE2;
        EXPECT_EQ(qd::lfdr_kernel_for(n), want == QUORVEL_CPU_AVX512 ? qd::lfdr_avx512
                                          : want == QUORVEL_CPU_AVX2 ? qd::lfdr_avx2
                                                                     : qd::lfdr_sse2);
        EXPECT_EQ(qd::gamma_kernel_for(n), want == QUORVEL_CPU_AVX512 ? qd::gamma_avx512
                                           : want == QUORVEL_CPU_AVX2 ? qd::gamma_avx2
                                                                      : qd::gamma_sse2);
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(All, LibraryKernels, ::testing::ValuesIn(kernels()),
                         [](const ::testing::TestParamInfo<Kernel> &i) { return std::string(i.param.name); });

} // namespace
