// The core of the table reader: records (quoted fields, line ends, the byte-level refusals),
// the header and the columns' roles, and each row's values stored, the same in every mode
// (see table_reader.h). Values go through parse_double (std::from_chars).
#include "table_reader.h"

#include "errors.h"
#include "numbers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace qapp::reading {

namespace {

// "1,5" or "-0,25", whole (spaces around allowed): what a decimal comma makes of a number.
bool decimal_comma(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        ++i;
    const std::size_t d0 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    if (i == d0 || i >= s.size() || s[i] != ',')
        return false;
    ++i;
    const std::size_t d1 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    if (i == d1)
        return false;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i == s.size();
}

// A field that reads as a value of a data line: a number (inf, nan and numbers out of range
// included: their own errors say what is wrong with them) or a missing value.
bool reads_as_value(std::string_view s) {
    if (is_missing(s))
        return true;
    double v;
    return parse_double(s, v) != NumberStatus::not_number;
}

// Room reserved for what the input's size suggests: a hint only, which a size that the system
// will not give (a sparse file of many GB, a limit on address space) leaves unreserved rather
// than failing the reading before its first line is looked at.
template <class V>
void reserve_hint(V &v, std::size_t n) {
    try {
        v.reserve(n);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
}

// A name without the blanks around it, in lower case (ASCII): what a name given by hand and
// a header's field are compared by for "did you mean".
std::string loose(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    std::string o(s);
    for (char &c : o)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return o;
}

// Header names that usually hold a chromosome, compared loosely.
bool chromosome_like(std::string_view name) {
    const std::string n = loose(name);
    return n == "chrom" || n == "chr" || n == "chromosome" || n == "#chrom";
}

std::size_t varint_size(uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

} // namespace

void Reader::set_delimiter(char d) {
    delim_ = d;
    std::memset(cls_, kPlain, sizeof cls_);
    for (int c = 0; c < 0x20; ++c)
        cls_[c] = kBad;
    cls_[0x7f] = kBad;
    cls_[static_cast<unsigned char>('\t')] = kPlain;
    cls_[static_cast<unsigned char>('\n')] = kEnd;
    cls_[static_cast<unsigned char>('\r')] = kEnd;
    cls_[static_cast<unsigned char>('"')] = kQuote;
    cls_[static_cast<unsigned char>(d)] = kDelim;
    // Whitespace-aligned: a run of spaces and tabs is one separator.
    if (d == ' ')
        cls_[static_cast<unsigned char>('\t')] = kDelim;
}

std::string Reader::raw_line() const {
    const char *p = data() + begin_, *e = data() + end_;
    const char *q = p;
    while (q < e && *q != '\n' && *q != '\r')
        ++q;
    return std::string(p, q);
}

void Reader::detect_delimiter() {
    record_line_ = line_;
    if (how_.delimiter) {
        set_delimiter(how_.delimiter);
        return;
    }
    // From the first line, outside quotes: the one of tab, comma and semicolon it has; none of
    // them but spaces between fields: whitespace-aligned; none at all: one column. Two of them
    // is refused rather than guessed.
    const std::string line = raw_line();
    bool tab = false, comma = false, semi = false, inner_space = false, quoted = false, seen = false, gap = false;
    for (const char c : line) {
        if (c == '"')
            quoted = !quoted;
        if (quoted)
            continue;
        if (c == '\t' || c == ' ') {
            tab = tab || c == '\t';
            gap = seen;
            continue;
        }
        if (gap)
            inner_space = true;
        gap = false;
        seen = true;
        comma = comma || c == ',';
        semi = semi || c == ';';
    }
    if (int(tab) + int(comma) + int(semi) > 1) {
        std::string both;
        for (const auto &[has, name] : {std::pair<bool, const char *>{tab, "tabs"}, {comma, "commas"}, {semi, "semicolons"}})
            if (has)
                both += std::string(both.empty() ? "" : " and ") + name;
        fail("both " + both +
             ", so which separates the fields is ambiguous; choose with --delimiter tab, comma, semicolon or whitespace");
    }
    set_delimiter(tab ? '\t' : semi ? ';' : comma || !inner_space ? ',' : ' ');
}

bool Reader::scan(bool &skip) {
    const char *const base = data();
    const char *p = base + begin_;
    // A record is looked at only up to max_record + 2 bytes (enough for its longest line end):
    // one not ended by then is too long, in every mode and wherever the text was cut, and no
    // fault further on in it is looked for.
    const bool capped = end_ - begin_ > how_.max_record + 2;
    const char *const e = capped ? p + how_.max_record + 2 : base + end_;
    const bool eof = eof_ && !capped;
    auto more = [&]() {
        if (capped)
            fail(too_long());
        return false;
    };
    skip = false;
    fields_.clear();
    scratch_.clear();
    int64_t line = line_;
    record_line_ = line_;
    if (p == e)
        return false;
    if (*p == '#') {
        // A comment line, up to its end.
        const char *q = p;
        while (q < e && *q != '\n' && *q != '\r')
            ++q;
        if (q == e && !eof)
            return more();
        if (std::size_t(q - p) > how_.max_record)
            fail(too_long());
        if (q < e && *q == '\r') {
            if (q + 1 == e && !eof)
                return more();
            if (q + 1 < e && q[1] == '\n')
                ++q;
        }
        if (q < e)
            ++q, ++line;
        begin_ = std::size_t(q - base);
        line_ = line;
        skip = true;
        return true;
    }
    const char *content_end = e;  // where the record's line end starts
    for (;;) {
        const char *f = p;
        const char *s = p;
        while (s < e && (*s == ' ' || (*s == '\t' && delim_ != '\t')))
            ++s;
        if (delim_ == ' ')
            f = s;
        if (s < e && *s == '"') {
            // Quoted: "" stands for one quote; delimiters and line ends inside are text.
            const char *q = s + 1;
            const std::size_t at = scratch_.size();
            bool escaped = false;
            const char *start = q;
            for (;;) {
                const char *hit = static_cast<const char *>(std::memchr(q, '"', std::size_t(e - q)));
                if (!hit) {
                    if (!eof)
                        return more();
                    // To the end of the text: the streaming reader would have refused it as too
                    // long first. In a piece, maybe only because the piece ends inside it.
                    const std::string what = std::size_t(e - (base + begin_)) > how_.max_record
                                                 ? too_long()
                                                 : std::string("a quoted field is never closed");
                    if (piece_)
                        throw PieceError{record_line_, what, true};
                    fail(what);
                }
                if (hit + 1 == e && !eof)
                    return more();
                for (const char *c = q; c < hit; ++c) {
                    if (*c == '\n' || (*c == '\r' && !(c + 1 < hit && c[1] == '\n')))
                        ++line;
                    else if (*c == 0)
                        fail("a NUL byte inside a quoted field");
                }
                if (hit + 1 < e && hit[1] == '"') {
                    if (!escaped) {
                        escaped = true;
                        scratch_.append(start, hit + 1);
                    } else {
                        scratch_.append(q, hit + 1);
                    }
                    q = hit + 2;
                    continue;
                }
                if (escaped)
                    scratch_.append(q, hit);
                Field fd;
                fd.quoted = true;
                if (escaped) {
                    // Resolved after the record: scratch_ may still grow.
                    fd.p = reinterpret_cast<const char *>(at);
                    fd.n = scratch_.size() - at;
                } else {
                    fd.p = start;
                    fd.n = std::size_t(hit - start);
                }
                fd.quoted = escaped;  // true: points into scratch_
                fields_.push_back(fd);
                p = hit + 1;
                break;
            }
            // Whitespace-aligned: the separator after the field is the blank run itself.
            while (delim_ != ' ' && p < e && (*p == ' ' || (*p == '\t' && delim_ != '\t')))
                ++p;
            if (p < e && cls_[static_cast<unsigned char>(*p)] != kDelim && cls_[static_cast<unsigned char>(*p)] != kEnd) {
                record_line_ = line;
                // Quoted up to the stray byte: what is shown must not depend on how much of
                // the line happens to be buffered.
                fail("text after the closing quote of a field: " + quote_input(std::string_view(s, std::size_t(p + 1 - s))));
            }
        } else {
            const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
            const unsigned char *ue = reinterpret_cast<const unsigned char *>(e);
            while (u < ue && cls_[*u] == kPlain)
                ++u;
            if (u < ue && cls_[*u] >= kQuote) {
                record_line_ = line;
                const char *lstart = base + begin_;
                const std::string_view whole(lstart, std::size_t(reinterpret_cast<const char *>(u) + 1 - lstart));
                if (*u == '"')
                    fail("a quote inside an unquoted field: " + quote_input(whole));
                if (*u == 0)
                    fail("a NUL byte in the line (is this a text table?): " + quote_input(whole));
                char b[8];
                std::snprintf(b, sizeof b, "0x%02x", *u);
                fail(std::string("a control byte (") + b + ") in the line: " + quote_input(whole));
            }
            p = reinterpret_cast<const char *>(u);
            fields_.push_back(Field{f, std::size_t(p - f), false});
        }
        if (p == e) {
            if (!eof)
                return more();
            content_end = p;
            break;
        }
        if (delim_ == ' ' && cls_[static_cast<unsigned char>(*p)] == kDelim) {
            // A run of blanks: another field follows, unless the line (or the text) ends.
            while (p < e && (*p == ' ' || *p == '\t'))
                ++p;
            if (p == e) {
                if (!eof)
                    return more();
                content_end = p;
                break;
            }
            if (cls_[static_cast<unsigned char>(*p)] != kEnd)
                continue;
        } else if (*p == delim_) {
            ++p;
            continue;
        }
        // A line end: \n, \r\n or \r alone.
        content_end = p;
        if (*p == '\r') {
            if (p + 1 == e && !eof)
                return more();
            if (p + 1 < e && p[1] == '\n')
                ++p;
        }
        ++p;
        ++line;
        break;
    }
    if (std::size_t(content_end - (base + begin_)) > how_.max_record)
        fail(too_long());
    for (Field &fd : fields_)
        if (fd.quoted)
            fd.p = scratch_.data() + reinterpret_cast<std::size_t>(fd.p);
    begin_ = std::size_t(p - base);
    line_ = line;
    if (fields_.size() == 1 && !fields_[0].quoted) {
        const Field &f0 = fields_[0];
        bool blank = true;
        for (std::size_t i = 0; i < f0.n; ++i)
            if (f0.p[i] != ' ' && f0.p[i] != '\t')
                blank = false;
        // A quoted empty field ("") is a value, not a blank line; it points into the buffer.
        if (blank && !(f0.n == 0 && f0.p > base + 0 && f0.p[-1] == '"'))
            skip = true;
    }
    return true;
}

void Reader::setup_columns(const std::vector<std::string> &names) {
    t_.columns = int(names.size());
    role_.assign(names.size(), 0);
    slot_.assign(names.size(), -1);
    auto list = [&]() {
        std::string s;
        std::size_t shown = 0;
        for (const auto &n : names) {
            if (shown == 8) {
                s += ", ... (" + std::to_string(names.size()) + " columns)";
                break;
            }
            s += (s.empty() ? "" : ", ") + quote_input(n, 40);
            ++shown;
        }
        return s;
    };
    // The header's field that `want` differs from only in case or blanks around it, as a
    // "did you mean" for a message; empty when there is none (or several).
    auto near = [&](const std::string &want) -> std::string {
        const std::string w = loose(want);
        std::string found;
        int count = 0;
        for (const auto &n : names)
            if (n != want && loose(n) == w) {
                found = n;
                ++count;
            }
        return count == 1 ? found : std::string();
    };
    auto did_you_mean = [&](const std::string &want, const char *prefix) {
        const std::string n = near(want);
        return n.empty() ? std::string() : "; did you mean " + std::string(prefix) + quote_input(n) + "?";
    };
    auto find = [&](const std::string &want, const char *what) -> int {
        int found = -1, count = 0;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == want) {
                found = int(i);
                ++count;
            }
        if (!t_.header)
            fail(std::string(what) + " " + quote_input(want) + " needs a header line naming the columns, and line " +
                 std::to_string(record_line_) + " is data" + guess());
        if (count == 0) {
            std::string hint;
            if (!names.empty() && names[0].find(';') != std::string::npos)
                hint = " (semicolons: --delimiter semicolon reads them as the separator; numbers need decimal points)";
            fail(std::string("no column named ") + quote_input(want) + " for " + what + " (the header has " + list() + ")" +
                 did_you_mean(want, "") + hint + guess());
        }
        if (count > 1)
            fail("the header has " + std::to_string(count) + " columns named " + quote_input(want) + "; " + what +
                 " needs one");
        return found;
    };
    if (!how_.column.empty()) {
        zcol_ = find(how_.column, how_.column_option.c_str());
    } else if (t_.header) {
        int count = 0;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == "z")
                ++count;
        if (count > 0)
            zcol_ = find("z", "the z column");
        else if (names.size() == 1)
            zcol_ = 0;
        else
            fail("no column named 'z' (the header has " + list() + ")" +
                 (near("z").empty() ? "; choose one with --column NAME" : did_you_mean("z", "--column ")) + guess());
    } else {
        if (names.size() != 1) {
            std::string hint;
            const std::string two = names.size() == 2 ? names[0] + "," + names[1] : "";
            if (delim_ == ',' && names.size() == 2 && decimal_comma(two))
                hint = "; " + quote_input(two) + " looks like a number with a decimal comma: write a decimal point";
            fail(std::to_string(names.size()) + " fields and no header line naming the columns" + hint + guess());
        }
        zcol_ = 0;
    }
    role_[std::size_t(zcol_)] |= 1;
    if (t_.header && how_.series.empty())
        for (const auto &n : names)
            if (chromosome_like(n)) {
                t_.chromosome_column = n;
                break;
            }
    // The z column in messages: "the z column", or the column of the option that named it.
    const std::string zdesc = how_.column2.empty() ? std::string("the z column") : "the " + how_.column_option + " column";
    t_.z_column = t_.header ? names[std::size_t(zcol_)] : "";
    zname_ = t_.header ? "column " + quote_input(t_.z_column) : "the z-value";
    // Room for the expected rows up front: growing by copies would touch every array twice.
    // Untouched capacity costs address space, not memory. The rows are estimated once (the
    // estimate reads the buffered text while every other thread waits for this set-up); 0: no
    // size known.
    const std::size_t rows =
        how_.size_hint > 0
            ? std::size_t(double(how_.size_hint) / std::max<double>(8.0, double(bytes_per_row())) * 1.1) + 1024
            : 0;
    if (rows > 0) {
        reserve_hint(t_.z, rows);
        if (!how_.series.empty())
            reserve_hint(t_.series, rows);
        if (!how_.position.empty()) {
            reserve_hint(t_.position, rows);
            reserve_hint(t_.position_whole, rows);
        }
    }
    if (!how_.series.empty()) {
        scol_ = find(how_.series, "--series");
        if (scol_ == zcol_)
            fail("--series names " + zdesc + " " + quote_input(how_.series));
        if (is_computed_column(how_.series))
            fail("the series column " + quote_input(how_.series) +
                 " has the name of an output column (index, z, lfdr, reject, qvalue): rename it");
        role_[std::size_t(scol_)] |= 2;
    }
    if (!how_.position.empty()) {
        pcol_ = find(how_.position, "--position");
        if (pcol_ == zcol_)
            fail("--position names " + zdesc + " " + quote_input(how_.position));
        role_[std::size_t(pcol_)] |= 4;
    }
    bool series_listed = false;
    for (const auto &k : how_.keep)
        if (!how_.series.empty() && k == how_.series)
            series_listed = true;
    if (!how_.series.empty() && !series_listed) {
        t_.kept_names.push_back(how_.series);
        t_.kept_source.push_back(-1);
    }
    for (const auto &k : how_.keep) {
        const int c = find(k, "--keep");
        t_.kept_names.push_back(k);
        if (c == scol_) {
            t_.kept_source.push_back(-1);
            continue;
        }
        if (slot_[std::size_t(c)] < 0) {
            slot_[std::size_t(c)] = t_.stored_fields++;
            stored_cols_.push_back(c);
            role_[std::size_t(c)] |= 8;
        }
        t_.kept_source.push_back(slot_[std::size_t(c)]);
    }
    if (!how_.column2.empty()) {
        const int c = find(how_.column2, how_.column2_option.c_str());
        if (c == zcol_)
            fail(how_.column_option + " and " + how_.column2_option + " name the same column " + quote_input(how_.column2));
        if (slot_[std::size_t(c)] < 0) {
            slot_[std::size_t(c)] = t_.stored_fields++;
            stored_cols_.push_back(c);
            role_[std::size_t(c)] |= 8;
        }
        t_.column2_slot = slot_[std::size_t(c)];
    }
    if (t_.stored_fields > 0) {
        t_.offsets.push_back(0);
        if (rows > 0)
            reserve_hint(t_.offsets, rows + 1);
    }
}

