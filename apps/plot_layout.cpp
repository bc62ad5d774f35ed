// The study plot's layout decisions (see plot_layout.h); plain arithmetic on names and pixels.
#include "plot_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <set>

namespace qapp::plot {

namespace {

// Works out the order, wording, widths, tick values and label rows of a plot from plain strings
// and numbers, drawing nothing itself. The functions hold no changing state and pass results by
// value, so a caller chains them. The order from plot_order rests on natural_compare, the steps in
// ticks on round_step, and tick_label needs the TickFormat that tick_format chose. The small
// character tests cover ASCII only and ignore the locale; cut_ok uses them to tell short_labels
// where a name may be split.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
char fold(char c) { return upper(c) ? char(c - 'A' + 'a') : c; }

// May a label start or end between a and b? Not inside a number, nor inside a word: between
// two letters only where a capital follows a small letter ("chr|X", "gene|A").
bool cut_ok(char a, char b) {
    if (digit(a) && digit(b))
        return false;
    const bool la = lower(a) || upper(a), lb = lower(b) || upper(b);
    return !(la && lb) || (lower(a) && upper(b));
}

} // namespace

int natural_compare(std::string_view a, std::string_view b) {
    // Both indices walk in step, but a digit run is consumed whole on each side, so i and j part
    // when the zero padding differs.
    std::size_t i = 0, j = 0;
    int zeros = 0;  // the first difference in leading zeros, for equal numbers
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t za = i, zb = j;
            while (za < a.size() && a[za] == '0')
                ++za;
            while (zb < b.size() && b[zb] == '0')
                ++zb;
            std::size_t ea = za, eb = zb;
            while (ea < a.size() && digit(a[ea]))
                ++ea;
            while (eb < b.size() && digit(b[eb]))
                ++eb;
            // With leading zeros skipped, the longer run is the larger number and equal lengths
            // compare as text, so no run is converted and none can overflow. In chr2 against chr10
            // the lengths are 1 and 2, so chr2 comes first.
            if (ea - za != eb - zb)
                return ea - za < eb - zb ? -1 : 1;
            const int c = a.substr(za, ea - za).compare(b.substr(zb, eb - zb));
            if (c != 0)
                return c < 0 ? -1 : 1;
            // Padding is only remembered, since later text outranks it: a01b2 still sorts before
            // a1b10 because 2 is less than 10.
            if (zeros == 0 && za - i != zb - j)
                zeros = za - i < zb - j ? -1 : 1;
            i = ea;
            j = eb;
            continue;
        }
        if (digit(a[i]) != digit(b[j]))
            return digit(a[i]) ? -1 : 1;
        const char x = fold(a[i]), y = fold(b[j]);
        // Compared as unsigned so that bytes above 127 sort after ASCII whether or not char is
        // signed.
        if (x != y)
            return (unsigned char)x < (unsigned char)y ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    if (zeros != 0)
        return zeros;
    // Only letter case can still differ here; 0 is left for identical strings alone.
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Labels short_labels(const std::vector<std::string> &names, std::size_t limit) {
    Labels out;
    out.text = names;
    if (names.size() < 2)
        return out;
    std::size_t shortest = names[0].size();
    for (const auto &s : names)
        shortest = std::min(shortest, s.size());
    // The shared prefix, kept short enough that every label keeps a character, then moved back
    // to a place where every label may start.
    std::size_t p = 0;
    // For chr10 and chr11 the shared run reaches chr1, p = 4, but a cut there would split a
    // number, so the next loop steps back to p = 3 and the labels become 10 and 11.
    while (p + 1 < shortest && std::all_of(names.begin(), names.end(), [&](const std::string &s) {
               return s[p] == names[0][p];
           }))
        ++p;
    while (p > 0 && !std::all_of(names.begin(), names.end(), [&](const std::string &s) {
               return cut_ok(s[p - 1], s[p]);
           }))
        --p;
    // The shared suffix of what is left, likewise.
    std::size_t q = 0;
    auto back = [&](const std::string &s, std::size_t k) { return s[s.size() - 1 - k]; };
    // The bound counts only what the prefix left of the shortest name, so prefix and suffix cannot
    // overlap and a nonempty name keeps a character.
    while (q + 1 < shortest - p && std::all_of(names.begin(), names.end(), [&](const std::string &s) {
               return back(s, q) == back(names[0], q);
           }))
        ++q;
    while (q > 0 && !std::all_of(names.begin(), names.end(), [&](const std::string &s) {
               // The pair is the last character kept and the first one dropped, in reading order.
               return cut_ok(back(s, q), back(s, q - 1));
           }))
        --q;
    out.prefix = names[0].substr(0, p);
    out.suffix = names[0].substr(names[0].size() - q);
    std::vector<std::string> whole(names.size());
    std::size_t longest = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        whole[i] = names[i].substr(p, names[i].size() - p - q);
        longest = std::max(longest, whole[i].size());
    }
    // Shortened in the middle, with as much kept as distinct labels need.
    for (std::size_t keep = std::max<std::size_t>(limit, 6);; ++keep) {
        std::set<std::string> seen;
        bool distinct = true;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string &s = whole[i];
            if (s.size() <= keep) {
                out.text[i] = s;
            } else {
                // The two dots count towards keep: 14 gives a head of 6 and a tail of 6. An odd
                // remainder gives its extra character to the head. The floor of 6 on keep leaves
                // at least two characters at each end.
                const std::size_t head = (keep - 2 + 1) / 2, tail = keep - 2 - head;
                out.text[i] = s.substr(0, head) + ".." + s.substr(s.size() - tail);
            }
            distinct = distinct && seen.insert(out.text[i]).second;
        }
        // Identical names never become distinct, so the loop also ends once keep reaches the
        // longest label and all are shown whole.
        if (distinct || keep >= longest)
            break;
    }
    return out;
}

