// The engine's input checks: the options and their ranges, z-values, parameters, the inputs of
// a pass and the diagnosis of a pass that gave a value that is not finite. Each check fills a
// quorvel_error with the engine's message and returns its code; fail, clear and guard are how
// every entry point of the C ABI fills, empties and protects the caller's quorvel_error.
#ifndef QUORVEL_ENGINE_CHECKS_H
#define QUORVEL_ENGINE_CHECKS_H

#include "cancel.h"
#include "quorvel_fit.h"

#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace qfit {

// --- errors ---------------------------------------------------------------------------------
// Fills *err (when given) and returns code.
int fail(quorvel_error *err, int code, std::int64_t index, std::int32_t series, const std::string &msg);
// Empties *err (when given): QUORVEL_OK, no index, no series, no message.
void clear(quorvel_error *err);
// Runs f, which returns a status, and turns what it throws into the status and message the C ABI
// gives for it: no exception crosses into the caller.
template <class F> int guard(quorvel_error *err, F &&f) {
    try {
        return f();
    } catch (const Cancelled &) {
        return fail(err, QUORVEL_E_CANCELLED, -1, -1, "cancelled: the cancel callback asked to stop");
    } catch (const std::bad_alloc &) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, "out of memory");
    } catch (const std::exception &e) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, std::string("internal failure: ") + e.what());
    } catch (...) {
        return fail(err, QUORVEL_E_MEMORY, -1, -1, "internal failure");
    }
}

// A number as the engine's messages print it: %.17g, every bit shown (NaN as NaN).
std::string num(double v);
// The shortest text that reads back as v (for sums and probabilities a reader must compare).
std::string shortest(double v);

quorvel_options default_options();

// The options one by one in the order of the enumeration (QUORVEL_OPTION_*); the first one
// out of its range is reported.
int check_options(const quorvel_options &o, quorvel_error *err);
// One option given as a double (so that a front end can check any number before it converts
// it to the field's type). QUORVEL_E_INPUT for an unknown option.
int check_option(int option, double value, quorvel_error *err);
// The range of one option; false for an unknown option.
bool option_bounds(int option, quorvel_option_range &out);

// z[0 .. n-1] finite and within QUORVEL_MAX_ABS_Z, reported as z-value offset + i.
int check_z(const double *z, std::int64_t n, std::int64_t offset, quorvel_error *err);
// Parameters that an E-step may run under (probabilities in [0, 1], sds > 0, bounded means).
int check_params(const quorvel_params *p, quorvel_error *err);
// What an E-step needs to be safe: 0 .. 10 components and finite values. Out-of-range values
// give statistics that are not finite, which the driver refuses with its own message.
int check_estep_params(const quorvel_params *p, quorvel_error *err);

// The inputs of a pass (see quorvel_pass_check).
int check_pass_input(const double *f0, const double *f1, const double *trans, std::int64_t matrices,
                     const double *init, std::int64_t n, quorvel_error *err);
// After a checked pass found a value that is not finite: which input, step or output it is.
int diagnose_pass(const double *f0, const double *f1, std::int64_t n, const double *alpha, const double *beta,
                  const double *scale, const double *lfdr, const double *gamma, const double *xi, double loglik,
                  quorvel_error *err);

} // namespace qfit

#endif
