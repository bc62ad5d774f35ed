// calGamma.cpp: the library routine calGamma, compiled under the package's floating-point regime.
#include "exact.h"
#include "lib/calGamma.cpp"
