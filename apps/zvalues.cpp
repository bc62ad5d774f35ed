// z-values from an effect and its standard error, or from a p-value and the sign of an effect:
// the second column parsed on the threads, rows without it left out or refused, then the
// engine's conversion (quorvel_z_from_effect, quorvel_z_from_p), whose refusal is named by the
// file's line.
#include "zvalues.h"

#include "errors.h"
#include "numbers.h"
#include "table.h"
#include "threads.h"

#include <quorvel_fit.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace qapp {

namespace {

// The two columns of each source, the options that name them and what they hold.
struct Columns {
    const std::string *first, *second;
    const char *first_option, *second_option;
    const char *first_what, *second_what;
};

Columns columns_of(const Options &o) {
    switch (o.z_from) {
    case ZFrom::beta_se: return {&o.beta, &o.se, "--beta", "--se", "beta", "se"};
    case ZFrom::ratio_se: return {&o.odds_ratio, &o.se, "--or", "--se", "odds ratio", "se"};
    case ZFrom::p_sign: return {&o.p, &o.sign, "--p", "--sign", "p-value", "sign"};
    case ZFrom::p_ratio: return {&o.p, &o.odds_ratio, "--p", "--or", "p-value", "odds ratio"};
    case ZFrom::column: break;
    }
    return {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The engine names the element it refuses by its index ("p-value 7 is 0: ..."); once the place
// is named by its line, that number would only contradict it.
std::string without_index(std::string msg, int64_t index) {
    const std::string numbered = " " + std::to_string(index) + " ";
    const std::size_t at = msg.find(numbered);
    if (at != std::string::npos && at < msg.find(':'))
        msg.erase(at, numbered.size() - 1);
    return msg;
}

// A fault in a row of the second column: its row and message (row -1: none).
struct Fault {
    int64_t row = -1;
    std::string what;
};

} // namespace

int64_t row_of_fitted(const Table &t, int64_t i) {
    int64_t lo = 0, hi = int64_t(t.dropped.size());
    // The number of dropped rows d before the row: the largest d with dropped[d-1] - (d-1) <= i.
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (t.dropped[std::size_t(mid)] - mid <= i)
            lo = mid + 1;
        else
            hi = mid;
    }
    return i + lo;
}

void z_columns(const Options &o, ReadOptions &how) {
    const Columns c = columns_of(o);
    if (!c.first)
        return;
    how.column = *c.first;
    how.column2 = *c.second;
    how.column_option = c.first_option;
    how.column2_option = c.second_option;
    how.column_what = c.first_what;
}

std::string z_origin(const Options &o, const Table &t) {
    const Columns c = columns_of(o);
    if (!c.first)
        return "z-values from column '" + t.z_column + "'";
    const std::string a = "'" + *c.first + "'", b = "'" + *c.second + "'";
    switch (o.z_from) {
    case ZFrom::beta_se: return "z = beta / se from columns " + a + " and " + b;
    case ZFrom::ratio_se: return "z = log(OR) / se from columns " + a + " and " + b;
    case ZFrom::p_sign: return "z from the two-sided p-values of column " + a + ", signed as column " + b;
    default: return "z from the two-sided p-values of column " + a + ", signed as log(OR) of column " + b;
    }
}

void compute_z(const Options &o, Table &t, const std::string &name, int threads) {
    const Columns c = columns_of(o);
    if (!c.first)
        return;
    const int64_t rows = t.rows;
    const int slot = t.column2_slot;
    const bool signs = o.z_from == ZFrom::p_sign;
    const std::string column = quote_input(*c.second);
    std::vector<double> second(std::size_t(rows), std::numeric_limits<double>::quiet_NaN());
    std::vector<char> missing(std::size_t(rows), 0);

    // The second column, row by row in blocks on the threads; each block keeps its first fault,
    // and the first of all in row order is reported.
    const int64_t grain = int64_t(1) << 16;
    const int workers = int(std::max<int64_t>(1, std::min<int64_t>(threads > 0 ? threads : qcommon::available_cpus(),
                                                                     (rows + grain - 1) / grain)));
    std::vector<Fault> faults(static_cast<std::size_t>(workers));
    auto parse = [&](int w) {
        const int64_t b = rows * w / workers, e = rows * (w + 1) / workers;
        for (int64_t r = b; r < e; ++r) {
            if (std::isnan(t.z[std::size_t(r)]))
                continue;  // left out already: its first value is missing
            const std::string_view text = t.stored(r, slot);
            std::string what;
            double v = 0;
            const std::string_view s = trimmed(text);
            if (signs && (s == "+" || s == "-")) {
                v = s == "+" ? 1.0 : -1.0;
            } else if (is_missing(text)) {
                if (o.drop_missing) {
                    missing[std::size_t(r)] = 1;
                    continue;
                }
                what = std::string("missing ") + c.second_what + " (" +
                       (text.find("NA") != std::string_view::npos ? "NA" : "empty") + ") in column " + column +
                       "; --missing drop leaves such rows out of the fit";
            } else {
                switch (parse_double(text, v)) {
                case NumberStatus::ok: break;
                case NumberStatus::not_finite:
                    what = std::string(c.second_what) + " must be finite, got " + quote_input(text);
                    break;
                case NumberStatus::out_of_range:
                    what = quote_input(text) + " is beyond the range of a double (column " + column + ")";
                    break;
                default:
                    what = quote_input(text) + (signs ? " is not a number, '+' or '-'" : " is not a number") +
                           " (column " + column + ")";
                }
            }
            if (!what.empty()) {
                faults[std::size_t(w)] = Fault{r, what};
                return;
            }
            second[std::size_t(r)] = v;
        }
    };
    if (workers == 1)
        parse(0);
    else
        qcommon::run_workers(workers, parse);
    for (const Fault &f : faults)
        if (f.row >= 0)
            throw InputError(name + ":" + std::to_string(t.line_of(f.row)) + ": " + f.what);

    // Rows without their second value are left out as the reader leaves out the others.
    if (std::find(missing.begin(), missing.end(), 1) != missing.end()) {
        std::vector<int64_t> dropped;
        dropped.reserve(t.dropped.size());
        for (int64_t r = 0; r < rows; ++r)
            if (missing[std::size_t(r)]) {
                t.z[std::size_t(r)] = std::numeric_limits<double>::quiet_NaN();
                dropped.push_back(r);
            }
        std::vector<int64_t> all(t.dropped.size() + dropped.size());
        std::merge(t.dropped.begin(), t.dropped.end(), dropped.begin(), dropped.end(), all.begin());
        t.dropped.swap(all);
    }
    std::vector<char>().swap(missing);

    // The rows to convert, one after the other (in place when no row is left out).
    const int64_t n = rows - int64_t(t.dropped.size());
    std::vector<double> a, b;
    double *first = t.z.data(), *other = second.data();
    if (!t.dropped.empty()) {
        a.reserve(std::size_t(n));
        b.reserve(std::size_t(n));
        for (int64_t r = 0; r < rows; ++r)
            if (!std::isnan(t.z[std::size_t(r)])) {
                a.push_back(t.z[std::size_t(r)]);
                b.push_back(second[std::size_t(r)]);
            }
        first = a.data();
        other = b.data();
    }
    const int scale = o.z_from == ZFrom::ratio_se || o.z_from == ZFrom::p_ratio ? QUORVEL_EFFECT_RATIO
                                                                                  : QUORVEL_EFFECT_BETA;
    quorvel_error err;
    std::memset(&err, 0, sizeof err);
    err.index = -1;
    const bool from_p = o.z_from == ZFrom::p_sign || o.z_from == ZFrom::p_ratio;
    // The z-values over the first array: every value is checked before any is written.
    const int rc = from_p ? quorvel_z_from_p(first, other, n, scale, threads, first, &err)
                          : quorvel_z_from_effect(first, other, n, scale, threads, first, &err);
    if (rc == QUORVEL_E_MEMORY)
        throw std::bad_alloc();
    if (rc != QUORVEL_OK) {
        if (err.index >= 0 && err.index < n)
            throw InputError(name + ":" + std::to_string(t.line_of(row_of_fitted(t, err.index))) + ": " +
                             without_index(err.message, err.index));
        throw InputError(name + ": " + err.message);
    }
    if (!t.dropped.empty()) {
        int64_t i = 0;
        for (int64_t r = 0; r < rows; ++r)
            if (!std::isnan(t.z[std::size_t(r)]))
                t.z[std::size_t(r)] = a[std::size_t(i++)];
    }
}

} // namespace qapp
