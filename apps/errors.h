// The three kinds of failure of quorvel-lfdr and their exit statuses: usage and input errors
// exit 2, an output that cannot be written (or any other failure) exits 1.
#ifndef QUORVEL_APPS_ERRORS_H
#define QUORVEL_APPS_ERRORS_H

#include <stdexcept>

namespace qapp {

// A wrong option or option value; the program adds a pointer to --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Bad input, worded for the user ("file:line: what").
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// An output that cannot be written ("name: reason").
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace qapp

#endif
