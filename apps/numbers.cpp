// Decimal parsing and shortest formatting through std::from_chars and std::to_chars (exact and
// locale-free), and the quoting of user input in messages.
#include "numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace qapp {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool same_word(std::string_view a, const char *lower) {
    std::size_t i = 0;
    for (; i < a.size() && lower[i]; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return i == a.size() && !lower[i];
}

// For a decimal number that from_chars found out of range: whether it is below the smallest
// subnormal (it rounds to zero) rather than beyond the largest double. The decimal exponent
// of its first nonzero digit decides, the exponent saturating far beyond either end.
bool underflows(std::string_view s) {
    std::size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // With d digits before the point and the first nonzero digit k-th (from 0) among all the
    // digits, that digit's exponent is d - 1 - k, plus the written exponent.
    int64_t d = 0, digits = 0, k = -1;
    bool point = false;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            point = true;
            continue;
        }
        if (k < 0 && s[i] != '0')
            k = digits;
        ++digits;
        d += !point;
    }
    int64_t exp = 0;
    if (i < s.size()) {
        ++i;
        const bool neg = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        for (; i < s.size(); ++i)
            exp = std::min<int64_t>(exp * 10 + (s[i] - '0'), int64_t(1) << 40);
        if (neg)
            exp = -exp;
    }
    return k >= 0 && d - 1 - k + exp < 0;
}

} // namespace

NumberStatus parse_double(std::string_view text, double &value) {
    std::string_view s = trim(text);
    if (s.empty())
        return NumberStatus::empty;
    // from_chars takes no '+'; a leading '+' is allowed here, but not "+-1" or "+ 1".
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-' || s.front() == ' ')
            return NumberStatus::not_number;
    }
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ptr != s.data() + s.size())
        return NumberStatus::not_number;
    if (r.ec == std::errc::result_out_of_range) {
        // Below the smallest subnormal: the nearest double is zero, of the number's sign, as
        // strtod and the readers of Python, R and pandas give it (from_chars returns the
        // subnormals themselves, correctly rounded).
        if (!underflows(s))
            return NumberStatus::out_of_range;
        value = s.front() == '-' ? -0.0 : 0.0;
        return NumberStatus::ok;
    }
    if (r.ec != std::errc())
        return NumberStatus::not_number;
    if (!std::isfinite(v))
        return NumberStatus::not_finite;
    value = v;
    return NumberStatus::ok;
}

NumberStatus parse_int(std::string_view text, int64_t &value) {
    std::string_view s = trim(text);
    if (s.empty())
        return NumberStatus::empty;
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-')
            return NumberStatus::not_number;
    }
    int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size())
        return NumberStatus::out_of_range;
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        return NumberStatus::not_number;
    value = v;
    return NumberStatus::ok;
}

bool is_missing(std::string_view text) {
    const std::string_view s = trim(text);
    return s.empty() || s == "NA";
}

bool looks_numeric(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty())
        return true;
    const char c = s.front();
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
        return true;
    return same_word(s, "na") || same_word(s, "nan") || same_word(s, "inf") || same_word(s, "infinity");
}

char *format_double(char *out, double v) {
    // 32 bytes hold every shortest double ("-2.2250738585072014e-308" is 24).
    return std::to_chars(out, out + 32, v).ptr;
}

std::string format_double(double v) {
    char buf[32];
    return std::string(buf, format_double(buf, v));
}

std::string format_sig(double v, int digits) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}

std::string quote_input(std::string_view text, std::size_t limit) {
    std::string out = "'";
    std::size_t shown = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (shown >= limit) {
            out += "'... (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else if (c == 0xef && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xbb &&
                   static_cast<unsigned char>(text[i + 2]) == 0xbf) {
            out += "<BOM>";  // invisible on a terminal otherwise
            i += 2;
        } else {
            out += char(c);
        }
        ++shown;
    }
    out += "'";
    return out;
}

} // namespace qapp
