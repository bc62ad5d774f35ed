/* cpu.h: the CPU feature query behind the kernel selectors. Written in C, where glibc's
 * feature header compiles as it is. Every call asks anew: the library keeps no state. */
#ifndef QUORVEL_CPU_H
#define QUORVEL_CPU_H

#if defined(__cplusplus)
extern "C" {
#endif

/* The widest kernels this CPU can run, the OS saving their registers. */
enum {
    QUORVEL_CPU_SSE2 = 0,  /* every x86-64 CPU (and the portable kernels elsewhere) */
    QUORVEL_CPU_AVX2 = 1,  /* AVX2, with XSAVE and the YMM state on */
    QUORVEL_CPU_AVX512 = 2 /* AVX-512F and AVX2, with the opmask and ZMM state on as well */
};
int quorvel_cpu_level(void);
/* The same answer from CPUID and XGETBV themselves; quorvel_cpu_level is this wherever the C
 * library keeps no feature table (Windows). */
int quorvel_cpu_level_cpuid(void);

/* Nonzero when the CPU has AVX2 and the OS saves its registers (XSAVE with YMM state on). */
int quorvel_cpu_avx2(void);
int quorvel_cpu_avx2_cpuid(void);
/* The shortest series for which the AVX2 and AVX-512 kernels are worth a query (see cpu.c). */
long long quorvel_cpu_avx2_min_steps(void);

#if defined(__cplusplus)
}
#endif

#endif
