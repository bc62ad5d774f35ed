// --params FILE.json: every series' fitted parameters, iterations, convergence, log-likelihood
// and notes, as JSON (nlohmann-json).
#ifndef QUORVEL_APPS_PARAMS_JSON_H
#define QUORVEL_APPS_PARAMS_JSON_H

#include <quorvel_fit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qapp {

struct Options;

struct StudySummary {
    std::string input;
    int64_t rows = 0, fitted = 0, rejected = 0;
    double loglik = 0, bic = 0, largest_rejected = 0; // largest_rejected NaN: none
    std::vector<std::string> names;          // empty names: one unnamed series
    std::vector<quorvel_series_fit> fits;
    std::vector<int64_t> rejected_by_series;
    std::vector<double> largest_by_series;   // the largest lfdr rejected per series; NaN: none
};

// The fit's notes in bits as text, one line each, with their figures (quorvel_note_describe).
std::vector<std::string> note_lines(const quorvel_series_fit &f, unsigned notes);

std::string params_json(const StudySummary &s, const Options &o, const char *version);

} // namespace qapp

#endif
