// The study plot's layout, apart from the drawing: series in natural order of their names, short
// labels that stay distinct, each series' stretch of the x axis, tick labels in position units
// and where the series labels fit (one row, two staggered rows, or rotated).
#ifndef QUORVEL_APPS_PLOT_LAYOUT_H
#define QUORVEL_APPS_PLOT_LAYOUT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qapp::plot {

// Natural order: runs of digits compare as numbers (chr2 < chr10, 007 = 7 with fewer leading
// zeros first), a digit before any other character (22 < X), letters without regard to case;
// ties broken by the bytes, so that the order is total. Negative, zero or positive as strcmp.
int natural_compare(std::string_view a, std::string_view b);

// The names as the plot shows them: the prefix and the suffix that all of them share dropped
// (cut only where a label starts or ends, never inside a number or a word, and never leaving a
// label empty), then labels longer than `limit` shortened in the middle ("abcdef..uvwxyz") as
// far as they stay distinct. With fewer than two names nothing is dropped.
struct Labels {
    std::vector<std::string> text;
    std::string prefix, suffix;  // what was dropped
};
Labels short_labels(const std::vector<std::string> &names, std::size_t limit = 14);

// The series' indices in the plot's order: natural order of their labels, the mitochondrion
// (M, MT, chrM, chrMT in any case) last.
std::vector<int32_t> plot_order(const std::vector<std::string> &labels);

// Widths in pixels of series laid side by side over `width` pixels, each proportional to its
// extent (span of positions, or steps) with the same scale for all, but none narrower than
// `min_width` (a series of extent 0 gets min_width; all alike when none has an extent).
std::vector<double> series_widths(const std::vector<double> &extent, double width, double min_width);

// A tick value as its label: in units of 10^3 (k), 10^6 (M) or 10^9 (G) where the values are
// that large and the step keeps at most one decimal (100M, 2.5M, 15k), else as it is.
struct TickFormat {
    double unit = 1;
    const char *suffix = "";
};
TickFormat tick_format(double largest, double step);
std::string tick_label(double v, const TickFormat &f);

// Round tick values (steps of 1, 2, 2.5 or 5 times a power of ten) covering [lo, hi], about
// `want` of them; and the smallest such step of at least `least`.
std::vector<double> ticks(double lo, double hi, int want);
double round_step(double least);

// Where the series labels go under the axis. centre: each label's centre (ascending); width:
// each label's width in pixels; [lo, hi]: where labels may lie; pitch: the room a rotated
// label needs across (its line height). One row if every label fits side by side; else two
// staggered rows (a label in the second row only where its leader from the axis crosses no
// label of the first); else rotated, each label drawn where it keeps `pitch` from the last one
// drawn (row -1: not drawn, only when even rotated labels are too many).
struct LabelPlan {
    enum Mode { one_row, staggered, rotated } mode = one_row;
    std::vector<int> row;  // 0 or 1 (staggered), 0 (one row, rotated), -1 not drawn
};
LabelPlan place_labels(const std::vector<double> &centre, const std::vector<double> &width, double lo, double hi,
                       double pitch, double pad = 4);

} // namespace qapp::plot

#endif
