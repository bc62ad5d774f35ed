/* q_lib_calAlpha.cpp: lib/calAlpha.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/calAlpha.cpp"
