// The result table, formatted with std::to_chars in fixed blocks of rows.
#include "writer.h"

#include "errors.h"
#include "numbers.h"
#include "table.h"
#include "threads.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

namespace qapp {

namespace {

constexpr int64_t kBlockRows = 1 << 15;

// Quoted when the field holds the delimiter, a quote or any control byte (line ends, tabs, the
// bytes that only a quoted field may carry), or starts with '#' (a comment at a line's start):
// so that the output reads back, with this program too, to the same fields.
bool needs_quotes(const char *f, std::size_t n, char delimiter) {
    if (n > 0 && f[0] == '#')
        return true;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(f[i]);
        if (c == static_cast<unsigned char>(delimiter) || c == '"' || c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

class Deflater {
public:
    Deflater() {
        std::memset(&zs_, 0, sizeof zs_);
        // 15 + 16: a gzip wrapper. Level 1: on a study table, three and a half times level 6's
        // speed for a file 7 % larger.
        if (deflateInit2(&zs_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("cannot start gzip compression");
    }
    ~Deflater() { deflateEnd(&zs_); }
    template <class In, class Out>
    void compress(const In &in, Out &out) {
        deflateReset(&zs_);
        out.resize(deflateBound(&zs_, uLong(in.size())) + 64);
        zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        zs_.avail_in = uInt(in.size());
        zs_.next_out = reinterpret_cast<Bytef *>(&out[0]);
        zs_.avail_out = uInt(out.size());
        if (deflate(&zs_, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("gzip compression failed");
        out.resize(out.size() - zs_.avail_out);
    }

private:
    z_stream zs_;
};

// Blanks do not separate empty fields: a whitespace-aligned input is written with tabs.
char output_delimiter(char d) { return d == ' ' ? '\t' : d; }

void header(const Table &t, std::string &out) {
    const char d = output_delimiter(t.delimiter);
    for (const auto &k : t.kept_names) {
        append_field(out, k.data(), k.size(), d);
        out += d;
    }
    out += "index";
    for (const char *c : {"z", "lfdr", "reject", "qvalue"}) {
        out += d;
        out += c;
    }
    out += '\n';
}

// Quoted as append_field does, at p; returns the end.
char *put_field(char *p, const char *f, std::size_t n, char delimiter) {
    const bool quote = needs_quotes(f, n, delimiter);
    if (!quote) {
        std::memcpy(p, f, n);
        return p + n;
    }
    *p++ = '"';
    for (std::size_t i = 0; i < n; ++i) {
        if (f[i] == '"')
            *p++ = '"';
        *p++ = f[i];
    }
    *p++ = '"';
    return p;
}

// A block's bytes; reused from block to block, and grown without being filled first.
using Buffer = Column<char>;

void format_block(const Table &t, const Results &r, int64_t b, Buffer &out) {
    const int64_t r0 = b * kBlockRows, r1 = std::min(t.rows, r0 + kBlockRows);
    const char d = output_delimiter(t.delimiter);
    auto dit = std::lower_bound(t.dropped.begin(), t.dropped.end(), r0);
    int64_t fitted = r0 - int64_t(dit - t.dropped.begin());
    // Formatted through a raw cursor into room reserved row by row: the numbers take at most
    // 4 x 32 bytes, a kept field at most twice its length plus its quotes and delimiter.
    std::size_t used = 0;
    out.resize(std::max(out.capacity(), std::size_t(1) << 20));
    for (int64_t row = r0; row < r1; ++row) {
        std::size_t need = 160;
        for (std::size_t k = 0; k < t.kept_names.size(); ++k) {
            const int src = t.kept_source[k];
            need += 3 + 2 * (src < 0 ? t.series_names[std::size_t(t.series[std::size_t(row)])].size()
                                     : t.stored(row, src).size());
        }
        if (used + need > out.size())
            out.resize(std::max(out.size() * 2, used + need));
        char *p = &out[used];
        for (std::size_t k = 0; k < t.kept_names.size(); ++k) {
            const int src = t.kept_source[k];
            if (src < 0) {
                const std::string &s = t.series_names[std::size_t(t.series[std::size_t(row)])];
                p = put_field(p, s.data(), s.size(), d);
            } else {
                const std::string_view v = t.stored(row, src);
                p = put_field(p, v.data(), v.size(), d);
            }
            *p++ = d;
        }
        p = std::to_chars(p, p + 24, row + 1).ptr;
        *p++ = d;
        const bool dropped = dit != t.dropped.end() && *dit == row;
        if (dropped) {
            ++dit;
            *p++ = d;
            *p++ = d;
            *p++ = d;
            *p++ = '\n';
        } else {
            p = format_double(p, t.z[std::size_t(row)]);
            *p++ = d;
            p = format_double(p, r.lfdr[fitted]);
            *p++ = d;
            *p++ = r.reject[fitted] ? '1' : '0';
            *p++ = d;
            p = format_double(p, r.qvalue[fitted]);
            *p++ = '\n';
            ++fitted;
        }
        used = std::size_t(p - out.data());
    }
    out.resize(used);
}

} // namespace

void append_field(std::string &out, const char *p, std::size_t n, char delimiter) {
    const bool quote = needs_quotes(p, n, delimiter);
    if (!quote) {
        out.append(p, n);
        return;
    }
    out += '"';
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '"')
            out += '"';
        out += p[i];
    }
    out += '"';
}

std::string gzip_member(const std::string &data) {
    Deflater z;
    std::string out;
    z.compress(data, out);
    return out;
}

void write_table(const Table &t, const Results &r, bool gzip, int threads,
                 const std::function<void(const char *, std::size_t)> &sink) {
    const int64_t blocks = (t.rows + kBlockRows - 1) / kBlockRows;
    std::string head;
    header(t, head);
    if (gzip)
        head = gzip_member(head);
    sink(head.data(), head.size());
    // Every block in turn on this thread: for one thread, and whenever no worker can be had.
    auto serial = [&] {
        Deflater z;
        Buffer text, packed;
        for (int64_t b = 0; b < blocks; ++b) {
            format_block(t, r, b, text);
            if (gzip) {
                z.compress(text, packed);
                sink(packed.data(), packed.size());
            } else {
                sink(text.data(), text.size());
            }
        }
    };
    if (threads <= 1 || blocks <= 1) {
        serial();
        return;
    }
    // Workers format block b into slot b % W once the writer has emptied it; the writer takes
    // the slots in block order.
    const int workers = int(std::min<int64_t>(threads, blocks));
    const int64_t W = 2 * int64_t(workers);
    std::vector<Buffer> slot(static_cast<std::size_t>(W));
    std::vector<int64_t> ready(static_cast<std::size_t>(W), -1);   // block held by the slot
    int64_t written = 0;                               // blocks handed to the sink
    std::atomic<int64_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::exception_ptr failure;
    auto work = [&](int) {
        try {
            Deflater z;
            Buffer text, packed;
            for (;;) {
                const int64_t b = next.fetch_add(1);
                if (b >= blocks)
                    return;
                {
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return stop || written > b - W; });
                    if (stop)
                        return;
                }
                // The slot's bytes were written: its buffer comes back to be filled again.
                format_block(t, r, b, text);
                if (gzip)
                    z.compress(text, packed);
                std::lock_guard<std::mutex> lock(mu);
                slot[std::size_t(b % W)].swap(gzip ? packed : text);
                ready[std::size_t(b % W)] = b;
                cv.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu);
            if (!failure)
                failure = std::current_exception();
            stop = true;
            cv.notify_all();
        }
    };
    // The sink, on this thread, in block order.
    auto lead = [&](int started) {
        if (started == 0) {
            serial();
            return;
        }
        try {
            Buffer out;
            for (int64_t b = 0; b < blocks; ++b) {
                {
                    std::unique_lock<std::mutex> lock(mu);
                    cv.wait(lock, [&] { return stop || ready[std::size_t(b % W)] == b; });
                    if (stop)
                        break;
                    out.swap(slot[std::size_t(b % W)]);
                }
                sink(out.data(), out.size());
                std::lock_guard<std::mutex> lock(mu);
                ++written;
                cv.notify_all();
            }
        } catch (...) {
            // The workers stop at their next block, and are joined before this is rethrown.
            std::lock_guard<std::mutex> lock(mu);
            stop = true;
            cv.notify_all();
            throw;
        }
    };
    qcommon::run_beside(workers, work, lead);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace qapp
