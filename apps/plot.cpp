// Plain SVG, written directly. Whatever is finer than a pixel is merged: a layer of many marks
// is counted in cells of a few pixels, drawn as vertical runs or as a stipple of dots, so that a
// file stays at a few hundred kilobytes at any length and every step is still drawn.
#include "plot.h"

#include "plot_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace qapp {

namespace {

using plot::tick_format;
using plot::tick_label;
using plot::ticks;

constexpr int kWidth = 1000, kLeft = 70, kRight = 36;
constexpr int kPlotW = kWidth - kLeft - kRight;
// A study's panel leaves room on the right for the threshold's value.
constexpr int kStudyW = kPlotW - 44;
const char *kGrey = "#8c8c8c", *kRed = "#d62728", *kBlue = "#1f77b4", *kOrange = "#ff7f0e";
// The two shades of the steps not rejected in a study, series after series.
const char *const kShade[2] = {"#6b6b6b", "#a3a3a3"};
// -log10(lfdr) is drawn up to 16 at most: below 1e-16 an lfdr no longer changes any decision,
// and steps beyond are marked at the top as capped.
constexpr double kCap = 16;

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

// The width of a text in pixels at a font size, for layout: sans-serif averages about 0.6 em
// a character; a little more, so that estimated room is real room.
double text_width(std::size_t chars, double size) { return double(chars) * size * 0.62; }

struct Frame {
    double x0, y0, w, h;  // pixels
    double vlo, vhi;      // value range of the y axis
    double y(double v) const {
        const double c = std::min(std::max(v, vlo), vhi);  // extremes drawn on the frame, not outside
        return y0 + (vhi - c) / (vhi - vlo) * h;
    }
};

void box(std::string &o, const Frame &f) {
    o += "<rect x=\"" + f1(f.x0) + "\" y=\"" + f1(f.y0) + "\" width=\"" + f1(f.w) + "\" height=\"" + f1(f.h) +
         "\" fill=\"none\" stroke=\"#555\"/>\n";
}

void ytick(std::string &o, const Frame &f, double y, const std::string &text) {
    o += "<line x1=\"" + f1(f.x0 - 5) + "\" x2=\"" + f1(f.x0) + "\" y1=\"" + f1(y) + "\" y2=\"" + f1(y) +
         "\" stroke=\"#555\"/><text x=\"" + f1(f.x0 - 8) + "\" y=\"" + f1(y + 4) + "\" text-anchor=\"end\">" + text +
         "</text>\n";
}

void ytitle(std::string &o, const Frame &f, const std::string &title) {
    o += "<text transform=\"translate(" + f1(f.x0 - 48) + "," + f1(f.y0 + f.h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + title + "</text>\n";
}

void frame(std::string &o, const Frame &f, const std::string &title) {
    box(o, f);
    for (double v : ticks(f.vlo, f.vhi, 5))
        ytick(o, f, f.y(v), label(v));
    ytitle(o, f, title);
}

// x ticks of a single series' panel over [lo, hi]: steps as they are, positions in k/M/G;
// `cls` tells the panels along the series ("xtick") from the histogram's ("ztick").
void xticks(std::string &o, const Frame &f, double lo, double hi, const std::string &title, bool units,
            const char *cls = "xtick") {
    const std::vector<double> t = ticks(lo, hi, 8);
    const plot::TickFormat fmt =
        units && t.size() > 1 ? tick_format(std::max(std::fabs(lo), std::fabs(hi)), t[1] - t[0]) : plot::TickFormat{};
    for (double v : t) {
        const double x = f.x0 + (hi > lo ? (v - lo) / (hi - lo) : 0.5) * f.w;
        o += "<line x1=\"" + f1(x) + "\" x2=\"" + f1(x) + "\" y1=\"" + f1(f.y0 + f.h) + "\" y2=\"" + f1(f.y0 + f.h + 5) +
             "\" stroke=\"#555\"/><text class=\"" + cls + "\" x=\"" + f1(x) + "\" y=\"" + f1(f.y0 + f.h + 18) +
             "\" text-anchor=\"middle\">" + (units ? tick_label(v, fmt) : label(v)) + "</text>\n";
    }
    o += "<text class=\"xtitle\" x=\"" + f1(f.x0 + f.w / 2) + "\" y=\"" + f1(f.y0 + f.h + 34) +
         "\" text-anchor=\"middle\">" + title + "</text>\n";
}

// Marks of one kind. Up to `dots` steps: a dot where each lies (the same dot drawn once). More:
// counted in cells, drawn more opaque where more steps fall (three levels on a log scale of the
// layer's fullest cell), so that density still shows where a million steps share a column;
// every cell with a step is drawn, at least at the faintest level. The cells are either
// 1 x 2 pixels, merged per column into vertical runs (a band), or `pitch` pixels square, each a
// round dot narrower than its cell (a stipple: where many cells are full, the white between
// the dots still shows how full).
class Marks {
public:
    explicit Marks(const Frame &f, int64_t dots = 3000, int pitch = 0)
        : f_(f), dots_limit_(dots), cw_(pitch > 0 ? pitch : 1), ch_(pitch > 0 ? pitch : 2), rows_(int(f.h / ch_) + 1),
          cols_(int(f.w / cw_) + 1) {}
    void add(double px, double y) {
        if (count_.empty()) {
            if (int64_t(dots_.size()) < dots_limit_) {
                dots_.emplace_back(px, y);
                return;
            }
            count_.assign(std::size_t(rows_) * std::size_t(cols_), 0);
            for (const auto &d : dots_)
                cell(d.first, d.second);
            std::vector<std::pair<double, double>>().swap(dots_);
        }
        cell(px, y);
    }
    bool dense() const { return !count_.empty(); }
    std::string svg(const char *colour, double radius = 2) const {
        if (count_.empty()) {
            if (dots_.empty())
                return "";
            // In the order they came, so that later steps are drawn over earlier ones; a dot
            // that another already covers exactly is left out. Each is a round cap on a
            // subpath of length 0: a few bytes where a circle element takes forty.
            std::set<std::pair<long, long>> seen;
            std::string d;
            char b[48];
            for (const auto &p : dots_) {
                const long x = std::lround(p.first * 10), y = std::lround(p.second * 10);
                if (!seen.insert({x, y}).second)
                    continue;
                std::snprintf(b, sizeof b, "M%s %sh0", f1(p.first).c_str(), f1(p.second).c_str());
                d += b;
            }
            return "<path d=\"" + d + "\" stroke=\"" + colour + "\" stroke-width=\"" + f1(2 * radius) +
                   "\" stroke-linecap=\"round\" fill=\"none\"/>\n";
        }
        uint32_t top = 0;
        for (uint32_t k : count_)
            top = std::max(top, k);
        const double scale = std::log(double(top) + 1.0);
        auto level = [&](uint32_t k) {
            if (k == 0)
                return 0;
            return 1 + std::min(2, int(3.0 * std::log(double(k) + 1.0) / (scale + 1e-300) - 1e-9));
        };
        static const char *const kOpacity[] = {"", "0.55", "0.8", "1"};
        static const char *const kStipple[] = {"", "0.3", "0.6", "1"};
        const bool stipple = cw_ > 1;
        std::string out;
        for (int lv = 1; lv <= 3; ++lv) {
            std::string path;
            for (int c = 0; c < cols_; ++c) {
                const uint32_t *b = &count_[std::size_t(c) * std::size_t(rows_)];
                const int x = int(f_.x0) + c * cw_;
                for (int r = 0; r < rows_;) {
                    if (level(b[r]) != lv) {
                        ++r;
                        continue;
                    }
                    if (stipple) {
                        path += "M" + std::to_string(x + cw_ / 2) + " " + std::to_string(int(f_.y0) + r * ch_ + ch_ / 2) + "h0";
                        ++r;
                        continue;
                    }
                    int e = r;
                    while (e + 1 < rows_ && level(b[e + 1]) == lv)
                        ++e;
                    // Whole pixels and a relative length: the runs are most of the file.
                    const int y1 = int(f_.y0) + 2 * r, y2 = std::min(int(f_.y0 + f_.h), int(f_.y0) + 2 * e + 2);
                    path += "M" + std::to_string(x) + " " + std::to_string(y1) + "v" + std::to_string(std::max(1, y2 - y1));
                    r = e + 1;
                }
            }
            if (path.empty())
                continue;
            if (stipple)
                out += "<path d=\"" + path + "\" stroke=\"" + colour + "\" stroke-opacity=\"" + kStipple[lv] +
                       "\" stroke-width=\"" + f1(cw_ * 0.75) + "\" stroke-linecap=\"round\" fill=\"none\"/>\n";
            else
                out += "<path d=\"" + path + "\" stroke=\"" + colour + "\" stroke-opacity=\"" + kOpacity[lv] +
                       "\" stroke-width=\"1.6\" fill=\"none\"/>\n";
        }
        return out;
    }

private:
    void cell(double px, double y) {
        const int c = std::min(cols_ - 1, std::max(0, int((px - f_.x0) / cw_)));
        const int r = std::min(rows_ - 1, std::max(0, int((y - f_.y0) / ch_)));
        uint32_t &k = count_[std::size_t(c) * std::size_t(rows_) + std::size_t(r)];
        if (k < UINT32_MAX)
            ++k;
    }
    Frame f_;
    int64_t dots_limit_;
    int cw_, ch_, rows_, cols_;
    std::vector<uint32_t> count_;                  // columns x rows, once there are many
    std::vector<std::pair<double, double>> dots_;  // while there are few
};

// A legend in one row, ending at the right edge, on the line of a panel's title.
enum class Key { box, line, dashed, shades, capped };
struct LegendItem {
    std::string text;
    const char *colour;
    Key key;
};

void legend(std::string &o, double y, const std::vector<LegendItem> &items) {
    double width = 0;
    for (const auto &it : items)
        width += 34 + 6.6 * double(it.text.size());
    double x = kWidth - kRight - width;
    o += "<g class=\"legend\">";
    for (const auto &it : items) {
        const std::string colour = it.colour;
        switch (it.key) {
        case Key::box:
            o += "<rect x=\"" + f1(x + 4) + "\" y=\"" + f1(y - 9) + "\" width=\"10\" height=\"10\" fill=\"" + colour + "\"/>";
            break;
        case Key::shades:
            o += "<rect x=\"" + f1(x + 4) + "\" y=\"" + f1(y - 9) + "\" width=\"5\" height=\"10\" fill=\"" + kShade[0] +
                 "\"/><rect x=\"" + f1(x + 9) + "\" y=\"" + f1(y - 9) + "\" width=\"5\" height=\"10\" fill=\"" +
                 kShade[1] + "\"/>";
            break;
        case Key::capped:
            o += "<path d=\"M" + f1(x + 4) + " " + f1(y) + "l5 -9l5 9z\" fill=\"" + colour + "\"/>";
            break;
        case Key::line:
        case Key::dashed:
            o += "<line x1=\"" + f1(x) + "\" x2=\"" + f1(x + 18) + "\" y1=\"" + f1(y - 4) + "\" y2=\"" + f1(y - 4) +
                 "\" stroke=\"" + colour + "\" stroke-width=\"1.8\"" +
                 (it.key == Key::dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>";
            break;
        }
        o += "<text x=\"" + f1(x + 24) + "\" y=\"" + f1(y) + "\">" + it.text + "</text>\n";
        x += 34 + 6.6 * double(it.text.size());
    }
    o += "</g>\n";
}

double normal_pdf(double x, double m, double s) {
    const double u = (x - m) / s;
    return std::exp(-0.5 * u * u) / (s * 2.5066282746310002);
}

// The fitted null's density of one z-value: the normal, or the estimated t (df > 0) at its
// centre and scale, the law of a series' first step (and, with its lag-1 dependence, of every
// step when the series is stationary).
double null_pdf(double x, const quorvel_params &p) {
    const double s = p.null_sd > 0 ? p.null_sd : 1;
    if (!(p.null_df > 0))
        return normal_pdf(x, p.null_mean, s);
    const double nu = p.null_df, u = (x - p.null_mean) / s;
    const double c = std::exp(std::lgamma(0.5 * (nu + 1)) - std::lgamma(0.5 * nu)) / (s * std::sqrt(nu * 3.141592653589793));
    return c * std::pow(1 + u * u / nu, -0.5 * (nu + 1));
}

std::string header(int height, const std::string &title) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
           std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
           "<text class=\"title\" x=\"" + std::to_string(kLeft) + "\" y=\"20\" font-size=\"14\">" + title + "</text>\n";
}

std::string threshold_text(const PlotInput &in) {
    return std::to_string(in.rejected) + " of " + std::to_string(in.n) + " steps rejected at q = " + label(in.q) +
           (in.rejected ? " (largest lfdr rejected " + label(in.largest_rejected) + ")" : "");
}

// The decision threshold across a frame at pixel row y, labelled with its value at the right
// end, above the line (below it when the line runs along the top), on a white ground.
void threshold_line(std::string &o, const Frame &f, double y, const PlotInput &in) {
    o += "<line class=\"threshold\" x1=\"" + f1(f.x0) + "\" x2=\"" + f1(f.x0 + f.w) + "\" y1=\"" + f1(y) + "\" y2=\"" +
         f1(y) + "\" stroke=\"" + kRed + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>\n";
    const std::string text = "rejected: lfdr &#8804; " + label(in.largest_rejected) + " (q = " + label(in.q) + ")";
    const double w = text_width(text.size() - 6, 11) + 8;  // the entity is one character
    const double base = y - f.y0 < 18 ? y + 15 : y - 5;
    o += "<rect x=\"" + f1(f.x0 + f.w - w - 4) + "\" y=\"" + f1(base - 11) + "\" width=\"" + f1(w) +
         "\" height=\"14\" fill=\"white\" fill-opacity=\"0.85\"/><text class=\"threshold\" x=\"" + f1(f.x0 + f.w - 8) +
         "\" y=\"" + f1(base) + "\" text-anchor=\"end\" font-size=\"11\" fill=\"" + kRed + "\">" + text + "</text>\n";
}

// Steps in series order: by position (if any), then input order (one series).
std::vector<int64_t> step_order(const PlotInput &in) {
    std::vector<int64_t> order(std::size_t(in.n));
    std::iota(order.begin(), order.end(), int64_t(0));
    if (in.position_whole)
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return in.position_whole[a] < in.position_whole[b]; });
    else if (in.position)
        std::stable_sort(order.begin(), order.end(),
                         [&](int64_t a, int64_t b) { return in.position[a] < in.position[b]; });
    return order;
}