void Reader::add_row() {
    const int64_t row = t_.rows;
    if (int(fields_.size()) != t_.columns) {
        std::string msg = std::to_string(fields_.size()) + (fields_.size() == 1 ? " field, " : " fields, ") +
                          (t_.header ? "the header has " : "the first line has ") + std::to_string(t_.columns);
        if (delim_ == ',' && fields_.size() > std::size_t(t_.columns)) {
            // "0,5" split in two: name what was seen.
            for (std::size_t i = 0; i + 1 < fields_.size(); ++i) {
                const std::string two = field_text(fields_[i]) + "," + field_text(fields_[i + 1]);
                if (!fields_[i].quoted && decimal_comma(two)) {
                    msg += "; " + quote_input(two) + " looks like a number with a decimal comma: write a decimal point";
                    break;
                }
            }
        }
        fail(msg);
    }
    if (sink_.z && std::size_t(row) >= sink_.rows)
        throw Overflow{};
    if (record_line_ != last_line_ + 1 || row == 0)
        t_.line_marks.emplace_back(row, record_line_);
    last_line_ = record_line_;

    const Field &zf = fields_[std::size_t(zcol_)];
    const std::string_view ztext(zf.p, zf.n);
    double z = std::numeric_limits<double>::quiet_NaN();
    bool dropped = false;
    const std::string &zname = zname_;
    if (is_missing(ztext)) {
        if (!how_.drop_missing)
            fail("missing " + how_.column_what + " (" + (ztext.find("NA") != std::string_view::npos ? "NA" : "empty") +
                 ") in " + zname + "; --missing drop leaves such rows out of the fit");
        dropped = true;
        t_.dropped.push_back(row);
    } else {
        switch (parse_double(ztext, z)) {
        case NumberStatus::ok:
            break;
        case NumberStatus::not_finite:
            fail((how_.column2.empty() ? std::string("z") : how_.column_what) + " must be finite, got " + quote_input(ztext));
        case NumberStatus::out_of_range:
            fail(quote_input(ztext) + " is beyond the range of a double (" + zname + ")");
        default: {
            std::string hint;
            if (decimal_comma(ztext))
                hint = ": a decimal comma? write a decimal point";
            else if (row == 0 && !t_.header)
                hint = guess();  // the first line itself, taken for data
            fail(quote_input(ztext) + " is not a number (" + zname + ")" + hint);
        }
        }
    }
    if (sink_.z)
        sink_.z[row] = z;
    else
        t_.z.push_back(z);
    if (scol_ >= 0) {
        const Field &sf = fields_[std::size_t(scol_)];
        std::string_view s(sf.p, sf.n);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        if (s.empty())
            fail("empty series field (column " + quote_input(how_.series) + ")");
        int32_t code;
        if (last_code_ >= 0 && t_.series_names[std::size_t(last_code_)] == s) {
            code = last_code_;
        } else {
            auto it = codes_.find(std::string(s));
            if (it == codes_.end()) {
                if (t_.series_names.size() >= std::size_t(std::numeric_limits<int32_t>::max()))
                    fail("too many series");
                code = int32_t(t_.series_names.size());
                t_.series_names.emplace_back(s);
                codes_.emplace(std::string(s), code);
            } else {
                code = it->second;
            }
            last_code_ = code;
        }
        if (sink_.z)
            sink_.series[row] = code;
        else
            t_.series.push_back(code);
    }
    if (pcol_ >= 0) {
        const Field &pf = fields_[std::size_t(pcol_)];
        const std::string_view ptext(pf.p, pf.n);
        double pos = std::numeric_limits<double>::quiet_NaN();
        // An integer is kept exactly as well; its double is the same correctly rounded value
        // that parsing its text as a double gives.
        int64_t whole = Table::kNotWhole;
        NumberStatus st = parse_int(ptext, whole);
        if (st == NumberStatus::ok && whole != Table::kNotWhole) {
            pos = double(whole);
        } else if (st == NumberStatus::out_of_range || st == NumberStatus::ok) {
            fail("the position " + quote_input(ptext) + " is an integer beyond the 64-bit range -(2^63 - 1) .. " +
                 "2^63 - 1 (column " + quote_input(how_.position) + "); give positions within it");
        } else {
            whole = Table::kNotWhole;
            st = parse_double(ptext, pos);
        }
        if (st != NumberStatus::ok) {
            if (!(dropped && st == NumberStatus::empty) && !(dropped && is_missing(ptext)))
                fail("the position " + quote_input(ptext) + " is not a finite number (column " +
                     quote_input(how_.position) + ")");
            pos = std::numeric_limits<double>::quiet_NaN();
        }
        if (sink_.z) {
            sink_.position[row] = pos;
            sink_.position_whole[row] = whole;
        } else {
            t_.position.push_back(pos);
            t_.position_whole.push_back(whole);
        }
    }
    if (t_.stored_fields > 0) {
        std::size_t need = 0;
        for (int c : stored_cols_)
            need += varint_size(fields_[std::size_t(c)].n) + fields_[std::size_t(c)].n;
        char *a;
        if (sink_.z) {
            if (need > sink_.bytes - sink_.used)
                throw Overflow{};
            sink_.offsets[row] = sink_.arena_at + sink_.used;
            a = sink_.arena + sink_.used;
            sink_.used += need;
        } else {
            const std::size_t at = t_.arena.size();
            t_.arena.resize(at + need);
            t_.offsets.push_back(at + need);
            a = t_.arena.data() + at;
        }
        for (int c : stored_cols_) {
            const auto &f = fields_[std::size_t(c)];
            uint64_t len = f.n;
            do {
                unsigned char b = static_cast<unsigned char>(len & 0x7f);
                len >>= 7;
                if (len)
                    b |= 0x80;
                *a++ = char(b);
            } while (len);
            std::memcpy(a, f.p, f.n);
            a += f.n;
        }
        if (!sink_.z && t_.rows == 4095 && how_.size_hint > 0 && t_.offsets.capacity() > 8192) {
            // The arena's share per row is known now: room for all rows at once.
            const double per_row = double(t_.arena.size()) / 4096.0;
            reserve_hint(t_.arena, std::size_t(per_row * double(t_.offsets.capacity()) * 1.1));
        }
    }
    ++t_.rows;
}

