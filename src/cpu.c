/* The CPU feature query: glibc's table of usable features where there is one, CPUID and XGETBV
 * elsewhere. Asked on every call: the library caches no flag and runs nothing at load time. */
#include "cpu.h"

/* A C library header first: it is what defines __GLIBC__. */
#include <stdint.h>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#if defined(__GLIBC__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QUORVEL_GLIBC_CPU_FEATURES 1
#endif
#endif

/* AVX state must be enabled by the OS (OSXSAVE, and XCR0 bits 1-2: SSE and YMM state), and for
 * AVX-512 also XCR0 bits 5-7 (the opmask registers, the upper halves of ZMM0-15 and ZMM16-31):
 * an OS that leaves them off faults on the first AVX-512 instruction. Every CPU with XSAVE has
 * CPUID leaf 0xD, hence leaf 7, so leaf 7 needs no check of the maximum leaf. One CPUID of each
 * leaf and one XGETBV answer for every level. */
int quorvel_cpu_level_cpuid(void) {
    unsigned a, b, c, d;
    __cpuid(1, a, b, c, d);
    if ((c & (bit_OSXSAVE | bit_AVX)) != (bit_OSXSAVE | bit_AVX))
        return QUORVEL_CPU_SSE2;
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    (void)hi;
    if ((lo & 0x06u) != 0x06u)
        return QUORVEL_CPU_SSE2;
    __cpuid_count(7, 0, a, b, c, d);
    if (!(b & bit_AVX2))
        return QUORVEL_CPU_SSE2;
    if ((b & bit_AVX512F) && (lo & 0xe0u) == 0xe0u)
        return QUORVEL_CPU_AVX512;
    return QUORVEL_CPU_AVX2;
}
int quorvel_cpu_avx2_cpuid(void) { return quorvel_cpu_level_cpuid() >= QUORVEL_CPU_AVX2; }

#if defined(QUORVEL_GLIBC_CPU_FEATURES)
/* glibc fills its table of usable features (CPU and OS support both, XCR0 included) before any
 * library is loaded: a read of a few nanoseconds, so the wide kernels serve from short series
 * on. (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,... masks features in it, for a whole process.) */
int quorvel_cpu_avx2(void) { return CPU_FEATURE_ACTIVE(AVX2); }
int quorvel_cpu_level(void) {
    if (!CPU_FEATURE_ACTIVE(AVX2))
        return QUORVEL_CPU_SSE2;
    return CPU_FEATURE_ACTIVE(AVX512F) ? QUORVEL_CPU_AVX512 : QUORVEL_CPU_AVX2;
}
long long quorvel_cpu_avx2_min_steps(void) { return 64; }
#else
/* Under a hypervisor each CPUID traps (about 1.3 us apiece measured on a KVM guest, 2.6 us for
 * the query); AVX2 saves 0.3 to 0.5 ns a step over SSE2, so shorter series keep SSE2, which
 * every x86-64 CPU has, and skip the query. */
int quorvel_cpu_avx2(void) { return quorvel_cpu_avx2_cpuid(); }
int quorvel_cpu_level(void) { return quorvel_cpu_level_cpuid(); }
long long quorvel_cpu_avx2_min_steps(void) { return 16384; }
#endif

#else
int quorvel_cpu_level_cpuid(void) { return 0; }
int quorvel_cpu_level(void) { return 0; }
int quorvel_cpu_avx2_cpuid(void) { return 0; }
int quorvel_cpu_avx2(void) { return 0; }
long long quorvel_cpu_avx2_min_steps(void) { return 0; }
#endif
