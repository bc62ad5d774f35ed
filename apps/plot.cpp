// Plain SVG, written directly. Whatever is finer than a pixel is merged: per pixel column the
// steps of one kind become vertical runs over the pixel rows they cover, so that a file stays at
// a few hundred kilobytes at any length and every rejected step is still drawn.
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace qapp {

namespace {

constexpr int kWidth = 1000, kLeft = 70, kRight = 36;
constexpr int kPlotW = kWidth - kLeft - kRight;
const char *kGrey = "#8c8c8c", *kDark = "#3d5a80", *kRed = "#d62728", *kBlue = "#1f77b4", *kOrange = "#ff7f0e";

std::string f1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string label(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

std::string label3(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3g", v);
    return b;
}

// Text from the input, safe inside XML: ASCII only, markup characters escaped.
std::string xml(const std::string &s, std::size_t limit = 40) {
    std::string o;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '&')
            o += "&amp;";
        else if (c == '<')
            o += "&lt;";
        else if (c == '>')
            o += "&gt;";
        else if (c == '"')
            o += "&quot;";
        else if (c < 0x20 || c >= 0x7f)
            o += '?';
        else
            o += char(c);
    }
    if (s.size() > limit)
        o += "...";
    return o;
}

// About `want` round tick values covering [lo, hi].
std::vector<double> ticks(double lo, double hi, int want) {
    std::vector<double> t;
    if (!(hi > lo))
        return {lo};
    const double raw = (hi - lo) / want;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * mag >= raw) {
            step = m * mag;
            break;
        }
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        t.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return t;
}

struct Frame {
    double x0, y0, w, h;  // pixels
    double vlo, vhi;      // value range of the y axis
    double y(double v) const {
        const double c = std::min(std::max(v, vlo), vhi);  // extremes drawn on the frame, not outside
        return y0 + (vhi - c) / (vhi - vlo) * h;
    }
};