std::string single(const PlotInput &in) {
    const int64_t n = in.n;
    const std::vector<int64_t> order = step_order(in);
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
    // x: the k-th step in series order, at its position (--position) or its number.
    const double xlo = in.position ? in.position[order.front()] : 1.0;
    const double xhi = in.position ? in.position[order.back()] : double(n);
    auto px = [&](int64_t k) {
        if (!in.position)
            return kLeft + (n > 1 ? double(k) * kPlotW / double(n - 1) : kPlotW / 2.0);
        const double v = in.position[order[std::size_t(k)]];
        return kLeft + (xhi > xlo ? (v - xlo) / (xhi - xlo) * kPlotW : kPlotW / 2.0);
    };
    const std::string xname = in.position ? "position" : "step";

    // Panel 1: z along the series, by decision.
    o += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top1 - 8) +
         "\">z-values along the series</text>\n";
    Marks kept(fz), rej(fz, 8000);
    for (int64_t k = 0; k < n; ++k) {
        const int64_t i = order[std::size_t(k)];
        (in.reject[i] ? rej : kept).add(px(k), fz.y(in.z[i]));
    }
    if (fz.vlo < 0 && fz.vhi > 0)
        o += "<line x1=\"" + f1(fz.x0) + "\" x2=\"" + f1(fz.x0 + fz.w) + "\" y1=\"" + f1(fz.y(0)) + "\" y2=\"" +
             f1(fz.y(0)) + "\" stroke=\"#ddd\"/>\n";
    o += kept.svg(kGrey) + rej.svg(kRed);
    frame(o, fz, "z");
    xticks(o, fz, xlo, xhi, xname, in.position != nullptr);
    legend(o, top1 - 8, {{"not rejected", kGrey, Key::box}, {"rejected", kRed, Key::box}});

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
    if (in.rejected)  // a tiny threshold is lifted to 2 pixels above the axis so that it stays visible
        threshold_line(o, fl, std::min(fl.y(in.largest_rejected), fl.y0 + fl.h - 2), in);
    frame(o, fl, "lfdr");
    xticks(o, fl, xlo, xhi, xname, in.position != nullptr);
    legend(o, top2 - 8, {{"lfdr", kBlue, Key::line}, {"largest lfdr rejected", kRed, Key::dashed}});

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
        d0[std::size_t(k)] = pi0 * null_pdf(x, p);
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
    xticks(o, fh, fz.vlo, fz.vhi, "z", false, "ztick");
    legend(o, top3 - 8,
           {{"null x " + label3(pi0), kBlue, Key::line},
            {"signal x " + label3(pi1), kOrange, Key::line},
            {"sum", "#333", Key::dashed}});
    o += "</svg>\n";
    return o;
}

