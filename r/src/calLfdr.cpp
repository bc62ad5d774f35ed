// calLfdr.cpp: the library routine calLfdr, compiled under the package's floating-point regime.
#include "exact.h"
#include "lib/calLfdr.cpp"
