// The table reader. Hand-written: no Debian library reads CSV and TSV at this speed while
// keeping the exact line of every record (quoted fields may span lines), the byte-level
// refusals (NUL, control bytes, stray quotes) and verbatim fields without a string per field.
// Values go through parse_double (std::from_chars).
#include "table.h"

#include "errors.h"
#include "numbers.h"
#include "source.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>

namespace qapp {

bool is_computed_column(std::string_view name) {
    return name == "index" || name == "z" || name == "lfdr" || name == "reject" || name == "qvalue";
}

int64_t Table::line_of(int64_t row) const {
    auto it = std::upper_bound(line_marks.begin(), line_marks.end(), row,
                               [](int64_t r, const std::pair<int64_t, int64_t> &m) { return r < m.first; });
    if (it == line_marks.begin())
        return row + 1;
    --it;
    return it->second + (row - it->first);
}

std::string_view Table::stored(int64_t row, int s) const {
    const char *p = arena.data() + offsets[std::size_t(row)];
    for (int i = 0;; ++i) {
        uint64_t len = 0;
        int shift = 0;
        for (;;) {
            const unsigned char b = static_cast<unsigned char>(*p++);
            len |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                break;
            shift += 7;
        }
        if (i == s)
            return std::string_view(p, std::size_t(len));
        p += len;
    }
}

namespace {

constexpr std::size_t kMaxRecord = std::size_t(1) << 28;

struct Field {
    const char *p;
    std::size_t n;
    bool quoted;
};

enum : unsigned char { kPlain = 0, kDelim = 1, kEnd = 2, kQuote = 3, kBad = 4 };

std::string where(const std::string &name, int64_t line) { return name + ":" + std::to_string(line) + ": "; }

// "1,5" or "-0,25": what a decimal comma makes of a number.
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
    return i > d1;
}

// An error met while reading a piece of a text split for parallel reading: its line counts
// from the piece's first line, and it is named with the file's line once the lines before the
// piece are known.
struct PieceError {
    int64_t line;
    std::string what;
    bool unclosed_quote;  // maybe only because the piece ends inside a quoted field
};

// A piece that has more rows or kept bytes than the room given to it (see read_parallel).
struct Overflow {};

std::size_t varint_size(uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Line ends in [p, p + n) as the reader counts them: "\n", "\r\n" and "\r" alone.
std::size_t line_ends(const char *p, std::size_t n) {
    if (n == 0)
        return 0;
    std::size_t k = std::size_t(p[n - 1] == '\n' || p[n - 1] == '\r');
    // '&', not '&&': the loop then has no branch and is vectorised.
    for (std::size_t i = 0; i + 1 < n; ++i)
        k += std::size_t(p[i] == '\n') + std::size_t((p[i] == '\r') & (p[i + 1] != '\n'));
    return k;
}

class Reader {
public:
    Reader(ByteSource &src, const ReadOptions &how)
        : src_(&src), how_(how), chunk_(std::max<std::size_t>(how.buffer, 16)), buf_(chunk_ + 1) {}
    // A text in memory, read in place.
    Reader(const char *text, std::size_t n, const ReadOptions &how) : how_(how), chunk_(0), mem_(text) {
        end_ = n;
        eof_ = true;
        started_ = true;
        if (n >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
            begin_ = 3;
    }

    Table run();
    // Up to the first data row (header and column set-up included); then `consumed` bytes of
    // the text (ending at a record end) and `lines` lines have been read.
    void run_prefix(std::size_t &consumed, int64_t &lines);
    // Reads a piece of the text after the prefix with the set-up of `prefix`; errors are
    // PieceErrors. *lines: the piece's lines.
    Table run_piece(const Reader &prefix, int64_t *lines);
    bool started_rows() const { return !first_; }
    // The whole text, in pieces on `threads` threads where that reads as the whole would.
    static Table read_parallel(const char *text, std::size_t n, const ReadOptions &how, int threads,
                               std::size_t serial_below);

private:
    ByteSource *src_ = nullptr;
    const ReadOptions &how_;
    std::size_t chunk_;
    std::vector<char> buf_;
    const char *mem_ = nullptr;   // the text when it is read in place
    bool piece_ = false;          // errors are PieceErrors
    bool stop_at_rows_ = false;   // run_prefix: stop before the second data row
    const char *data() const { return mem_ ? mem_ : buf_.data(); }
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    int64_t line_ = 1;          // line of the next record's first byte
    int64_t record_line_ = 1;   // line of the record being read
    std::vector<Field> fields_;
    std::string scratch_;
    unsigned char cls_[256];
    char delim_ = 0;
    bool first_ = true;
    bool started_ = false;      // BOM looked at

    Table t_;
    // A piece read in parallel writes its rows straight into the table's arrays, at its own
    // rows and arena bytes; more than `rows` rows or `bytes` bytes is an Overflow.
    struct Sink {
        double *z = nullptr;  // null: rows go to t_
        int32_t *series = nullptr;
        double *position = nullptr;
        uint64_t *offsets = nullptr;  // the start of each row's kept fields
        char *arena = nullptr;
        std::size_t rows = 0, bytes = 0;
        uint64_t arena_at = 0;        // arena[0]'s offset in the table's arena
        std::size_t used = 0;         // arena bytes written
    } sink_;
    // Per input column: what it is for.
    std::vector<unsigned char> role_;
    std::vector<int> slot_;     // stored field index, or -1
    std::vector<int> stored_cols_;  // input column of each stored field
    int zcol_ = -1, scol_ = -1, pcol_ = -1;
    std::string zname_;         // the z column as messages name it
    std::unordered_map<std::string, int32_t> codes_;
    int32_t last_code_ = -1;
    int64_t last_line_ = 0;

    [[noreturn]] void fail(const std::string &what) const {
        if (piece_)
            throw PieceError{record_line_, what, false};
        throw InputError(where(how_.name, record_line_) + what);
    }

    bool fill();
    // Reads one record at buf_[begin_]. Returns false when more bytes are needed.
    bool scan(bool &skip);
    void set_delimiter(char d);
    void detect_delimiter();
    void header_or_first(std::vector<std::string> &names, bool &is_header);
    void setup_columns(const std::vector<std::string> &names);
    void add_row();
    std::string field_text(const Field &f) const { return std::string(f.p, f.n); }
    std::string raw_line() const;
    // Bytes per line in what is buffered now, for the size estimate.
    std::size_t bytes_per_row() const {
        // A few MB suffice (the whole of an in-memory text would cost a pass over it).
        const char *p = data() + begin_, *e = data() + std::min(end_, begin_ + (std::size_t(1) << 22));
        const std::size_t lines = std::size_t(std::count(p, e, '\n')) + std::size_t(std::count(p, e, '\r'));
        return lines ? std::size_t(e - p) / lines : std::size_t(e - p) + 1;
    }
};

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
}

bool Reader::fill() {
    if (eof_)
        return false;
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // At least twice what is pending: a record that did not fit is scanned again only
    // O(log length) times.
    const std::size_t want = std::max(chunk_ / 2, 2 * end_ + 1);
    if (want + 1 > buf_.size()) {
        if (want > kMaxRecord)
            fail("a record longer than " + std::to_string(kMaxRecord >> 20) + " MB");
        buf_.resize(std::max(want + 1, 2 * buf_.size()));
    }
    while (end_ < want) {
        const std::size_t r = src_->read(buf_.data() + end_, buf_.size() - 1 - end_);
        if (r == 0) {
            eof_ = true;
            break;
        }
        end_ += r;
    }
    if (!started_ && (end_ >= 3 || eof_)) {
        started_ = true;
        if (end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0)
            begin_ = 3;
    }
    return true;
}

std::string Reader::raw_line() const {
    const char *p = data() + begin_, *e = data() + end_;
    const char *q = p;
    while (q < e && *q != '\n' && *q != '\r')
        ++q;
    return std::string(p, q);
}

void Reader::detect_delimiter() {
    if (how_.delimiter) {
        set_delimiter(how_.delimiter);
        return;
    }
    const std::string line = raw_line();
    const bool tab = line.find('\t') != std::string::npos, comma = line.find(',') != std::string::npos;
    set_delimiter(tab && !comma ? '\t' : ',');
}

bool Reader::scan(bool &skip) {
    const char *const base = data();
    const char *p = base + begin_;
    const char *const e = base + end_;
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
        if (q == e && !eof_)
            return false;
        if (q < e && *q == '\r') {
            if (q + 1 == e && !eof_)
                return false;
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
    for (;;) {
        const char *f = p;
        const char *s = p;
        while (s < e && (*s == ' ' || (*s == '\t' && delim_ != '\t')))
            ++s;
        if (s < e && *s == '"') {
            // Quoted: "" stands for one quote; delimiters and line ends inside are text.
            const char *q = s + 1;
            const std::size_t at = scratch_.size();
            bool escaped = false;
            const char *start = q;
            for (;;) {
                const char *hit = static_cast<const char *>(std::memchr(q, '"', std::size_t(e - q)));
                if (!hit) {
                    if (!eof_)
                        return false;
                    if (piece_)
                        throw PieceError{record_line_, "a quoted field is never closed", true};
                    fail("a quoted field is never closed");
                }
                if (hit + 1 == e && !eof_)
                    return false;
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
            while (p < e && (*p == ' ' || (*p == '\t' && delim_ != '\t')))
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
            if (!eof_)
                return false;
            break;
        }
        if (*p == delim_) {
            ++p;
            continue;
        }
        // A line end: \n, \r\n or \r alone.
        if (*p == '\r') {
            if (p + 1 == e && !eof_)
                return false;
            if (p + 1 < e && p[1] == '\n')
                ++p;
        }
        ++p;
        ++line;
        break;
    }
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
    auto find = [&](const std::string &want, const char *what) -> int {
        int found = -1, count = 0;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == want) {
                found = int(i);
                ++count;
            }
        if (!t_.header)
            fail(std::string(what) + " " + quote_input(want) + " needs a header line naming the columns, and line " +
                 std::to_string(record_line_) + " is data");
        if (count == 0) {
            std::string hint;
            if (!names.empty() && names[0].find(';') != std::string::npos)
                hint = " (semicolons: is this a table with decimal commas? write decimal points and commas or tabs between fields)";
            fail(std::string("no column named ") + quote_input(want) + " for " + what + " (the header has " + list() + ")" + hint);
        }
        if (count > 1)
            fail("the header has " + std::to_string(count) + " columns named " + quote_input(want) + "; " + what +
                 " needs one");
        return found;
    };
    if (!how_.column.empty()) {
        zcol_ = find(how_.column, "--column");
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
            fail("no column named 'z' (the header has " + list() + "); choose one with --column NAME");
    } else {
        if (names.size() != 1) {
            std::string hint;
            const std::string two = names.size() == 2 ? names[0] + "," + names[1] : "";
            if (delim_ == ',' && names.size() == 2 && decimal_comma(two))
                hint = "; " + quote_input(two) + " looks like a number with a decimal comma: write a decimal point";
            fail(std::to_string(names.size()) + " fields and no header line naming the columns" + hint);
        }
        zcol_ = 0;
    }
    role_[std::size_t(zcol_)] |= 1;
    t_.z_column = t_.header ? names[std::size_t(zcol_)] : "";
    zname_ = t_.header ? "column " + quote_input(t_.z_column) : "the z-value";
    // Room for the expected rows up front: growing by copies would touch every array twice.
    // Untouched capacity costs address space, not memory.
    if (how_.size_hint > 0) {
        const std::size_t rows = std::size_t(double(how_.size_hint) / std::max<double>(8.0, double(bytes_per_row())) * 1.1) + 1024;
        t_.z.reserve(rows);
        if (!how_.series.empty())
            t_.series.reserve(rows);
        if (!how_.position.empty())
            t_.position.reserve(rows);
    }
    if (!how_.series.empty()) {
        scol_ = find(how_.series, "--series");
        if (scol_ == zcol_)
            fail("--series names the z column " + quote_input(how_.series));
        if (is_computed_column(how_.series))
            fail("the series column " + quote_input(how_.series) +
                 " has the name of an output column (index, z, lfdr, reject, qvalue): rename it");
        role_[std::size_t(scol_)] |= 2;
    }
    if (!how_.position.empty()) {
        pcol_ = find(how_.position, "--position");
        if (pcol_ == zcol_)
            fail("--position names the z column " + quote_input(how_.position));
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
    if (t_.stored_fields > 0) {
        t_.offsets.push_back(0);
        if (how_.size_hint > 0) {
            const std::size_t rows = std::size_t(double(how_.size_hint) / std::max<double>(8.0, double(bytes_per_row())) * 1.1) + 1024;
            t_.offsets.reserve(rows + 1);
        }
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
            fail(std::string("missing z-value (") + (ztext.find("NA") != std::string_view::npos ? "NA" : "empty") +
                 ") in " + zname + "; --missing drop leaves such rows out of the fit");
        dropped = true;
        t_.dropped.push_back(row);
    } else {
        switch (parse_double(ztext, z)) {
        case NumberStatus::ok:
            break;
        case NumberStatus::not_finite:
            fail("z must be finite, got " + quote_input(ztext));
        case NumberStatus::out_of_range:
            fail(quote_input(ztext) + " is beyond the range of a double (" + zname + ")");
        default: {
            std::string hint;
            if (decimal_comma(ztext))
                hint = ": a decimal comma? write a decimal point";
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
        const NumberStatus st = parse_double(ptext, pos);
        if (st != NumberStatus::ok) {
            if (!(dropped && st == NumberStatus::empty) && !(dropped && is_missing(ptext)))
                fail("the position " + quote_input(ptext) + " is not a finite number (column " +
                     quote_input(how_.position) + ")");
            pos = std::numeric_limits<double>::quiet_NaN();
        }
        if (sink_.z)
            sink_.position[row] = pos;
        else
            t_.position.push_back(pos);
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
            t_.arena.reserve(std::size_t(per_row * double(t_.offsets.capacity()) * 1.1));
        }
    }
    ++t_.rows;
}

Table Reader::run() {
    bool need = true;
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
            bool header = true;
            for (const Field &f : fields_)
                if (looks_numeric(std::string_view(f.p, f.n)))
                    header = false;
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

void Reader::run_prefix(std::size_t &consumed, int64_t &lines) {
    stop_at_rows_ = true;
    run();
    stop_at_rows_ = false;
    consumed = begin_;
    lines = line_ - 1;
}

Table Reader::run_piece(const Reader &pr, int64_t *lines) {
    piece_ = true;
    begin_ = 0;  // no byte-order mark in the middle of a text
    delim_ = pr.delim_;
    std::memcpy(cls_, pr.cls_, sizeof cls_);
    first_ = false;
    t_.columns = pr.t_.columns;
    t_.header = pr.t_.header;
    t_.header_line = pr.t_.header_line;
    t_.z_column = pr.t_.z_column;
    t_.stored_fields = pr.t_.stored_fields;
    t_.kept_names = pr.t_.kept_names;
    t_.kept_source = pr.t_.kept_source;
    t_.delimiter = pr.t_.delimiter;
    role_ = pr.role_;
    slot_ = pr.slot_;
    stored_cols_ = pr.stored_cols_;
    zcol_ = pr.zcol_;
    scol_ = pr.scol_;
    pcol_ = pr.pcol_;
    zname_ = pr.zname_;
    Table t = run();
    *lines = line_ - 1;
    return t;
}

// The pieces start at line starts chosen blindly, which are record starts unless a quoted
// field spans the cut. A piece read from a record start that ends inside a quoted field fails
// with an unclosed quote, and only then; so if every piece before piece k reads cleanly, piece
// k starts at a record start and reads exactly as the whole text would from there: its first
// error is the text's first error, on the line its piece's line plus the lines before it. An
// unclosed quote before the last piece sends the whole text to the serial reader.
Table Reader::read_parallel(const char *text, std::size_t n, const ReadOptions &how, int threads,
                            std::size_t serial_below) {
    auto serial = [&]() {
        ReadOptions h = how;
        h.size_hint = n;
        Reader r(text, n, h);
        return r.run();
    };
    if (threads <= 1 || n < serial_below)
        return serial();
    ReadOptions ph = how;
    ph.size_hint = 0;
    Reader prefix(text, n, ph);
    std::size_t at = 0;
    int64_t lines0 = 0;
    prefix.run_prefix(at, lines0);
    if (!prefix.started_rows() || at >= n)
        return serial();
    std::vector<std::size_t> cuts{at};
    for (int k = 1; k < threads; ++k) {
        const std::size_t nominal = at + std::size_t(double(n - at) * k / threads);
        if (nominal <= cuts.back())
            continue;
        const char *hit = static_cast<const char *>(std::memchr(text + nominal, '\n', n - nominal));
        if (!hit)
            break;
        const std::size_t cut = std::size_t(hit - text) + 1;
        if (cut >= n)
            break;
        if (cut > cuts.back())
            cuts.push_back(cut);
    }
    cuts.push_back(n);
    const std::size_t pieces = cuts.size() - 1;

    // Every piece writes its rows straight into the table's arrays, from where the pieces
    // before it could have ended at most. A piece cut at a line start that reads cleanly has
    // at most one row per line end and the last piece one more. Its kept fields take at most
    // its bytes plus 1/32 and one byte: a field of n bytes is stored as a varint length and n
    // bytes and written with at least n + 1 (the delimiter or line end after it; only the
    // text's last field may lack it), and the varint's excess over that one byte is 0 below
    // 128 bytes and at most n/32 from there; a field quoted or with doubled quotes is stored
    // shorter than it is written. Rows short of the bound (comments, blank lines, fields over
    // several lines) leave a gap, closed below; arena bytes short of it stay unused, as the
    // rows are addressed by their offsets. The table is the prefix reader's, which the pieces
    // take their set-up from, until it is returned.
    Table &out = prefix.t_;
    const bool stored = out.stored_fields > 0;
    std::vector<std::size_t> base(pieces), room(pieces), abase(pieces), bytes(pieces);
    qcommon::run_workers(int(pieces), [&](int wi) {
        const std::size_t i = std::size_t(wi);
        room[i] = line_ends(text + cuts[i], cuts[i + 1] - cuts[i]) + (i + 1 == pieces);
    });
    const std::size_t prefix_arena = out.arena.size();
    std::size_t bound = std::size_t(out.rows), abound = prefix_arena;
    for (std::size_t i = 0; i < pieces; ++i) {
        base[i] = bound;
        bound += room[i];
        const std::size_t len = cuts[i + 1] - cuts[i];
        bytes[i] = stored ? len + len / 32 + 64 : 0;
        abase[i] = abound;
        abound += bytes[i];
    }
    // Sized without filling (the columns' allocator leaves elements uninitialised): what is
    // written is written once, by the thread that reads it, which so takes the fresh pages'
    // faults as well; untouched room costs address space, not memory.
    auto grow = [](auto &v, std::size_t size) {
        v.reserve(size);
        huge_pages(v.data(), v.capacity() * sizeof v[0]);
        v.resize(size);
    };
    grow(out.z, bound);
    if (prefix.scol_ >= 0)
        grow(out.series, bound);
    if (prefix.pcol_ >= 0)
        grow(out.position, bound);
    if (stored) {
        grow(out.offsets, bound + 1);
        grow(out.arena, abound);
    }

    std::vector<Table> parts(pieces);
    std::vector<int64_t> lines(pieces, 0);
    std::vector<std::size_t> used(pieces, 0);
    std::vector<std::unique_ptr<PieceError>> perr(pieces);
    std::vector<std::exception_ptr> other(pieces);
    std::vector<char> overflow(pieces, 0);
    qcommon::run_workers(int(pieces), [&](int wi) {
        const std::size_t i = std::size_t(wi);
        try {
            Reader r(text + cuts[i], cuts[i + 1] - cuts[i], how);
            Sink &k = r.sink_;
            k.z = out.z.data() + base[i];
            k.series = prefix.scol_ >= 0 ? out.series.data() + base[i] : nullptr;
            k.position = prefix.pcol_ >= 0 ? out.position.data() + base[i] : nullptr;
            k.offsets = stored ? out.offsets.data() + base[i] : nullptr;
            k.arena = stored ? out.arena.data() + abase[i] : nullptr;
            k.rows = room[i];
            k.bytes = bytes[i];
            k.arena_at = abase[i];
            parts[i] = r.run_piece(prefix, &lines[i]);
            used[i] = k.used;
        } catch (const Overflow &) {
            overflow[i] = 1;
        } catch (const PieceError &e) {
            perr[i] = std::make_unique<PieceError>(e);
        } catch (...) {
            other[i] = std::current_exception();
        }
    });
    // Cannot happen (the bounds above hold); if it did, one reading gives the table all the same.
    if (std::find(overflow.begin(), overflow.end(), 1) != overflow.end()) {
        parts.clear();
        out = Table();
        return serial();
    }
    int64_t base_line = lines0;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (other[i])
            std::rethrow_exception(other[i]);
        if (perr[i]) {
            if (perr[i]->unclosed_quote && i + 1 < pieces) {
                parts.clear();
                out = Table();
                return serial();
            }
            throw InputError(where(how.name, base_line + perr[i]->line) + perr[i]->what);
        }
        base_line += lines[i];
    }

    // Joined in file order: rows, lines and series codes as one reading of the text gives them.
    std::vector<int64_t> row0(pieces);
    std::vector<std::vector<int32_t>> maps(pieces);
    std::vector<char> renamed(pieces, 0);
    std::unordered_map<std::string, int32_t> codes;
    for (std::size_t c = 0; c < out.series_names.size(); ++c)
        codes.emplace(out.series_names[c], int32_t(c));
    int64_t rows = out.rows, last_line = prefix.last_line_;
    uint64_t arena_end = prefix_arena;
    base_line = lines0;
    for (std::size_t i = 0; i < pieces; ++i) {
        Table &p = parts[i];
        row0[i] = rows;
        if (p.rows > 0) {
            for (const auto &m : p.line_marks) {
                const int64_t l = base_line + m.second;
                // The piece marks its first row always; the text only where lines skip.
                if (m.first == 0 && l == last_line + 1 && rows > 0)
                    continue;
                out.line_marks.emplace_back(rows + m.first, l);
            }
            last_line = base_line + p.line_of(p.rows - 1);
            arena_end = abase[i] + used[i];
        }
        for (int64_t r : p.dropped)
            out.dropped.push_back(rows + r);
        if (prefix.scol_ >= 0) {
            maps[i].resize(p.series_names.size());
            for (std::size_t c = 0; c < p.series_names.size(); ++c) {
                auto it = codes.find(p.series_names[c]);
                if (it == codes.end()) {
                    if (out.series_names.size() >= std::size_t(std::numeric_limits<int32_t>::max()))
                        throw InputError(how.name + ": too many series");
                    it = codes.emplace(p.series_names[c], int32_t(out.series_names.size())).first;
                    out.series_names.push_back(p.series_names[c]);
                }
                maps[i][c] = it->second;
                renamed[i] |= char(maps[i][c] != int32_t(c));
            }
        }
        rows += p.rows;
        base_line += lines[i];
    }
    // The pieces' series codes as the whole text numbers them.
    qcommon::run_workers(int(pieces), [&](int wi) {
        const std::size_t i = std::size_t(wi);
        if (renamed[i])
            for (int64_t r = 0; r < parts[i].rows; ++r)
                out.series[base[i] + std::size_t(r)] = maps[i][std::size_t(out.series[base[i] + std::size_t(r)])];
    });
    // The gaps closed, in file order (each piece moves down, over room already read).
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = base[i], to = std::size_t(row0[i]), m = std::size_t(parts[i].rows);
        if (from == to || m == 0)
            continue;
        std::memmove(out.z.data() + to, out.z.data() + from, m * sizeof(double));
        if (prefix.scol_ >= 0)
            std::memmove(out.series.data() + to, out.series.data() + from, m * sizeof(int32_t));
        if (prefix.pcol_ >= 0)
            std::memmove(out.position.data() + to, out.position.data() + from, m * sizeof(double));
        if (stored)
            std::memmove(out.offsets.data() + to, out.offsets.data() + from, m * sizeof(uint64_t));
    }
    parts.clear();
    out.z.resize(std::size_t(rows));
    if (prefix.scol_ >= 0)
        out.series.resize(std::size_t(rows));
    if (prefix.pcol_ >= 0)
        out.position.resize(std::size_t(rows));
    if (stored) {
        out.offsets.resize(std::size_t(rows) + 1);
        out.offsets[std::size_t(rows)] = arena_end;
        out.arena.resize(std::size_t(arena_end));
    }
    out.rows = rows;
    if (out.rows == 0)
        throw InputError(how.name + ": no values after the header line");
    out.delimiter = prefix.delim_;
    return std::move(out);
}

} // namespace

Table read_table(ByteSource &src, const ReadOptions &how) {
    Reader r(src, how);
    return r.run();
}

Table read_table_text(const char *text, std::size_t n, const ReadOptions &how, int threads,
                      std::size_t serial_below) {
    return Reader::read_parallel(text, n, how, threads, serial_below);
}

} // namespace qapp
