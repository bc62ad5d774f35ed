/* exact.h: the floating-point regime of every translation unit of the R package. Included first,
 * before any other header, by each file in this folder. */
#ifndef QUORVEL_R_EXACT_H
#define QUORVEL_R_EXACT_H

/* R compiles the package with its own flags and the user's ~/.R/Makevars (-O3 -march=native
 * is common), and R CMD check calls -ffp-contract=off in Makevars non-portable. The pragmas
 * below keep every product and sum rounded on its own instead: gcc applies the optimize pragma
 * to every function defined after it (target("avx2") kernels and the template code of the
 * standard headers included after it among them), clang its fp pragmas to the rest of the
 * file. Nothing may be included before this header, or functions defined earlier would escape
 * it. r/ctest/native.sh disassembles the package built at -O3 -march=native and looks for
 * fused multiply-adds. */
#if defined(__FAST_MATH__)
#error "quorvel: fast-math changes results (and its start-up code flushes subnormals for the whole R process); remove -ffast-math / -Ofast from CFLAGS and CXXFLAGS (~/.R/Makevars)"
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
