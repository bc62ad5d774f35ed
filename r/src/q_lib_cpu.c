/* q_lib_cpu.c: lib/cpu.c, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/cpu.c"
