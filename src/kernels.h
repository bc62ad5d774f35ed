// Internal kernels behind the four exported routines. Each routine's portable scalar kernel is
// the reference and the fallback; the SIMD kernels must give its results bit for bit.
#ifndef QUORVEL_KERNELS_H
#define QUORVEL_KERNELS_H

#include <cfloat>
#include <cstdint>

// Every intermediate must round to double: x87 extended precision (FLT_EVAL_METHOD 2) would
// change the bits.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "quorvel needs double arithmetic that rounds to double (SSE2 math, not x87)"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define QUORVEL_X86_64 1
#endif

namespace quorvel {
namespace detail {

// n is the series length, already checked by the exported routine (n >= 2; n >= 1 for lfdr).
void alpha_scalar(double *alpha, double *scale, const double *trans, const double *f0,
                  const double *f1, std::int64_t n);
void beta_scalar(double *beta, const double *scale, const double *trans, const double *f0,
                 const double *f1, std::int64_t n);
void lfdr_scalar(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void gamma_scalar(const double *alpha, const double *beta, const double *trans, const double *f0,
                  const double *f1, double *gamma, double *xi, std::int64_t n);

#if defined(QUORVEL_X86_64)
void lfdr_sse2(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void lfdr_avx2(const double *alpha, const double *beta, double *lfdr, std::int64_t n);
void gamma_sse2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n);
void gamma_avx2(const double *alpha, const double *beta, const double *trans, const double *f0,
                const double *f1, double *gamma, double *xi, std::int64_t n);

#endif

} // namespace detail
} // namespace quorvel

#if defined(QUORVEL_X86_64)
#if defined(__GLIBC__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// The header is written for C and spells its return type _Bool, which clang++ rejects; C's
// _Bool and C++'s bool are the same type in the ABI.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#define QUORVEL_GLIBC_CPU_FEATURES 1
#endif
#endif
#include <cpuid.h>

namespace quorvel {
namespace detail {

// Both queries ask on every call: the library keeps no cached flag and runs nothing at load
// time.

// CPUID itself. AVX state must be enabled by the OS (OSXSAVE and XCR0 bits 1-2). Every CPU
// with XSAVE has CPUID leaf 0xD, hence leaf 7, so leaf 7 needs no check of the maximum leaf.
inline bool cpu_has_avx2_cpuid() {
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    if ((c & (bit_OSXSAVE | bit_AVX)) != (bit_OSXSAVE | bit_AVX))
        return false;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u)
        return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & bit_AVX2) != 0;
}

#if defined(QUORVEL_GLIBC_CPU_FEATURES)
// glibc's table of usable features (CPU and OS support both), filled by the C library itself
// before any library is loaded: a read of a few nanoseconds.
inline bool cpu_has_avx2() { return CPU_FEATURE_ACTIVE(AVX2); }
// The query is cheap, so AVX2 serves from short series on.
constexpr std::int64_t kAvx2MinSteps = 64;
#else
inline bool cpu_has_avx2() { return cpu_has_avx2_cpuid(); }
// Under a hypervisor each CPUID traps (about 1.3 us apiece measured on a KVM guest, 2.6 us
// for the query); AVX2 saves 0.3 to 0.5 ns a step over SSE2, so shorter series keep SSE2,
// which every x86-64 CPU has, and skip the query.
constexpr std::int64_t kAvx2MinSteps = 16384;
#endif

} // namespace detail
} // namespace quorvel
#endif
#endif
