/* exact.h: the floating-point regime of the .Call glue (quorvel_r.c), which R compiles with its
 * own flags. Included first, before any other header. */
#ifndef QUORVEL_R_EXACT_H
#define QUORVEL_R_EXACT_H

/* The routines and the engine are compiled by configure's CMake build, which puts
 * -ffp-contract=off -fno-fast-math after R's flags and the user's ~/.R/Makevars (-O3
 * -march=native is common). The glue is compiled by R itself, and R CMD check calls
 * -ffp-contract=off in Makevars non-portable, so the pragmas below keep its products and sums
 * rounded on their own: gcc applies the optimize pragma to every function defined after it,
 * clang its fp pragmas to the rest of the file. r/ctest/native.sh disassembles the package
 * built at -O3 -march=native and looks for fused multiply-adds. */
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
