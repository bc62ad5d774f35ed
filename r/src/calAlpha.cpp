// calAlpha.cpp: the library routine calAlpha, compiled under the package's floating-point regime.
#include "exact.h"
#include "lib/calAlpha.cpp"
