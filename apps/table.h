// Reading a table of z-values (comma, tab or semicolon separated, or whitespace-aligned; plain
// or gzip): the z column, the series and position columns and the kept identifier columns,
// stored compactly; every error names the file and the line.
#ifndef QUORVEL_APPS_TABLE_H
#define QUORVEL_APPS_TABLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qapp {

class ByteSource;

struct ReadOptions {
    std::string name;                // the input as messages name it
    std::string column;              // z column; empty: "z", else the only column
    // z-values computed from two columns: `column` is then the first (read as the z column is,
    // and named in messages by column_option and column_what), and column2 the second, stored as
    // text as a kept column is (but written only if kept) for the caller to parse and convert.
    std::string column2;             // empty: the z column alone
    std::string column_option = "--column", column2_option;
    std::string column_what = "z-value";
    std::string series, position;    // empty: none
    std::vector<std::string> keep;   // copied verbatim, in this order
    // ',', '\t', ';' or ' ' (whitespace-aligned: runs of spaces and tabs separate the fields,
    // blanks at the line's ends are not fields); 0: detect from the first line.
    char delimiter = 0;
    bool drop_missing = false;       // empty/NA z: leave the row out of the fit (else an error)
    std::size_t buffer = std::size_t(1) << 22;  // bytes read at a time (grows for longer records)
    std::size_t max_record = std::size_t(1) << 28;  // longest record (or comment line) taken, in bytes
    // The first record: 1 names the columns, 0 is data, -1 (auto) names them unless every field
    // of it reads as a number.
    int header = -1;
    uint64_t size_hint = 0;          // expected bytes of text (0: unknown), to size the arrays once
};

// Columns the program computes; an input column of one of these names cannot be kept.
bool is_computed_column(std::string_view name);

// An allocator whose resize leaves new elements uninitialised: the columns of a table read in
// pieces are sized at once and then written by the threads that read the pieces, so that the
// fresh pages are touched once, on those threads, instead of zero-filled first on one.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U> &) noexcept {}
    template <class U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};
template <class T>
using Column = std::vector<T, Uninitialised<T>>;

struct Table {
    int64_t rows = 0;                    // data rows
    Column<double> z;                    // per row; NaN for a dropped row
    std::vector<int64_t> dropped;        // rows left out (--missing drop), ascending
    Column<int32_t> series;              // per row (empty without --series)
    std::vector<std::string> series_names;  // by code, in order of first appearance
    Column<double> position;             // per row (empty without --position); NaN when dropped
    // The same positions as 64-bit integers, where the field is an integer (optional sign and
    // digits only), else kNotWhole: a double holds integers exactly only up to 2^53. Emptied by
    // settle_positions unless every fitted row has one.
    Column<int64_t> position_whole;
    static constexpr int64_t kNotWhole = INT64_MIN;

    // Output columns copied from the input, in output order; source -1 is the series column
    // (written from series_names), else the index of the stored field.
    std::vector<std::string> kept_names;
    std::vector<int> kept_source;
    int stored_fields = 0;
    // Row r's stored fields start at arena byte offsets[r], each as a varint length and its
    // bytes (one arena, not a string per field). A text read in pieces leaves unused bytes
    // between the pieces' stretches; offsets[rows] is the end of the last row.
    Column<char> arena;
    Column<uint64_t> offsets;

    char delimiter = ',';                // as ReadOptions::delimiter, never 0
    bool header = false;
    std::string chromosome_column;       // without --series: a header field named like a chromosome
    int64_t header_line = 0;
    std::string z_column;                // the header's name of the z column ("" without header)
    int column2_slot = -1;               // the stored field of ReadOptions::column2, or -1
    int columns = 1;

    // File line on which data row `row` (0-based) starts.
    int64_t line_of(int64_t row) const;
    // Row r's stored field s.
    std::string_view stored(int64_t row, int s) const;

    std::vector<std::pair<int64_t, int64_t>> line_marks;  // (row, line) where rows stop following lines 1:1
};

// Decides how the fit takes the positions: as 64-bit integers when every row with a z-value
// has an integer position (position_whole is kept), else as doubles (position_whole emptied).
// Refuses, as an InputError naming both lines, two distinct integer positions of one series
// that are the same double, which the fit could not tell apart.
void settle_positions(Table &t, const std::string &name);

// Reads the whole table. Throws InputError ("name:line: what").
Table read_table(ByteSource &src, const ReadOptions &how);
// Reads a whole text in memory, split at line starts among `threads` threads: the same table,
// or the same first error, as read_table gives for the same bytes. A text shorter than
// `serial_below` bytes is read on one thread (threads cost more than they save there).
Table read_table_text(const char *text, std::size_t n, const ReadOptions &how, int threads,
                      std::size_t serial_below = std::size_t(1) << 20);
// Reads the table in `raw` (plain, gzip or blocked gzip) on `threads` threads without holding
// its text: the text is cut into pieces of about `piece` bytes as it is read or inflated (on
// the calling thread; blocked gzip's members on the threads), the pieces are read on the other
// threads as they come and joined in order. The same table, or the same first error, as
// read_table over open_table_bytes gives; *gzip tells whether the input was compressed.
Table read_table_threads(std::unique_ptr<ByteSource> raw, const ReadOptions &how, int threads, bool *gzip = nullptr,
                         std::size_t piece = std::size_t(1) << 22);

} // namespace qapp

#endif
