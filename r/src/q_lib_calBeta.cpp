/* q_lib_calBeta.cpp: lib/calBeta.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/calBeta.cpp"
