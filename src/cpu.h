/* cpu.h: the CPU feature query behind the kernel selectors. Written in C, where glibc's
 * feature header compiles as it is. Every call asks anew: the library keeps no state. */
#ifndef QUORVEL_CPU_H
#define QUORVEL_CPU_H

#if defined(__cplusplus)
extern "C" {
#endif

/* Nonzero when the CPU has AVX2 and the OS saves its registers (XSAVE with YMM state on). */
int quorvel_cpu_avx2(void);
/* The same answer from CPUID and XGETBV themselves; quorvel_cpu_avx2 is this wherever the C
 * library keeps no feature table (Windows). */
int quorvel_cpu_avx2_cpuid(void);
/* The shortest series for which the AVX2 kernels are worth a query (see cpu.c). */
long long quorvel_cpu_avx2_min_steps(void);

#if defined(__cplusplus)
}
#endif

#endif