std::vector<int32_t> plot_order(const std::vector<std::string> &labels) {
    // Folds case and drops one leading chr, so the test works on full names and on labels whose
    // shared prefix is already gone.
    auto mito = [](const std::string &s) {
        std::string t;
        for (char c : s)
            t += fold(c);
        if (t.compare(0, 3, "chr") == 0)
            t = t.substr(3);
        return t == "m" || t == "mt";
    };
    std::vector<int32_t> order(labels.size());
    std::iota(order.begin(), order.end(), 0);
    std::vector<char> last(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        last[i] = mito(labels[i]);
    // The flag is compared before the name, which puts flagged labels behind all others; identical
    // labels keep their input order.
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
        if (last[std::size_t(a)] != last[std::size_t(b)])
            return last[std::size_t(a)] < last[std::size_t(b)];
        return natural_compare(labels[std::size_t(a)], labels[std::size_t(b)]) < 0;
    });
    return order;
}

std::vector<double> series_widths(const std::vector<double> &extent, double width, double min_width) {
    const std::size_t n = extent.size();
    std::vector<double> w(n, n ? width / double(n) : 0);
    // If the minimum widths alone would fill the space, everyone gets an equal share, which may be
    // below min_width.
    if (n == 0 || min_width * double(n) >= width)
        return w;
    // Water-filling: the series whose scaled extent falls below min_width are held there, the
    // others share what remains in proportion; repeated until no more are held.
    std::vector<char> held(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        held[i] = !(extent[i] > 0);
    for (;;) {
        double rest = width, sum = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (held[i])
                rest -= min_width;
            else
                sum += extent[i];
        if (!(sum > 0))
            break;  // every series held: all min_width, the rest shared alike below
        // Extents 90, 9 and 1 over 100 pixels with a minimum of 10 start at scale 1, so the last
        // two are held. The next pass has 80 pixels for 90, and the widths come out as 80, 10 and
        // 10.
        const double scale = rest / sum;
        bool more = false;
        for (std::size_t i = 0; i < n; ++i)
            if (!held[i] && extent[i] * scale < min_width) {
                held[i] = 1;
                more = true;
            }
        // Holding a series shrinks the scale for the others, so one that fitted may now be too
        // narrow. Each repeat holds at least one more, so the loop ends.
        if (more)
            continue;
        for (std::size_t i = 0; i < n; ++i)
            w[i] = held[i] ? min_width : extent[i] * scale;
        return w;
    }
    return std::vector<double>(n, width / double(n));
}

TickFormat tick_format(double largest, double step) {
    static const TickFormat kUnits[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}};
    // Tried from the largest unit down, taking the first that suits both value and step. A largest
    // value of 5e6 with step 5e4 fails M, whose step must be at least 1e5, and gets k.
    for (const auto &u : kUnits)
        if (std::fabs(largest) >= u.unit && step >= u.unit / 10)
            return u;
    return {};
}

