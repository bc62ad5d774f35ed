// The table reader's pieces mode: a whole text in memory cut at line starts into one piece per
// thread, each piece read on its own thread with the header's set-up and written straight
// into the table's arrays, then joined in file order; the same table, or the same first error,
// as one reading of the whole text.
#include "table_reader.h"

#include "errors.h"
#include "source.h"
#include "threads.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <unordered_map>

namespace qapp::reading {

namespace {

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

} // namespace

void Reader::run_prefix(std::size_t &consumed, int64_t &lines) {
    stop_at_rows_ = true;
    run();
    stop_at_rows_ = false;
    consumed = begin_;
    lines = line_ - 1;
}

Table Reader::run_piece(const Reader &pr, int64_t *lines, std::size_t rows_hint) {
    piece_ = true;
    begin_ = 0;  // no byte-order mark in the middle of a text
    started_ = true;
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
    if (!sink_.z) {
        t_.z.reserve(rows_hint);
        if (scol_ >= 0)
            t_.series.reserve(rows_hint);
        if (pcol_ >= 0) {
            t_.position.reserve(rows_hint);
            t_.position_whole.reserve(rows_hint);
        }
        if (t_.stored_fields > 0) {
            t_.offsets.reserve(rows_hint + 1);
            t_.offsets.push_back(0);
        }
    }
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
    if (prefix.pcol_ >= 0) {
        grow(out.position, bound);
        grow(out.position_whole, bound);
    }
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
            k.position_whole = prefix.pcol_ >= 0 ? out.position_whole.data() + base[i] : nullptr;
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
        if (prefix.pcol_ >= 0) {
            std::memmove(out.position.data() + to, out.position.data() + from, m * sizeof(double));
            std::memmove(out.position_whole.data() + to, out.position_whole.data() + from, m * sizeof(int64_t));
        }
        if (stored)
            std::memmove(out.offsets.data() + to, out.offsets.data() + from, m * sizeof(uint64_t));
    }
    parts.clear();
    out.z.resize(std::size_t(rows));
    if (prefix.scol_ >= 0)
        out.series.resize(std::size_t(rows));
    if (prefix.pcol_ >= 0) {
        out.position.resize(std::size_t(rows));
        out.position_whole.resize(std::size_t(rows));
    }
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

} // namespace qapp::reading