void frame(std::string &o, const Frame &f, const std::string &ytitle, bool yticks = true) {
    o += "<rect x=\"" + f1(f.x0) + "\" y=\"" + f1(f.y0) + "\" width=\"" + f1(f.w) + "\" height=\"" + f1(f.h) +
         "\" fill=\"none\" stroke=\"#555\"/>\n";
    if (yticks)
        for (double v : ticks(f.vlo, f.vhi, 5)) {
            const double y = f.y(v);
            o += "<line x1=\"" + f1(f.x0 - 5) + "\" x2=\"" + f1(f.x0) + "\" y1=\"" + f1(y) + "\" y2=\"" + f1(y) +
                 "\" stroke=\"#555\"/><text x=\"" + f1(f.x0 - 8) + "\" y=\"" + f1(y + 4) +
                 "\" text-anchor=\"end\">" + label(v) + "</text>\n";
        }
    o += "<text transform=\"translate(" + f1(f.x0 - 48) + "," + f1(f.y0 + f.h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + ytitle + "</text>\n";
}

void xticks(std::string &o, const Frame &f, double lo, double hi, const std::string &title) {
    for (double v : ticks(lo, hi, 8)) {
        const double x = f.x0 + (hi > lo ? (v - lo) / (hi - lo) : 0) * f.w;
        o += "<line x1=\"" + f1(x) + "\" x2=\"" + f1(x) + "\" y1=\"" + f1(f.y0 + f.h) + "\" y2=\"" + f1(f.y0 + f.h + 5) +
             "\" stroke=\"#555\"/><text x=\"" + f1(x) + "\" y=\"" + f1(f.y0 + f.h + 18) + "\" text-anchor=\"middle\">" +
             label(v) + "</text>\n";
    }
    o += "<text x=\"" + f1(f.x0 + f.w / 2) + "\" y=\"" + f1(f.y0 + f.h + 34) + "\" text-anchor=\"middle\">" + title +
         "</text>\n";
}

// Marks of one kind: per pixel column, the 2-pixel rows that hold a step, merged into vertical
// runs, drawn more opaque where more steps fall (three levels on a log scale), so that density
// still shows where a million steps share a column. Every cell with a step is drawn, at least
// at the faintest level. Small series are drawn as dots instead.
class Marks {
public:
    Marks(const Frame &f, int64_t n) : f_(f), dots_(n <= 3000), rows_(int(f.h / 2) + 1), cols_(int(f.w) + 1) {
        if (!dots_)
            count_.assign(std::size_t(rows_) * std::size_t(cols_), 0);
    }
    void add(double px, double value) {
        const double y = f_.y(value);
        if (dots_) {
            dots_text_ += "<circle cx=\"" + f1(px) + "\" cy=\"" + f1(y) + "\" r=\"2\"/>";
            return;
        }
        const int c = std::min(cols_ - 1, std::max(0, int(px - f_.x0)));
        const int r = std::min(rows_ - 1, std::max(0, int((y - f_.y0) / 2)));
        uint32_t &k = count_[std::size_t(c) * std::size_t(rows_) + std::size_t(r)];
        if (k < UINT32_MAX)
            ++k;
    }
    std::string svg(const char *colour) const {
        if (dots_)
            return "<g fill=\"" + std::string(colour) + "\">" + dots_text_ + "</g>\n";
        uint32_t top = 0;
        for (uint32_t k : count_)
            top = std::max(top, k);
        if (top == 0)
            return "";
        const double scale = std::log(double(top) + 1.0);
        auto level = [&](uint32_t k) {
            if (k == 0)
                return 0;
            return 1 + std::min(2, int(3.0 * std::log(double(k) + 1.0) / (scale + 1e-300) - 1e-9));
        };
        static const char *const kOpacity[] = {"", "0.35", "0.65", "1"};
        std::string out;
        for (int lv = 1; lv <= 3; ++lv) {
            std::string path;
            for (int c = 0; c < cols_; ++c) {
                const uint32_t *b = &count_[std::size_t(c) * std::size_t(rows_)];
                for (int r = 0; r < rows_;) {
                    if (level(b[r]) != lv) {
                        ++r;
                        continue;
                    }
                    int e = r;
                    while (e + 1 < rows_ && level(b[e + 1]) == lv)
                        ++e;
                    // Whole pixels and a relative length: the runs are most of the file.
                    const int y1 = int(f_.y0) + 2 * r, y2 = std::min(int(f_.y0 + f_.h), int(f_.y0) + 2 * e + 2);
                    path += "M" + std::to_string(int(f_.x0) + c) + " " + std::to_string(y1) + "v" +
                            std::to_string(y2 - y1);
                    r = e + 1;
                }
            }
            if (!path.empty())
                out += "<path d=\"" + path + "\" stroke=\"" + colour + "\" stroke-opacity=\"" + kOpacity[lv] +
                       "\" stroke-width=\"1.6\" fill=\"none\"/>\n";
        }
        return out;
    }

private:
    Frame f_;
    bool dots_;
    int rows_, cols_;
    std::vector<uint32_t> count_;
    std::string dots_text_;
};

// A legend in one row, ending at the right edge, on the line of a panel's title.
// style: 0 a box, 1 a line, 2 a dashed line.
void legend(std::string &o, double y, const std::vector<std::pair<std::string, std::string>> &items,
            const std::vector<int> &style) {
    double width = 0;
    for (const auto &it : items)
        width += 34 + 6.6 * double(it.first.size());
    double x = kWidth - kRight - width;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string &colour = items[i].second;
        if (style[i] == 0)
            o += "<rect x=\"" + f1(x + 4) + "\" y=\"" + f1(y - 9) + "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"/>";
        else
            o += "<line x1=\"" + f1(x) + "\" x2=\"" + f1(x + 18) + "\" y1=\"" + f1(y - 4) + "\" y2=\"" + f1(y - 4) +
                 "\" stroke=\"" + colour + "\" stroke-width=\"1.8\"" + (style[i] == 2 ? " stroke-dasharray=\"4 3\"" : "") + "/>";
        o += "<text x=\"" + f1(x + 24) + "\" y=\"" + f1(y) + "\">" + items[i].first + "</text>\n";
        x += 34 + 6.6 * double(items[i].first.size());
    }
}

double normal_pdf(double x, double m, double s) {
    const double u = (x - m) / s;
    return std::exp(-0.5 * u * u) / (s * 2.5066282746310002);
}

