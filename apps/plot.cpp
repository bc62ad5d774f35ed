// Plain SVG, written directly. Points are merged per pixel, so that a series of millions of
// steps still makes a file of a few hundred kilobytes.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <tuple>

namespace qapp {

namespace {

constexpr int kWidth = 1000, kLeft = 60, kRight = 20, kTop = 30;
constexpr int kPanel1 = 260, kGap = 50, kPanel2 = 160, kBottom = 40;

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

} // namespace

void write_svg(std::ostream &out, const std::vector<double> &z, const std::vector<double> &lfdr,
               const std::vector<int> &reject, double q, double threshold) {
    const std::size_t n = z.size();
    const int plot_w = kWidth - kLeft - kRight;
    const int height = kTop + kPanel1 + kGap + kPanel2 + kBottom;
    const int top2 = kTop + kPanel1 + kGap;
    double lo = *std::min_element(z.begin(), z.end()), hi = *std::max_element(z.begin(), z.end());
    if (hi - lo < 1e-12) {
        lo -= 1;
        hi += 1;
    }
    auto px = [&](std::size_t t) { return kLeft + (n > 1 ? double(t) * plot_w / double(n - 1) : 0.0); };
    auto pz = [&](double v) { return kTop + (hi - v) / (hi - lo) * kPanel1; };
    auto pl = [&](double v) { return top2 + (1.0 - std::min(std::max(v, 0.0), 1.0)) * kPanel2; };

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::size_t rejected = 0;
    for (int r : reject)
        rejected += std::size_t(r);
    out << "<text x=\"" << kLeft << "\" y=\"18\" font-size=\"14\">z-values along the series: " << rejected
        << " of " << n << " steps rejected at q = " << num(q) << "</text>\n";
    // Axes and frames.
    for (int top : {kTop, top2}) {
        const int h = top == kTop ? kPanel1 : kPanel2;
        out << "<rect x=\"" << kLeft << "\" y=\"" << top << "\" width=\"" << plot_w << "\" height=\"" << h
            << "\" fill=\"none\" stroke=\"#888\"/>\n";
    }
    out << "<text x=\"5\" y=\"" << pz(hi) + 4 << "\">" << num(hi) << "</text>\n"
        << "<text x=\"5\" y=\"" << pz(lo) << "\">" << num(lo) << "</text>\n";
    if (lo < 0 && hi > 0)
        out << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plot_w << "\" y1=\"" << pz(0) << "\" y2=\"" << pz(0)
            << "\" stroke=\"#ccc\"/>\n<text x=\"5\" y=\"" << pz(0) + 4 << "\">0</text>\n";
    // Points, one per pixel and decision.
    std::set<std::tuple<int, int, int>> seen;
    std::string kept, rej;
    for (std::size_t t = 0; t < n; ++t) {
        const int x = int(std::lround(px(t))), y = int(std::lround(pz(z[t])));
        if (!seen.insert({x, y, reject[t]}).second)
            continue;
        (reject[t] ? rej : kept) += "<circle cx=\"" + std::to_string(x) + "\" cy=\"" + std::to_string(y) + "\" r=\"1.6\"/>";
    }
    out << "<g fill=\"#9a9a9a\">" << kept << "</g>\n<g fill=\"#d62728\">" << rej << "</g>\n";
    // lfdr curve: per pixel column, the column's minimum and maximum, so that spikes survive.
    out << "<text x=\"" << kLeft << "\" y=\"" << top2 - 8 << "\">local false discovery rate (dashed: threshold "
        << num(threshold) << ")</text>\n"
        << "<text x=\"5\" y=\"" << top2 + 4 << "\">1</text><text x=\"5\" y=\"" << top2 + kPanel2 << "\">0</text>\n";
    std::string path;
    int col = -1;
    double cmin = 0, cmax = 0;
    auto flush = [&]() {
        if (col < 0)
            return;
        path += (path.empty() ? "M" : "L") + std::to_string(col) + "," + num(pl(cmax)) + "L" + std::to_string(col) +
                "," + num(pl(cmin));
    };
    for (std::size_t t = 0; t < n; ++t) {
        const int x = int(std::lround(px(t)));
        if (x != col) {
            flush();
            col = x;
            cmin = cmax = lfdr[t];
        } else {
            cmin = std::min(cmin, lfdr[t]);
            cmax = std::max(cmax, lfdr[t]);
        }
    }
    flush();
    out << "<path d=\"" << path << "\" fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1\"/>\n";
    if (threshold > 0)
        out << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + plot_w << "\" y1=\"" << pl(threshold) << "\" y2=\""
            << pl(threshold) << "\" stroke=\"#d62728\" stroke-dasharray=\"4 3\"/>\n";
    out << "<text x=\"" << kLeft << "\" y=\"" << height - 12 << "\">step 1</text><text x=\"" << kLeft + plot_w - 60
        << "\" y=\"" << height - 12 << "\">step " << n << "</text>\n</svg>\n";
}

} // namespace qapp
