/* q_engine_pass.cpp: engine/pass.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#define QUORVEL_FIT_VERSION "1.0.0"
#include "engine/pass.cpp"