// Steps in series order: by series code (first appearance), then position (if any), then input.
std::vector<int64_t> step_order(const PlotInput &in, int32_t nseries) {
    std::vector<int64_t> order(std::size_t(in.n));
    if (in.series) {
        std::vector<int64_t> start(std::size_t(nseries) + 1, 0);
        for (int64_t i = 0; i < in.n; ++i)
            ++start[std::size_t(in.series[i]) + 1];
        for (std::size_t s = 1; s < start.size(); ++s)
            start[s] += start[s - 1];
        std::vector<int64_t> at(start.begin(), start.end() - 1);
        for (int64_t i = 0; i < in.n; ++i)
            order[std::size_t(at[std::size_t(in.series[i])]++)] = i;
        if (in.position)
            for (int32_t s = 0; s < nseries; ++s)
                std::stable_sort(order.begin() + start[std::size_t(s)], order.begin() + start[std::size_t(s) + 1],
                                 [&](int64_t a, int64_t b) { return in.position[a] < in.position[b]; });
    } else {
        std::iota(order.begin(), order.end(), int64_t(0));
        if (in.position)
            std::stable_sort(order.begin(), order.end(),
                             [&](int64_t a, int64_t b) { return in.position[a] < in.position[b]; });
    }
    return order;
}

std::string header(int height, const std::string &title) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
           "<text x=\"" + std::to_string(kLeft) + "\" y=\"20\" font-size=\"14\">" + title + "</text>\n";
}

std::string threshold_text(const PlotInput &in) {
    return std::to_string(in.rejected) + " of " + std::to_string(in.n) + " steps rejected at q = " + label(in.q) +
           (in.rejected ? " (largest lfdr rejected " + label(in.largest_rejected) + ")" : "");
}

