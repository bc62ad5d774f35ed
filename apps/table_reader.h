// The record reader behind read_table, read_table_text and read_table_threads, inside the table
// library: one scanner of records, header and column set-up and row storage
// (table_reader.cpp), over bytes in one of four modes: a stream refilled from a ByteSource
// (table.cpp), a whole text in memory read in place, pieces of a text in memory read on threads
// at once, each writing its rows straight into the whole table's arrays (table_pieces.cpp), and
// pieces of a stream read on threads as they come and joined in order (table_stream.cpp).
#ifndef QUORVEL_APPS_TABLE_READER_H
#define QUORVEL_APPS_TABLE_READER_H

#include "errors.h"
#include "table.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace qapp {

class ByteSource;
class TextPieces;

namespace reading {

class StreamPipeline;

struct Field {
    const char *p;
    std::size_t n;
    bool quoted;
};

// The class of every byte for the scanner (set_delimiter).
enum : unsigned char { kPlain = 0, kDelim = 1, kEnd = 2, kQuote = 3, kBad = 4 };

inline std::string where(const std::string &name, int64_t line) {
    return name + ":" + std::to_string(line) + ": ";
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

class Reader {
public:
    // The stream mode: the bytes of `src`, read `how.buffer` at a time into a buffer of the
    // reader's own that grows for longer records.
    Reader(ByteSource &src, const ReadOptions &how)
        : how_(how), src_(&src), chunk_(std::max<std::size_t>(how.buffer, 16)), buf_(chunk_ + 1) {}
    // A text in memory, read in place (whole, or a piece of it).
    Reader(const char *text, std::size_t n, const ReadOptions &how) : how_(how), chunk_(0), mem_(text) {
        end_ = n;
        eof_ = true;
        started_ = true;
        if (n >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
            begin_ = 3;
    }

    // Every record to the end: the table, or the first error (InputError, or PieceError for a
    // piece).
    Table run();

    // The pieces mode: the whole text, in pieces on `threads` threads where that reads as the
    // whole would.
    static Table read_parallel(const char *text, std::size_t n, const ReadOptions &how, int threads,
                               std::size_t serial_below);
    // The pieces of a stream on threads (table_stream.cpp).
    static Table read_streamed(TextPieces &pieces, const ReadOptions &how, int threads, std::size_t piece);

private:
    friend class StreamPipeline;
    // The core (table_reader.cpp): records in data()[begin_, end_), the header and the columns'
    // roles, and each row stored in t_ or the sink.
    const ReadOptions &how_;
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

    // How the first line was taken for the header or for data, when that was guessed: said
    // in the messages of what went wrong because of it.
    std::string guess_;
    std::string guess() const { return guess_.empty() ? std::string() : " (" + guess_ + ")"; }
    std::string too_long() const {
        const std::size_t m = how_.max_record;
        return "a record longer than " + (m % (std::size_t(1) << 20) == 0 ? std::to_string(m >> 20) + " MB"
                                                                          : std::to_string(m) + " bytes");
    }
    // Reads one record at data()[begin_]. Returns false when more bytes are needed.
    bool scan(bool &skip);
    void set_delimiter(char d);
    void detect_delimiter();
    void setup_columns(const std::vector<std::string> &names);
    void add_row();
    std::string field_text(const Field &f) const { return std::string(f.p, f.n); }
    std::string raw_line() const;
    // Bytes per line in what is buffered now, for the size estimate.
    std::size_t bytes_per_row() const {
        // A megabyte, some 10^4 lines, suffices: the whole of an in-memory text would cost a pass
        // over it, and the other threads wait for this (4 MB took 3 ms a count).
        const char *p = data() + begin_, *e = data() + std::min(end_, begin_ + (std::size_t(1) << 20));
        const std::size_t lines = std::size_t(std::count(p, e, '\n')) + std::size_t(std::count(p, e, '\r'));
        return lines ? std::size_t(e - p) / lines : std::size_t(e - p) + 1;
    }

    // A text in memory that is not the whole (eof_ false) has been read up to a record that
    // goes on past it.
    struct Incomplete {};
    // The stream mode (table.cpp): more bytes from src_ into buf_; false at the end. Throws
    // Incomplete for a text in memory that is not the whole.
    ByteSource *src_ = nullptr;
    std::size_t chunk_;
    std::vector<char> buf_;
    bool fill();

    // A text in memory, read in place.
    const char *mem_ = nullptr;

    // The pieces mode (table_pieces.cpp).
    bool piece_ = false;          // errors are PieceErrors
    bool stop_at_rows_ = false;   // run_prefix: stop before the second data row
    // A piece read in parallel writes its rows straight into the table's arrays, at its own
    // rows and arena bytes; more than `rows` rows or `bytes` bytes is an Overflow.
    struct Sink {
        double *z = nullptr;  // null: rows go to t_
        int32_t *series = nullptr;
        double *position = nullptr;
        int64_t *position_whole = nullptr;
        uint64_t *offsets = nullptr;  // the start of each row's kept fields
        char *arena = nullptr;
        std::size_t rows = 0, bytes = 0;
        uint64_t arena_at = 0;        // arena[0]'s offset in the table's arena
        std::size_t used = 0;         // arena bytes written
    } sink_;
    // Up to the first data row (header and column set-up included); then `consumed` bytes of
    // the text (ending at a record end) and `lines` lines have been read.
    void run_prefix(std::size_t &consumed, int64_t &lines);
    // Reads a piece of the text after the prefix with the set-up of `prefix`; errors are
    // PieceErrors. *lines: the piece's lines. Rows not written to a sink go to the piece's own
    // table, with room for about `rows_hint` rows.
    Table run_piece(const Reader &prefix, int64_t *lines, std::size_t rows_hint = 0);
    bool started_rows() const { return !first_; }
};

} // namespace reading
} // namespace qapp

#endif
