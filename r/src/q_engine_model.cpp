/* q_engine_model.cpp: engine/model.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#define QUORVEL_FIT_VERSION "1.0.0"
#include "engine/model.cpp"
