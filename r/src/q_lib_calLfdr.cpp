/* q_lib_calLfdr.cpp: lib/calLfdr.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/calLfdr.cpp"