// One series' stretch of a study's x axis.
struct Stretch {
    double x = 0, w = 0;     // pixels
    double lo = 0, hi = 0;   // its coordinates: positions, or step numbers from 1
    int64_t steps = 0;
    double at(double c) const { return x + (hi > lo ? (c - lo) / (hi - lo) * w : w / 2); }
};

// Every series side by side in natural order of their names, each as wide as its span of
// positions (or its steps); -log10(lfdr) with the threshold drawn and valued; a strip below with
// the share of each pixel column's steps that are rejected.
std::string manhattan(const PlotInput &in) {
    const int64_t n = in.n;
    const int32_t nseries = int32_t(in.names.size());
    const std::size_t S = std::size_t(nseries);
    plot::Labels names = plot::short_labels(in.names);
    const std::vector<int32_t> order = plot::plot_order(names.text);
    std::vector<int32_t> place(S);  // series code -> its place in the plot
    for (std::size_t k = 0; k < S; ++k)
        place[std::size_t(order[k])] = int32_t(k);

    // Each series' coordinates and steps, then its stretch of the axis.
    std::vector<Stretch> st(S);
    std::vector<char> seen(S, 0);
    for (int64_t i = 0; i < n; ++i) {
        Stretch &s = st[std::size_t(in.series[i])];
        ++s.steps;
        if (in.position) {
            const double v = in.position[i];
            if (!seen[std::size_t(in.series[i])] || v < s.lo)
                s.lo = v;
            if (!seen[std::size_t(in.series[i])] || v > s.hi)
                s.hi = v;
            seen[std::size_t(in.series[i])] = 1;
        }
    }
    if (!in.position)
        for (auto &s : st) {
            s.lo = 1;
            s.hi = double(s.steps);
        }
    const double gap = S > 1 ? std::min(4.0, 0.25 * kStudyW / double(S)) : 0.0;
    const double avail = kStudyW - gap * double(S - 1);
    std::vector<double> extent(S);
    for (std::size_t k = 0; k < S; ++k)
        extent[k] = st[std::size_t(order[k])].hi - st[std::size_t(order[k])].lo;
    const std::vector<double> widths = plot::series_widths(extent, avail, std::min(3.0, avail / double(S)));
    double x = kLeft;
    for (std::size_t k = 0; k < S; ++k) {
        Stretch &s = st[std::size_t(order[k])];
        s.x = x;
        s.w = widths[k];
        x += widths[k] + gap;
    }

    // y: -log10(lfdr), linear up to kCap. The steps not rejected lie below the threshold, mostly
    // near 0 (lfdr near 1); where the threshold is lower than kBand of the height, the stretch
    // below it is widened to kBand, so that they show as a band and the threshold above it.
    double vmax = 1;
    for (int64_t i = 0; i < n; ++i)
        vmax = std::max(vmax, -std::log10(std::max(in.lfdr[i], 1e-300)));
    const double ytop = std::min(std::ceil(vmax * 1.05), kCap);
    const double t = in.rejected ? std::min(-std::log10(std::max(in.largest_rejected, 1e-300)), ytop) : 0;
    constexpr double kBand = 0.18;
    const bool stretched = in.rejected && t > 0 && t < kBand * ytop;
    const int top = 60, h = 340, track_gap = 8, track_h = 36;
    const Frame f{double(kLeft), double(top), double(kStudyW), double(h), 0.0, 1.0};
    auto yof = [&](double v) {
        v = std::min(v, ytop);
        if (!stretched)
            return f.y(v / ytop);
        return f.y(v <= t ? kBand * v / t : kBand + (1 - kBand) * (v - t) / (ytop - t));
    };

    Marks shade[2] = {Marks(f), Marks(f)};
    // The rejected are what a reader looks for: single dots for longer, then a stipple.
    Marks rej(f, 8000, 3);
    std::vector<int64_t> col_steps(kStudyW + 1, 0), col_rej(kStudyW + 1, 0);
    // The capped steps: one mark per 4 pixels across and per kind (0, 1 shades, 2 rejected).
    std::vector<char> capped(std::size_t(kStudyW / 4 + 1) * 3, 0);
    std::vector<int64_t> rank(in.position ? 0 : S, 0);
    for (int64_t i = 0; i < n; ++i) {
        const std::size_t s = std::size_t(in.series[i]);
        const double c = in.position ? in.position[i] : double(++rank[s]);
        const double px = st[s].at(c);
        const double v = -std::log10(std::max(in.lfdr[i], 1e-300));
        const int kind = in.reject[i] ? 2 : place[s] % 2;
        const int col = std::min(kStudyW, std::max(0, int(px - kLeft)));
        ++col_steps[std::size_t(col)];
        col_rej[std::size_t(col)] += in.reject[i] ? 1 : 0;
        if (v > ytop) {
            capped[std::size_t(col / 4) * 3 + std::size_t(kind)] = 1;
            continue;
        }
        (kind == 2 ? rej : shade[kind]).add(px, yof(v));
    }
    bool any_capped = false;
    for (char c : capped)
        any_capped = any_capped || c;

    // Series labels: one row, two staggered rows, or rotated, as they fit.
    std::vector<double> centre(S), lwidth(S);
    std::size_t longest = 0;
    for (std::size_t k = 0; k < S; ++k) {
        const Stretch &s = st[std::size_t(order[k])];
        centre[k] = s.x + s.w / 2;
        lwidth[k] = text_width(names.text[std::size_t(order[k])].size(), 11);
        longest = std::max(longest, names.text[std::size_t(order[k])].size());
    }
    const plot::LabelPlan plan = plot::place_labels(centre, lwidth, kLeft - 30, kWidth - 4, 12);
    if (plan.mode == plot::LabelPlan::rotated) {  // rotated labels have room to be longer
        names = plot::short_labels(in.names, 22);
        for (const auto &t : names.text)
            longest = std::max(longest, t.size());
    }

    // Position (or step) ticks within each series, at one round step for all, where they fit.
    double scale = 0;  // pixels per unit of the series drawn to scale
    for (const auto &s : st)
        if (s.hi > s.lo && (scale == 0 || s.w / (s.hi - s.lo) < scale))
            scale = s.w / (s.hi - s.lo);
    const double tstep = scale > 0 ? plot::round_step(28 / scale) : 0;
    double largest = 0;
    for (const auto &s : st)
        largest = std::max({largest, std::fabs(s.lo), std::fabs(s.hi)});
    const plot::TickFormat fmt = in.position ? tick_format(largest, tstep) : plot::TickFormat{};
    std::string tick_marks, tick_text;
    const double base = f.y0 + f.h + (in.rejected ? track_gap + track_h : 0);
    if (tstep > 0)
        for (std::size_t k = 0; k < S; ++k) {
            const Stretch &s = st[std::size_t(order[k])];
            double free_from = s.x - 2;
            for (double m = std::ceil(s.lo / tstep - 1e-9); m * tstep <= s.hi + tstep * 1e-9; m += 1) {
                const double px = s.at(m * tstep);
                tick_marks += "M" + f1(px) + " " + f1(base) + "v3";
                const std::string t = tick_label(m * tstep, fmt);
                const double half = text_width(t.size(), 9) / 2;
                if (px - half >= free_from && px + half <= s.x + s.w + 2) {
                    tick_text += "<text x=\"" + f1(px) + "\" y=\"" + f1(base + 12) + "\">" + t + "</text>";
                    free_from = px + half + 4;
                }
            }
        }

    const double labels_top = base + (tick_text.empty() ? 4 : 16);
    const double labels_h = plan.mode == plot::LabelPlan::rotated ? text_width(longest, 11) + 6
                            : plan.mode == plot::LabelPlan::staggered ? 30
                                                                      : 16;
    const double xtitle_y = labels_top + labels_h + 16;
    const int height = int(xtitle_y + 14);
    std::string o = header(height, xml(in.title, 60) + ": " + std::to_string(nseries) + " series, " +
                                       threshold_text(in));
    // Drawn in this order: the steps not rejected, the rejected over them, the capped marks.
    // Smaller dots where there are many, so that neighbours stay apart.
    o += shade[0].svg(kShade[0], 1.6) + shade[1].svg(kShade[1], 1.6) + rej.svg(kRed, in.rejected <= 1500 ? 2.2 : 1.6);
    if (any_capped) {
        o += "<g class=\"capped\">";
        for (int kind = 0; kind < 3; ++kind) {
            std::string d;
            for (std::size_t b = 0; b * 4 <= std::size_t(kStudyW); ++b)
                if (capped[b * 3 + std::size_t(kind)])
                    d += "M" + f1(kLeft + double(b) * 4 - 1) + " " + f1(f.y0 + 7) + "l3 -6l3 6z";
            if (!d.empty())
                o += "<path d=\"" + d + "\" fill=\"" + (kind == 2 ? kRed : kShade[kind]) + "\"/>";
        }
        o += "</g>\n";
    }
    if (in.rejected) {
        // The threshold's value in the margin at its right end, clear of the steps.
        const double y = std::min(yof(t), f.y0 + f.h - 2);
        o += "<line class=\"threshold\" x1=\"" + f1(f.x0) + "\" x2=\"" + f1(f.x0 + f.w + 4) + "\" y1=\"" + f1(y) +
             "\" y2=\"" + f1(y) + "\" stroke=\"" + kRed + "\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>\n";
        o += "<text class=\"threshold\" x=\"" + f1(f.x0 + f.w + 6) + "\" y=\"" + f1(y - 4) + "\" font-size=\"10\" fill=\"" +
             kRed + "\"><tspan>lfdr &#8804;</tspan><tspan x=\"" + f1(f.x0 + f.w + 6) + "\" dy=\"13\">" +
             label(in.largest_rejected) + "</tspan></text>\n";
    }
    box(o, f);
    // y ticks at round values, as many as keep 14 pixels apart; where the scale is stretched
    // below the threshold, those below it from a finer step, and a break on the axis there.
    {
        std::vector<double> marks;
        if (stretched) {
            for (double v : ticks(0, t, 3))
                if (yof(v) - yof(t) >= 14 && (v == 0 || v >= 0.01))
                    marks.push_back(v);
            for (double v : ticks(t, ytop, 6))
                if (v > t && yof(t) - yof(v) >= 14)
                    marks.push_back(v);
            const double yb = yof(t);
            o += "<path d=\"M" + f1(f.x0 - 4) + " " + f1(yb + 2) + "l8 -4M" + f1(f.x0 - 4) + " " + f1(yb + 6) +
                 "l8 -4\" stroke=\"#555\" fill=\"none\"/>\n";
        } else {
            marks = ticks(0, ytop, 6);
        }
        double last = 1e300;
        for (double v : marks)
            if (last - yof(v) >= 14) {
                ytick(o, f, yof(v), label(v));
                last = yof(v);
            }
        ytitle(o, f, stretched ? "-log10(lfdr), stretched below the threshold" : "-log10(lfdr)");
    }

    // The share rejected per pixel column.
    if (in.rejected) {
        const Frame ft{double(kLeft), f.y0 + f.h + track_gap, double(kStudyW), double(track_h), 0.0, 1.0};
        double most = 0;
        for (int c = 0; c <= kStudyW; ++c)
            if (col_steps[std::size_t(c)] > 0)
                most = std::max(most, double(col_rej[std::size_t(c)]) / double(col_steps[std::size_t(c)]));
        std::string bars;
        for (int c = 0; c <= kStudyW; ++c)
            if (col_rej[std::size_t(c)] > 0) {
                const double share = double(col_rej[std::size_t(c)]) / double(col_steps[std::size_t(c)]);
                bars += "M" + std::to_string(kLeft + c) + " " + f1(ft.y0 + ft.h) + "v-" +
                        f1(std::max(1.0, share / most * (ft.h - 1)));
            }
        o += "<path class=\"share\" d=\"" + bars + "\" stroke=\"" + kRed + "\" stroke-width=\"1\" fill=\"none\"/>\n";
        box(o, ft);
        o += "<text x=\"" + f1(ft.x0 - 8) + "\" y=\"" + f1(ft.y0 + 9) + "\" text-anchor=\"end\" font-size=\"10\">" +
             label3(100 * most) + "%</text><text x=\"" + f1(ft.x0 - 8) + "\" y=\"" + f1(ft.y0 + ft.h) +
             "\" text-anchor=\"end\" font-size=\"10\">0</text>\n<text transform=\"translate(" + f1(ft.x0 - 48) + "," +
             f1(ft.y0 + ft.h / 2) + ") rotate(-90)\" text-anchor=\"middle\" font-size=\"10\">rejected</text>\n";
    }

    // The x axis: ticks within each series, then the series labels.
    if (!tick_marks.empty())
        o += "<path d=\"" + tick_marks + "\" stroke=\"#777\" fill=\"none\"/>\n";
    if (!tick_text.empty())
        o += "<g class=\"xtick\" font-size=\"9\" fill=\"#555\" text-anchor=\"middle\">" + tick_text + "</g>\n";
    o += "<g class=\"series\" font-size=\"11\">";
    for (std::size_t k = 0; k < S; ++k) {
        if (plan.row[k] < 0)
            continue;
        const int32_t code = order[k];
        const std::string text = xml(names.text[std::size_t(code)], 200);
        // The whole name shows as the label's tooltip.
        const std::string full = "<title>" + xml(in.names[std::size_t(code)], 200) + "</title>";
        const double cx = centre[k];
        if (plan.mode == plot::LabelPlan::rotated) {
            o += "<text transform=\"translate(" + f1(cx + 4) + "," + f1(labels_top) +
                 ") rotate(-90)\" text-anchor=\"end\">" + full + text + "</text>";
        } else {
            const double y = labels_top + 10 + 14 * plan.row[k];
            if (plan.row[k] == 1)
                o += "<line x1=\"" + f1(cx) + "\" x2=\"" + f1(cx) + "\" y1=\"" + f1(base) + "\" y2=\"" + f1(y - 10) +
                     "\" stroke=\"#bbb\"/>";
            o += "<text x=\"" + f1(cx) + "\" y=\"" + f1(y) + "\" text-anchor=\"middle\">" + full + text + "</text>";
        }
    }
    o += "</g>\n";
    std::string what = in.position ? "position within each series" : "step within each series";
    what += ", series in natural order";
    if (!names.prefix.empty() || !names.suffix.empty())
        what += " (names " + xml(names.prefix, 40) + "*" + xml(names.suffix, 40) + ")";
    o += "<text class=\"xtitle\" x=\"" + f1(f.x0 + f.w / 2) + "\" y=\"" + f1(xtitle_y) + "\" text-anchor=\"middle\">" +
         what + "</text>\n";

    std::vector<LegendItem> items = {{"not rejected", kShade[0], Key::shades},
                                     {rej.dense() ? "rejected (paler: fewer steps)" : "rejected", kRed, Key::box}};
    if (in.rejected)
        items.push_back({"threshold (q = " + label(in.q) + ")", kRed, Key::dashed});
    if (any_capped)
        items.push_back({"lfdr below 1e-16, drawn at 16", kRed, Key::capped});
    legend(o, top - 8, items);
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
