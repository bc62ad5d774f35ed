// Parsing the z-value series: plain lists and CSV files with a header.
#include "input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qapp {

namespace {

std::string trim(const std::string &s) {
    const char *ws = " \t\r\n";
    const std::size_t a = s.find_first_not_of(ws);
    // Without this test a blank string would reach substr with npos as its start, which throws
    // std::out_of_range.
    if (a == std::string::npos)
        return "";
    // The length is last - first + 1: for "  ab " that is 3 - 2 + 1 = 2. The second search cannot
    // fail, as a non-blank character was found above.
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Fields of one CSV line; double quotes may wrap a field ("" inside stands for one quote).
std::vector<std::string> split_csv(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char ch = line[i];
        if (quoted) {
            // A doubled quote must be tested before the closing one, or "a""b" in quotes would
            // lose its inner quote. The bound on i + 1 lets a quote that ends the line close the
            // field.
            if (ch == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cur += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                cur += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            // Trimming comes after the quotes are removed, so blanks at the ends of a quoted field
            // go too.
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The last field has no comma after it. "1," therefore gives two fields, the second empty, and
    // the result holds at least one field.
    out.push_back(trim(cur));
    return out;
}

// True only if strtod consumes the whole text: "1.5x" stops at the x and is refused.
bool parse_number(const std::string &text, double &value) {
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

std::string where(const std::string &name, std::size_t line) {
    return name + ":" + std::to_string(line) + ": ";
}

double checked_value(const std::string &field, const std::string &name, std::size_t line) {
    double v;
    if (!parse_number(field, v))
        throw InputError(where(name, line) + (field.empty() ? std::string("empty value")
                                                            : "'" + field + "' is not a number"));
    // strtod also accepts "nan" and "inf", and turns an overflowing number such as 1e999 into
    // infinity; all of them end here.
    if (!std::isfinite(v))
        throw InputError(where(name, line) + "z must be finite, got '" + field + "'");
    return v;
}

} // namespace

std::vector<double> read_series(std::istream &in, const std::string &name, const std::string &column) {
    std::vector<double> z;
    std::string raw;
    std::size_t line = 0;
    bool csv = false, first = true;
    std::size_t col = 0, ncols = 1;
    while (std::getline(in, raw)) {
        // Counted before blank and '#' lines are skipped, so messages give the line's number in
        // the file.
        ++line;
        const std::string text = trim(raw);
        if (text.empty() || text[0] == '#')
            continue;
        if (first) {
            first = false;
            double v;
            if (text.find(',') != std::string::npos || !parse_number(text, v)) {
                csv = true;
                const std::vector<std::string> header = split_csv(text);
                ncols = header.size();
                const std::string want = column.empty() ? "z" : column;
                // header.size() stands for "not found", since valid indices end one below it. If a
                // name occurs twice, the last one wins.
                std::size_t found = header.size();
                for (std::size_t i = 0; i < header.size(); ++i)
                    if (header[i] == want)
                        found = i;
                if (found == header.size() && column.empty() && header.size() == 1)
                    found = 0;
                if (found == header.size()) {
                    std::string names;
                    for (const auto &h : header)
                        names += (names.empty() ? "" : ", ") + ("'" + h + "'");
                    throw InputError(where(name, line) + "no column named '" + want + "' (the header has " +
                                     names + ")" + (column.empty() ? "; choose one with --column NAME" : ""));
                }
                col = found;
                continue;
            }
            // A numeric first line falls through to the code below and is stored as data.
            if (!column.empty())
                throw InputError(where(name, line) + "--column " + column +
                                 " given, but the input has no header line");
        }
        if (csv) {
            const std::vector<std::string> fields = split_csv(text);
            // Equal field counts keep fields[col] in range, as col was found among ncols header
            // fields.
            if (fields.size() != ncols)
                throw InputError(where(name, line) + std::to_string(fields.size()) + " fields, the header has " +
                                 std::to_string(ncols));
            z.push_back(checked_value(fields[col], name, line));
        } else {
            z.push_back(checked_value(text, name, line));
        }
    }
    // getline ends the loop at end of input and on a failed read alike; bad() tells the failure
    // apart, so a truncated series is not returned.
    if (in.bad())
        throw InputError(name + ": read error");
    if (z.size() < 2)
        throw InputError(name + ": " + (z.empty() ? std::string("no values") : std::string("only one value")) +
                         "; the series needs at least 2");
    return z;
}

} // namespace qapp
