/* q_lib_calGamma.cpp: lib/calGamma.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/calGamma.cpp"