std::string single(const PlotInput &in) {
    const int64_t n = in.n;
    const std::vector<int64_t> order = step_order(in, 1);
    const int top1 = 60, h1 = 240, top2 = top1 + h1 + 70, h2 = 150, top3 = top2 + h2 + 80, h3 = 220;
    const int height = top3 + h3 + 50;
    std::string o = header(height, xml(in.title, 60) + ": " + threshold_text(in));
    double lo = in.z[0], hi = in.z[0];
    for (int64_t i = 0; i < n; ++i) {
        lo = std::min(lo, in.z[i]);
        hi = std::max(hi, in.z[i]);
    }
    const double pad = hi > lo ? 0.04 * (hi - lo) : 1.0;
    const Frame fz{double(kLeft), double(top1), double(kPlotW), double(h1), lo - pad, hi + pad};
    auto px = [&](int64_t k) { return kLeft + (n > 1 ? double(k) * kPlotW / double(n - 1) : kPlotW / 2.0); };

    // Panel 1: z along the series, by decision.
    o += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top1 - 8) +
         "\">z-values along the series</text>\n";
    Marks kept(fz, n), rej(fz, n);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t i = order[std::size_t(k)];
        (in.reject[i] ? rej : kept).add(px(k), in.z[i]);
    }
    if (fz.vlo < 0 && fz.vhi > 0)
        o += "<line x1=\"" + f1(fz.x0) + "\" x2=\"" + f1(fz.x0 + fz.w) + "\" y1=\"" + f1(fz.y(0)) + "\" y2=\"" +
             f1(fz.y(0)) + "\" stroke=\"#ddd\"/>\n";
    o += kept.svg(kGrey) + rej.svg(kRed);
    frame(o, fz, "z");
    xticks(o, fz, 1, double(n), in.position ? "step (ordered by position)" : "step");
    legend(o, top1 - 8, {{"not rejected", kGrey}, {"rejected", kRed}}, {0, 0});

    // Panel 2: lfdr, the band between each pixel column's smallest and largest value.
    const Frame fl{double(kLeft), double(top2), double(kPlotW), double(h2), 0.0, 1.0};
    o += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top2 - 8) +
         "\">lfdr (per pixel column: smallest to largest)</text>\n";
    std::vector<double> cmin(kPlotW + 1, 2.0), cmax(kPlotW + 1, -1.0);
    for (int64_t k = 0; k < n; ++k) {
        const int c = std::min(kPlotW, std::max(0, int(std::lround(px(k) - kLeft))));
        const double v = in.lfdr[order[std::size_t(k)]];
        cmin[std::size_t(c)] = std::min(cmin[std::size_t(c)], v);
        cmax[std::size_t(c)] = std::max(cmax[std::size_t(c)], v);
    }
    std::string up, down;
    for (int c = 0; c <= kPlotW; ++c) {
        if (cmax[std::size_t(c)] < 0)
            continue;
        // At least one pixel tall, so that a flat stretch still shows.
        const double y1 = fl.y(cmax[std::size_t(c)]), y2 = std::max(fl.y(cmin[std::size_t(c)]), y1 + 1);
        up += (up.empty() ? "M" : "L") + f1(kLeft + c) + " " + f1(y1);
        down = "L" + f1(kLeft + c) + " " + f1(y2) + down;
    }
    if (!up.empty())
        o += "<path d=\"" + up + down + "Z\" fill=\"#9ecae1\" stroke=\"" + kBlue + "\" stroke-width=\"0.8\"/>\n";
    if (in.rejected) {
        // A tiny threshold is lifted to 2 pixels above the axis so that it stays visible.
        const double y = std::min(fl.y(in.largest_rejected), fl.y0 + fl.h - 2);
        o += "<line x1=\"" + f1(fl.x0) + "\" x2=\"" + f1(fl.x0 + fl.w) + "\" y1=\"" + f1(y) + "\" y2=\"" + f1(y) +
             "\" stroke=\"" + kRed + "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>\n";
    }
    frame(o, fl, "lfdr");
    xticks(o, fl, 1, double(n), in.position ? "step (ordered by position)" : "step");
    legend(o, top2 - 8, {{"lfdr", kBlue}, {"largest lfdr rejected", kRed}}, {1, 2});

    // Panel 3: histogram of z with the fitted densities, each weighted by its stationary share.
    const quorvel_params &p = in.params;
    const double t01 = p.trans[0][1], t10 = p.trans[1][0];
    const double pi1 = t01 + t10 > 0 ? t01 / (t01 + t10) : p.init[1], pi0 = 1 - pi1;
    const int bins = 60;
    const double width = (fz.vhi - fz.vlo) / bins;
    std::vector<double> count(bins, 0);
    for (int64_t i = 0; i < n; ++i)
        count[std::size_t(std::min(bins - 1, std::max(0, int((in.z[i] - fz.vlo) / width))))] += 1;
    const int curve_n = 300;
    std::vector<double> xs(curve_n), d0(curve_n), d1(curve_n);
    double top = 0;
    for (double c : count)
        top = std::max(top, c / (double(n) * width));
    for (int k = 0; k < curve_n; ++k) {
        const double x = fz.vlo + (fz.vhi - fz.vlo) * k / (curve_n - 1);
        xs[std::size_t(k)] = x;
        d0[std::size_t(k)] = pi0 * normal_pdf(x, p.null_mean, p.null_sd > 0 ? p.null_sd : 1);
        double s = 0;
        for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
            if (p.sd[l] > 0)
                s += p.weight[l] * normal_pdf(x, p.mean[l], p.sd[l]);
        d1[std::size_t(k)] = pi1 * s;
        top = std::max(top, d0[std::size_t(k)] + d1[std::size_t(k)]);
    }
    const Frame fh{double(kLeft), double(top3), double(kPlotW), double(h3), 0.0, top > 0 ? top * 1.05 : 1.0};
    o += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top3 - 8) +
         "\">histogram of z, fitted densities weighted by stationary shares</text>\n";
    auto hx = [&](double v) { return fh.x0 + (v - fz.vlo) / (fz.vhi - fz.vlo) * fh.w; };
    std::string bars;
    for (int b = 0; b < bins; ++b) {
        if (count[std::size_t(b)] == 0)
            continue;
        const double y = fh.y(count[std::size_t(b)] / (double(n) * width));
        bars += "M" + f1(hx(fz.vlo + b * width)) + " " + f1(fh.y0 + fh.h) + "V" + f1(y) + "H" +
                f1(hx(fz.vlo + (b + 1) * width)) + "V" + f1(fh.y0 + fh.h) + "Z";
    }
    o += "<path d=\"" + bars + "\" fill=\"#d9d9d9\" stroke=\"#aaa\" stroke-width=\"0.5\"/>\n";
    auto curve = [&](const std::vector<double> &v, const std::vector<double> *plus, const char *colour, bool dash) {
        std::string d;
        for (int k = 0; k < curve_n; ++k)
            d += (k ? "L" : "M") + f1(hx(xs[std::size_t(k)])) + " " +
                 f1(fh.y(v[std::size_t(k)] + (plus ? (*plus)[std::size_t(k)] : 0.0)));
        o += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.8\"" +
             (dash ? " stroke-dasharray=\"5 3\"" : "") + "/>\n";
    };
    curve(d0, nullptr, kBlue, false);
    curve(d1, nullptr, kOrange, false);
    curve(d0, &d1, "#333", true);
    frame(o, fh, "density");
    xticks(o, fh, fz.vlo, fz.vhi, "z");
    legend(o, top3 - 8,
           {{"null x " + label3(pi0), kBlue}, {"signal x " + label3(pi1), kOrange}, {"sum", "#333"}}, {1, 1, 2});
    o += "</svg>\n";
    return o;
}