Table Reader::run() {
    bool need = src_ != nullptr;  // a text in memory is all there from the start
    for (;;) {
        if (stop_at_rows_ && !first_)
            break;
        if (need) {
            if (!fill() && begin_ == end_)
                break;
            need = false;
        }
        if (begin_ == end_) {
            if (eof_)
                break;
            need = true;
            continue;
        }
        if (!delim_) {
            // The delimiter comes from the first line that is neither blank nor a comment.
            if (!eof_) {
                const char *p = data() + begin_, *e = data() + end_;
                if (!std::memchr(p, '\n', std::size_t(e - p)) && !std::memchr(p, '\r', std::size_t(e - p))) {
                    need = true;
                    continue;
                }
            }
            const std::string raw = raw_line();
            if (raw.empty() || raw[0] == '#' || raw.find_first_not_of(" \t") == std::string::npos) {
                set_delimiter(',');
                bool skip;
                const bool complete = scan(skip);
                delim_ = 0;
                if (!complete)
                    need = true;  // e.g. a '\r' at the end of the buffer: is a '\n' next?
                continue;
            }
            detect_delimiter();
        }
        bool skip;
        if (!scan(skip)) {
            if (eof_ && begin_ == end_)
                break;
            need = true;
            continue;
        }
        if (skip)
            continue;
        if (first_) {
            first_ = false;
            // --header yes or no; else a line of several fields names the columns when any of
            // them is not a value, and a line of one field when that does not even start like
            // a number (so that a mistyped first value is refused, not taken for a name).
            bool header = how_.header == 1;
            std::size_t decided = 0;
            if (how_.header < 0) {
                if (fields_.size() == 1) {
                    header = !looks_numeric(std::string_view(fields_[0].p, fields_[0].n));
                } else {
                    for (std::size_t i = 0; i < fields_.size() && !header; ++i)
                        if (!reads_as_value(std::string_view(fields_[i].p, fields_[i].n))) {
                            header = true;
                            decided = i;
                        }
                }
                const std::string l = "line " + std::to_string(record_line_);
                if (header)
                    guess_ = l + " was taken for the header as its field " +
                             quote_input(std::string_view(fields_[decided].p, fields_[decided].n), 40) +
                             " is not a number; --header no reads it as data";
                else if (fields_.size() == 1)
                    guess_ = l + " was taken for data as it starts like a number; --header yes reads it as the header";
                else
                    guess_ = "every field of " + l + " reads as a value, so it was taken for data; --header yes "
                             "reads it as the header";
            }
            t_.header = header;
            t_.delimiter = delim_;
            std::vector<std::string> names;
            for (const Field &f : fields_)
                names.push_back(field_text(f));
            if (header) {
                t_.header_line = record_line_;
                setup_columns(names);
                continue;
            }
            setup_columns(names);
        }
        add_row();
    }
    if (stop_at_rows_)
        return Table();
    if (first_)
        throw InputError(how_.name + ": no values (the input is empty)");
    if (t_.rows == 0 && !piece_)
        throw InputError(how_.name + ": no values after the header line");
    t_.delimiter = delim_;
    return std::move(t_);
}

} // namespace qapp::reading
