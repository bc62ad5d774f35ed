/* q_engine_study.cpp: engine/study.cpp, compiled under the package's floating-point regime (written by configure). */
#include "exact.h"
#define QUORVEL_FIT_VERSION "1.0.0"
#include "engine/study.cpp"
