// Reading z-values for quorvel-lfdr: one value per line, or a CSV column; every error names
// the file and the line.
#ifndef QUORVEL_APPS_INPUT_H
#define QUORVEL_APPS_INPUT_H

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qapp {

// What the user did wrong, worded for them ("file:line: what").
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the series from `in`, called `name` in messages. A first line that holds a comma or is
// not a number is a CSV header; `column` picks the column (empty: the one named "z", else the
// only one). Blank lines and lines starting with '#' are skipped.
std::vector<double> read_series(std::istream &in, const std::string &name, const std::string &column);

} // namespace qapp

#endif