std::string tick_label(double v, const TickFormat &f) {
    char b[40];
    const double x = v / f.unit;
    // Tiny quotients print as 0, which hides rounding residue and a negative zero.
    std::snprintf(b, sizeof b, "%.6g%s", std::fabs(x) < 1e-9 ? 0.0 : x, f.suffix);
    return b;
}

double round_step(double least) {
    if (!(least > 0))
        return 1;
    const double mag = std::pow(10.0, std::floor(std::log10(least)));
    // For a least of 30 the power is 10 and the candidates 10, 20 and 25 fall short, so 50 is
    // returned. The small tolerance keeps rounding error from skipping a step that matches
    // exactly.
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * mag >= least * (1 - 1e-12))
            return m * mag;
    return 10 * mag;
}

std::vector<double> ticks(double lo, double hi, int want) {
    std::vector<double> t;
    if (!(hi > lo))
        return {lo};
    const double step = round_step((hi - lo) / want);
    // Ticks are whole multiples of the step inside the range, computed from k so that error does
    // not add up. From 3 to 98 with want 5 the step is 20, giving 20, 40, 60 and 80. The slack
    // keeps a tick that lies on either end.
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + step * 1e-9; k += 1)
        t.push_back(std::fabs(k) < 0.5 ? 0.0 : k * step);
    return t;
}

LabelPlan place_labels(const std::vector<double> &centre, const std::vector<double> &width, double lo, double hi,
                       double pitch, double pad) {
    const std::size_t n = centre.size();
    LabelPlan plan;
    plan.row.assign(n, 0);
    auto left = [&](std::size_t i) { return centre[i] - width[i] / 2; };
    auto right = [&](std::size_t i) { return centre[i] + width[i] / 2; };
    // One row.
    bool fits = true;
    // Starting one pad before lo lets the first label begin exactly at lo.
    double end = lo - pad;
    for (std::size_t i = 0; i < n && fits; ++i) {
        fits = left(i) >= end + pad && right(i) <= hi;
        end = right(i);
    }
    if (fits)
        return plan;
    // Two rows: the first where it fits, else the second.
    fits = true;
    double ends[2] = {lo - pad, lo - pad};
    for (std::size_t i = 0; i < n && fits; ++i) {
        int r = 0;
        // With pad 4, lo 0 and labels 30 wide centred at 15, 40 and 65, the second starts at 25,
        // short of 34, and drops to row 1; the third starts at 50 and returns to row 0.
        while (r < 2 && !(left(i) >= ends[r] + pad && right(i) <= hi))
            ++r;
        if (r == 2) {
            fits = false;
            break;
        }
        plan.row[i] = r;
        ends[r] = right(i);
    }
    // A second-row label's leader must not run through a first-row label.
    for (std::size_t i = 0; i < n && fits; ++i)
        if (plan.row[i] == 1)
            for (std::size_t k = 0; k < n && fits; ++k)
                if (plan.row[k] == 0 && centre[i] >= left(k) - 2 && centre[i] <= right(k) + 2)
                    fits = false;
    if (fits) {
        plan.mode = LabelPlan::staggered;
        return plan;
    }
    // Rotated, as many as keep their pitch.
    plan.mode = LabelPlan::rotated;
    // Lets a first label centred on lo be drawn. The loop sets every row again, which clears what
    // a failed two-row attempt left behind.
    double last = lo - pitch;
    for (std::size_t i = 0; i < n; ++i) {
        if (centre[i] - last >= pitch && centre[i] <= hi) {
            plan.row[i] = 0;
            last = centre[i];
        } else {
            plan.row[i] = -1;
        }
    }
    return plan;
}

} // namespace qapp::plot
