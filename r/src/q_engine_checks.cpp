/* q_engine_checks.cpp: engine/checks.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#define QUORVEL_FIT_VERSION "1.0.0"
#include "engine/checks.cpp"
