// The SVG picture of a run: z-values along the series coloured by decision, lfdr underneath.
#ifndef QUORVEL_APPS_PLOT_H
#define QUORVEL_APPS_PLOT_H

#include <ostream>
#include <vector>

namespace qapp {

void write_svg(std::ostream &out, const std::vector<double> &z, const std::vector<double> &lfdr,
               const std::vector<int> &reject, double q, double threshold);

} // namespace qapp

#endif
