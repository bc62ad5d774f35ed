// The table reader's entry points and the Table's accessors. The reader is hand-written: no
// Debian library reads CSV and TSV at this speed while keeping the exact line of every record
// (quoted fields may span lines), the byte-level refusals (NUL, control bytes, stray quotes)
// and verbatim fields without a string per field. Its core is table_reader.cpp; this file
// holds its stream mode (a buffer refilled from a ByteSource); the pieces mode is
// table_pieces.cpp.
#include "table.h"

#include "source.h"
#include "table_reader.h"

#include "errors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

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

void settle_positions(Table &t, const std::string &name) {
    if (t.position_whole.empty())
        return;
    const std::size_t rows = std::size_t(t.rows);
    auto fitted = [&t](std::size_t r) { return !std::isnan(t.z[r]); };
    std::size_t other = rows; // the first fitted row whose position is not an integer
    for (std::size_t r = 0; r < rows && other == rows; ++r)
        if (fitted(r) && t.position_whole[r] == Table::kNotWhole)
            other = r;
    if (other == rows)
        return; // every position an integer: the fit orders them exactly
    // As doubles: integers beyond 2^53 may share one. Two distinct ones in one series would be
    // ordered by file order, not by their values.
    constexpr double kExact = 9007199254740992.0; // 2^53
    std::vector<std::size_t> far;
    for (std::size_t r = 0; r < rows; ++r)
        if (fitted(r) && t.position_whole[r] != Table::kNotWhole && !(std::fabs(t.position[r]) <= kExact))
            far.push_back(r);
    const bool by_series = !t.series.empty();
    auto key = [&](std::size_t r) { // (the row last: the same pair named on every platform)
        return std::make_tuple(by_series ? t.series[r] : 0, t.position[r], t.position_whole[r], r);
    };
    std::sort(far.begin(), far.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (std::size_t i = 1; i < far.size(); ++i) {
        const std::size_t a = far[i - 1], b = far[i];
        if ((!by_series || t.series[a] == t.series[b]) && t.position[a] == t.position[b] &&
            t.position_whole[a] != t.position_whole[b]) {
            const std::size_t lo = std::min(a, b), hi = std::max(a, b);
            throw InputError(name + ":" + std::to_string(t.line_of(int64_t(lo))) + " and line " +
                             std::to_string(t.line_of(int64_t(hi))) + ": the positions " +
                             std::to_string(t.position_whole[lo]) + " and " + std::to_string(t.position_whole[hi]) +
                             " are the same double: the position column is read as doubles (line " +
                             std::to_string(t.line_of(int64_t(other))) +
                             " is not an integer), which cannot tell integers beyond 2^53 apart; "
                             "write every position as an integer");
        }
    }
    Column<int64_t>().swap(t.position_whole);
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

namespace reading {

bool Reader::fill() {
    if (eof_)
        return false;
    if (!src_)
        throw Incomplete{};
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // What is pending is one record (or comment line) not yet ended, all of it but maybe a
    // '\r' at its end: more than max_record + 1 bytes of it are a record too long, wherever
    // it ends (scan() refuses the same records when they are whole in the buffer).
    if (end_ > how_.max_record + 1) {
        record_line_ = line_;
        fail(too_long());
    }
    // At least twice what is pending (a record that did not fit is scanned again only
    // O(log length) times), and enough to tell a record of max_record + 1 bytes.
    const std::size_t want = std::min(std::max(chunk_ / 2, 2 * end_ + 1), how_.max_record + 2);
    if (want + 1 > buf_.size())
        buf_.resize(std::max(want + 1, std::min(2 * buf_.size(), how_.max_record + 3)));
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

} // namespace reading

Table read_table(ByteSource &src, const ReadOptions &how) {
    reading::Reader r(src, how);
    return r.run();
}

Table read_table_text(const char *text, std::size_t n, const ReadOptions &how, int threads,
                      std::size_t serial_below) {
    return reading::Reader::read_parallel(text, n, how, threads, serial_below);
}

Table read_table_threads(std::unique_ptr<ByteSource> raw, const ReadOptions &how, int threads, bool *gzip,
                         std::size_t piece) {
    bool gz = false;
    // The input's bytes read on a thread of their own: the thread that inflates does nothing else.
    if (threads > 1)
        raw = read_ahead(std::move(raw));
    auto pieces = open_text_pieces(std::move(raw), how.name, &gz, threads > 1);
    if (gzip)
        *gzip = gz;
    return reading::Reader::read_streamed(*pieces, how, threads, std::max<std::size_t>(piece, 1));
}

} // namespace qapp
