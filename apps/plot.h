// The SVG picture of a run. One series: z along the series (by step, or at its positions)
// coloured by decision, the lfdr as an envelope per pixel column, and the histogram of z with
// the fitted null and signal densities. Several series: a Manhattan-style panel of
// -log10(lfdr), series side by side in natural order of their names, each over its span of
// positions (or its steps), with the threshold and the share rejected per pixel column.
#ifndef QUORVEL_APPS_PLOT_H
#define QUORVEL_APPS_PLOT_H

#include <quorvel_fit.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qapp {

struct PlotInput {
    int64_t n = 0;                        // fitted steps
    const double *z = nullptr;            // n, input order
    const double *lfdr = nullptr;
    const uint8_t *reject = nullptr;
    const int32_t *series = nullptr;      // n codes, or nullptr: one series
    const double *position = nullptr;     // n, or nullptr: input order, x by step
    const int64_t *position_whole = nullptr;  // the same as integers, which order the steps when given
    std::vector<std::string> names;       // by code (several series), whole
    double q = 0.1;
    double largest_rejected = 0;          // 0 when nothing is rejected
    int64_t rejected = 0;
    quorvel_params params{};              // the single series' fit (histogram panel)
    std::string title;
};

std::string make_svg(const PlotInput &in);

} // namespace qapp

#endif
