/* q_lib_kernels_avx2.cpp: lib/kernels_avx2.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/kernels_avx2.cpp"
