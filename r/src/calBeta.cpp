// calBeta.cpp: the library routine calBeta, compiled under the package's floating-point regime.
#include "exact.h"
#include "lib/calBeta.cpp"
