/* q_lib_dispatch.cpp: lib/dispatch.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#include "lib/dispatch.cpp"