std::string manhattan(const PlotInput &in) {
    const int64_t n = in.n;
    const int32_t nseries = int32_t(in.names.size());
    const std::vector<int64_t> order = step_order(in, nseries);
    // -log10(lfdr), capped at 16: below 1e-16 an lfdr carries no more information in doubles.
    double ymax = 1;
    for (int64_t i = 0; i < n; ++i)
        ymax = std::max(ymax, -std::log10(std::max(in.lfdr[i], 1e-300)));
    ymax = std::min(std::ceil(ymax * 1.05), 16.0);
    const int top = 60, h = 360, height = top + h + 90;
    std::string o = header(height, xml(in.title, 60) + ": " + std::to_string(nseries) + " series, " +
                                       threshold_text(in));
    const Frame f{double(kLeft), double(top), double(kPlotW), double(h), 0.0, ymax};
    auto px = [&](int64_t k) { return kLeft + (n > 1 ? double(k) * kPlotW / double(n - 1) : kPlotW / 2.0); };
    Marks shade[2] = {Marks(f, n), Marks(f, n)};
    Marks rej(f, n);
    std::vector<int64_t> first(std::size_t(nseries), -1), last(std::size_t(nseries), -1);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t i = order[std::size_t(k)];
        const int32_t s = in.series[i];
        if (first[std::size_t(s)] < 0)
            first[std::size_t(s)] = k;
        last[std::size_t(s)] = k;
        const double y = -std::log10(std::max(in.lfdr[i], 1e-300));
        if (in.reject[i])
            rej.add(px(k), y);
        else
            shade[s % 2].add(px(k), y);
    }
    o += shade[0].svg(kDark) + shade[1].svg("#98c1d9") + rej.svg(kRed);
    if (in.rejected) {
        const double y = std::min(f.y(-std::log10(std::max(in.largest_rejected, 1e-300))), f.y0 + f.h - 2);
        o += "<line x1=\"" + f1(f.x0) + "\" x2=\"" + f1(f.x0 + f.w) + "\" y1=\"" + f1(y) + "\" y2=\"" + f1(y) +
             "\" stroke=\"" + kRed + "\" stroke-width=\"1.2\" stroke-dasharray=\"5 3\"/>\n";
    }
    frame(o, f, "-log10(lfdr)");
    // Series labels under their stretch, as many as fit without overlapping.
    double free_from = 0;
    for (int32_t s = 0; s < nseries; ++s) {
        if (first[std::size_t(s)] < 0)
            continue;
        const double a = px(first[std::size_t(s)]), b = px(last[std::size_t(s)]);
        o += "<line x1=\"" + f1(a) + "\" x2=\"" + f1(a) + "\" y1=\"" + f1(f.y0 + f.h) + "\" y2=\"" + f1(f.y0 + f.h + 4) +
             "\" stroke=\"#555\"/>\n";
        const std::string name = xml(in.names[std::size_t(s)], 12);
        const double mid = (a + b) / 2, half = 3.5 * double(name.size());
        if (mid - half >= free_from) {
            o += "<text x=\"" + f1(mid) + "\" y=\"" + f1(f.y0 + f.h + 18) + "\" text-anchor=\"middle\" font-size=\"11\">" +
                 name + "</text>\n";
            free_from = mid + half + 4;
        }
    }
    o += "<text x=\"" + f1(f.x0 + f.w / 2) + "\" y=\"" + f1(f.y0 + f.h + 40) +
         "\" text-anchor=\"middle\">series (in order of first appearance), steps in series order</text>\n";
    legend(o, top - 8,
           {{"not rejected", kDark}, {"(next series)", "#98c1d9"}, {"rejected", kRed}, {"largest lfdr rejected", kRed}},
           {0, 0, 0, 2});
    o += "</svg>\n";
    return o;
}

} // namespace

std::string make_svg(const PlotInput &in) {
    if (in.n <= 0)
        return "";
    if (in.series && in.names.size() > 1)
        return manhattan(in);
    return single(in);
}

} // namespace qapp
