// Numbers in and out of text for quorvel-lfdr: one strict decimal grammar for table values and
// option values, shortest round-trip output, and input quoted safely inside messages.
#ifndef QUORVEL_APPS_NUMBERS_H
#define QUORVEL_APPS_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qapp {

enum class NumberStatus { ok, empty, not_number, out_of_range, not_finite };

// Spaces and tabs around the text are trimmed alike on both sides; what remains must be, whole,
// an optional sign and a decimal number in std::from_chars' general grammar (digits, one
// point, an optional exponent): no hex, no quotes, no thousands separators. inf and nan parse
// but report not_finite; a value beyond the largest double reports out_of_range, and one below
// the smallest subnormal reads as zero (of its sign), the nearest double.
NumberStatus parse_double(std::string_view text, double &value);
// A whole decimal number that fits in int64_t (same trimming, optional sign).
NumberStatus parse_int(std::string_view text, int64_t &value);

// "NA" or nothing (after trimming): a missing value.
bool is_missing(std::string_view text);
// Looks like a number to a reader (starts with a digit, a sign or a point, or is inf/nan/NA):
// such a field is never taken for a column name.
bool looks_numeric(std::string_view text);

// Shortest text that reads back to the same double ("0.3" stays 0.3); returns the end.
char *format_double(char *out, double v);
std::string format_double(double v);
// Fixed number of significant digits, for the summary.
std::string format_sig(double v, int digits);

// Input quoted inside a message: cut to about 60 characters, control and non-ASCII-safe bytes
// escaped (\t, \0, \x1b, ...), so that a NUL or an escape sequence never reaches the terminal.
std::string quote_input(std::string_view text, std::size_t limit = 60);

} // namespace qapp

#endif
