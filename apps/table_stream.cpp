// The table reader on threads over a stream: the text comes in pieces as it is read or inflated
// (TextPieces), each piece is cut after its last line end (the rest is carried to the front of
// the next), read on a thread of its own with the header's set-up, and joined into the table in
// file order; the text is never held whole. The same table, or the same first error, as one
// reading of the whole stream.
#include "table_reader.h"

#include "errors.h"
#include "source.h"
#include "threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace qapp::reading {

namespace {

// One piece on its way through: made (its text there), cut, read, joined.
struct Slot {
    std::unique_ptr<TextPiece> piece;
    bool making = false, failed = false;  // failed: its members did not inflate as they say
    bool cut = false;
    bool has_text = false;  // after the cut: records to read (else all of it was carried on)
    bool checked = false;   // the error of the record begun in the carry, its text left there
    bool last = false;      // the text's last piece
    const char *p = nullptr;
    std::size_t n = 0;
    std::string own;        // its text, when the carry did not fit in front of it
    bool reading = false, read = false;
    Table t;
    int64_t lines = 0;
    std::unique_ptr<PieceError> err;
    std::exception_ptr other;
};

// Throws, as the input's end, the error that ended it.
class Failing : public ByteSource {
public:
    explicit Failing(std::exception_ptr e) : e_(std::move(e)) {}
    std::size_t read(char *, std::size_t) override { std::rethrow_exception(e_); }

private:
    std::exception_ptr e_;
};

// Bytes one source after another (borrowed).
class Joined : public ByteSource {
public:
    void add(std::unique_ptr<ByteSource> s) { parts_.push_back(std::move(s)); }
    std::size_t read(char *buf, std::size_t n) override {
        for (; at_ < parts_.size(); ++at_)
            if (const std::size_t r = parts_[at_]->read(buf, n))
                return r;
        return 0;
    }

private:
    std::vector<std::unique_ptr<ByteSource>> parts_;
    std::size_t at_ = 0;
};

// Where a piece may end: after its last "\n", or its last "\r" that a byte other than "\n"
// follows (a "\r" at the very end may be the first half of "\r\n"). 0: nowhere.
std::size_t last_cut(const char *p, std::size_t n) {
    for (std::size_t i = n; i > 0; --i) {
        const char c = p[i - 1];
        if (c == '\n' || (c == '\r' && i < n && p[i] != '\n'))
            return i;
    }
    return 0;
}

} // namespace

class StreamPipeline {
public:
    StreamPipeline(TextPieces &src, const ReadOptions &how, int threads, std::size_t size)
        : src_(src), how_(how), threads_(std::max(threads, 1)), size_(size),
          most_(std::size_t(threads_) + 4) {}

    Table run();

private:
    using Lock = std::unique_lock<std::mutex>;
    Slot &slot(int64_t j) { return *win_[std::size_t(j - base_)]; }

    // Asks the input for the next piece (lead only). False at the end of the input, or when
    // it must settle first (*settle).
    bool post(bool *settle);
    void cut_ready();               // under mu_: cuts every made piece next in order
    void read_slot(Slot &s);         // on any thread
    void check_carry(Slot &s);       // under mu_
    bool try_join();                 // on any thread; false: another thread was joining
    bool join(Slot &s, bool last);   // under join_mu_; false: stopped at s
    void worker();
    void lead(int started);
    void finish_fallback();          // the text from next_join_ on, read as one stream
    std::unique_ptr<ByteSource> rest_from(int64_t from);  // under mu_, everything idle
    [[noreturn]] void piece_error(const PieceError &e) const {
        throw InputError(where(how_.name, base_line_ + e.line) + e.what);
    }

    TextPieces &src_;
    const ReadOptions &how_;
    const int threads_;
    const std::size_t size_, most_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Slot>> win_;  // pieces from base_ on
    int64_t base_ = 0, posted_ = 0, next_cut_ = 0, next_join_ = 0;
    std::vector<std::unique_ptr<TextPiece>> free_;  // rooms to use again
    std::string carry_;                     // text after the last cut so far
    std::size_t check_at_ = std::size_t(1) << 62;  // look into the carry once it is this long
    bool ended_ = false;                    // nothing more will be posted
    bool all_cut_ = false;                  // and every piece is cut (the last one included)
    std::exception_ptr source_error_;       // what ended the input, if it did not end cleanly
    bool stop_ = false, fall_back_ = false, done_ = false;
    int busy_ = 0;
    bool joining_ = false;                  // the header's reader is set up: pieces may join
    std::exception_ptr first_error_;

    // The header's reader and the table being joined (join_mu_).
    std::mutex join_mu_;
    std::unique_ptr<Reader> prefix_;
    Table out_;
    int64_t base_line_ = 0, last_line_ = 0;
    std::unordered_map<std::string, int32_t> codes_;
    std::size_t rows_hint_ = 0;
};

bool StreamPipeline::post(bool *settle) {
    *settle = false;
    std::unique_ptr<TextPiece> room;
    {
        Lock lock(mu_);
        if (!free_.empty()) {
            room = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!room)
        room = std::make_unique<TextPiece>();
    TextPieces::Next got;
    try {
        got = src_.next(*room, size_);
    } catch (const InputError &) {
        Lock lock(mu_);
        source_error_ = std::current_exception();
        ended_ = true;
        cut_ready();
        cv_.notify_all();
        return false;
    }
    Lock lock(mu_);
    if (got == TextPieces::Next::settle) {
        free_.push_back(std::move(room));
        *settle = true;
        return false;
    }
    if (got == TextPieces::Next::end) {
        free_.push_back(std::move(room));
        ended_ = true;
    } else {
        auto s = std::make_unique<Slot>();
        s->piece = std::move(room);
        win_.push_back(std::move(s));
        ++posted_;
    }
    cut_ready();
    cv_.notify_all();  // pieces carried on whole are joined by the workers that this wakes
    return got == TextPieces::Next::piece;
}

void StreamPipeline::cut_ready() {
    // Made pieces are cut even once stopped: a reading from here on as one stream takes its
    // text from the pieces cut and the carry.
    while (next_cut_ < posted_) {
        Slot &s = slot(next_cut_);
        if ((!s.piece->made || s.making) && !s.failed)
            return;
        if (s.failed) {
            // Its members did not inflate as they say: from here on the text is read as one
            // stream, whose inflater gives the fault as it is.
            stop_ = fall_back_ = true;
            cv_.notify_all();
            return;
        }
        TextPiece &t = *s.piece;
        const std::size_t c = carry_.size();
        if (c > TextPiece::kHeadroom && last_cut(t.text(), t.n) == 0 &&
            !(carry_.back() == '\r' && t.n > 0 && t.text()[0] != '\n')) {
            // Still no line end: the carry grows by this piece, copied once.
            carry_.append(t.text(), t.n);
            s.cut = true;
            ++next_cut_;
            if (carry_.size() > how_.max_record + 1) {
                // A record too long, unless a fault comes first in it: read as a piece.
                s.own.swap(carry_);
                s.p = s.own.data();
                s.n = s.own.size();
                s.has_text = true;
                carry_.clear();
            } else if (carry_.size() >= check_at_) {
                check_carry(s);
            }
            continue;
        }
        if (c == 0) {
            s.p = t.text();
            s.n = t.n;
        } else if (c <= TextPiece::kHeadroom) {
            std::memcpy(t.text() - c, carry_.data(), c);
            s.p = t.text() - c;
            s.n = t.n + c;
        } else {
            s.own.reserve(c + t.n);
            s.own.assign(carry_).append(t.text(), t.n);
            s.p = s.own.data();
            s.n = s.own.size();
        }
        carry_.clear();
        const std::size_t q = last_cut(s.p, s.n);
        if (q > 0) {
            s.has_text = true;
            carry_.assign(s.p + q, s.n - q);
            s.n = q;
        } else if (s.n > how_.max_record + 1) {
            // No line end at all: a record too long, unless a fault comes first in it. Read as
            // a piece that ends there.
            s.has_text = true;
        } else {
            carry_.assign(s.p, s.n);
            s.own.clear();
            s.own.shrink_to_fit();
            if (carry_.size() >= check_at_)
                check_carry(s);
        }
        if (s.has_text)
            check_at_ = size_;
        s.cut = true;
        ++next_cut_;
    }
    if (ended_ && next_cut_ == posted_ && !all_cut_) {
        if (!source_error_ && !carry_.empty()) {
            // The text after the last line end: the last piece.
            auto s = std::make_unique<Slot>();
            s->piece = std::make_unique<TextPiece>();
            s->own.swap(carry_);
            s->p = s->own.data();
            s->n = s->own.size();
            s->has_text = s->cut = s->last = true;
            win_.push_back(std::move(s));
            ++posted_;
            ++next_cut_;
        } else if (!source_error_ && posted_ > base_) {
            slot(posted_ - 1).last = true;  // (one already joined needs no telling)
        }
        all_cut_ = true;
        if (next_join_ == posted_)
            done_ = true;
    }
}

// The record begun in the carry, not yet ended, looked at as the streaming reader looks at
// what it has buffered of it: a fault in it is the text's next error, found now and not once
// the record ends (a line of NUL bytes may go on for GB). Looked at again each time the carry
// has doubled; s, the piece whose text made it so long, then stands for that error.
void StreamPipeline::check_carry(Slot &s) {
    check_at_ = 2 * carry_.size();
    if (!joining_)
        return;
    Reader r(carry_.data(), carry_.size(), how_);
    r.eof_ = false;  // more of the record may follow
    int64_t lines = 0;
    try {
        r.run_piece(*prefix_, &lines);
    } catch (const PieceError &e) {
        // Its text stays in the carry (a reading from here on as one stream takes it there).
        s.has_text = s.read = s.checked = true;
        s.p = nullptr;
        s.n = 0;
        s.err = std::make_unique<PieceError>(e);
    } catch (const Reader::Incomplete &) {
        // No fault in it so far.
    }
}

void StreamPipeline::read_slot(Slot &s) {
    try {
        Reader r(s.p, s.n, how_);
        s.t = r.run_piece(*prefix_, &s.lines, s.n / std::max<std::size_t>(rows_hint_, 8) + 16);
    } catch (const PieceError &e) {
        s.err = std::make_unique<PieceError>(e);
    } catch (...) {
        s.other = std::current_exception();
    }
}

// Appends the rows of s to the table, in file order: lines, dropped rows and series codes as
// one reading of the text gives them.
bool StreamPipeline::join(Slot &s, bool last) {
    if (!s.has_text)
        return true;
    if (s.other) {
        first_error_ = s.other;
        return false;
    }
    if (s.err) {
        if (s.err->unclosed_quote && !last) {
            fall_back_ = true;  // maybe only cut inside a quoted field: read on as one stream
            return false;
        }
        try {
            piece_error(*s.err);
        } catch (...) {
            first_error_ = std::current_exception();
        }
        return false;
    }
    Table &p = s.t;
    Table &out = out_;
    const std::size_t rows = std::size_t(out.rows), m = std::size_t(p.rows);
    if (m > 0) {
        for (const auto &mk : p.line_marks) {
            const int64_t l = base_line_ + mk.second;
            // The piece marks its first row always; the text only where lines skip.
            if (mk.first == 0 && l == last_line_ + 1 && rows > 0)
                continue;
            out.line_marks.emplace_back(int64_t(rows) + mk.first, l);
        }
        last_line_ = base_line_ + p.line_of(p.rows - 1);
    }
    for (int64_t r : p.dropped)
        out.dropped.push_back(int64_t(rows) + r);
    // Room grows by doubling at least. No huge pages are asked for: where memory was just
    // freed in small pages (by the run before), faulting huge pages in waits for the kernel to
    // compact it, which took up to 0.8 s of a 0.55 s reading here; the joins touch the fresh
    // pages one piece at a time, beside the inflating thread, where they cost little.
    auto append = [](auto &v, const auto *from, std::size_t k) {
        const std::size_t at = v.size();
        if (at + k > v.capacity())
            v.reserve(std::max(2 * v.capacity(), at + k));
        v.resize(at + k);
        if (k)
            std::memcpy(v.data() + at, from, k * sizeof v[0]);
    };
    append(out.z, p.z.data(), m);
    if (prefix_->scol_ >= 0) {
        std::vector<int32_t> map(p.series_names.size());
        bool same = true;
        for (std::size_t c = 0; c < p.series_names.size(); ++c) {
            auto it = codes_.find(p.series_names[c]);
            if (it == codes_.end()) {
                if (out.series_names.size() >= std::size_t(std::numeric_limits<int32_t>::max())) {
                    first_error_ = std::make_exception_ptr(InputError(how_.name + ": too many series"));
                    return false;
                }
                it = codes_.emplace(p.series_names[c], int32_t(out.series_names.size())).first;
                out.series_names.push_back(p.series_names[c]);
            }
            map[c] = it->second;
            same &= map[c] == int32_t(c);
        }
        append(out.series, p.series.data(), m);
        if (!same)
            for (std::size_t r = 0; r < m; ++r)
                out.series[rows + r] = map[std::size_t(out.series[rows + r])];
    }
    if (prefix_->pcol_ >= 0) {
        append(out.position, p.position.data(), m);
        append(out.position_whole, p.position_whole.data(), m);
    }
    if (out.stored_fields > 0) {
        const uint64_t at = out.arena.size();
        if (out.arena.capacity() < at + p.arena.size() && m > 0) {
            // Room for as many rows as the z column has, at this piece's bytes per row.
            const double per_row = double(p.arena.size()) / double(m);
            try {
                out.arena.reserve(std::max<std::size_t>(std::size_t(per_row * double(out.z.capacity()) * 1.1),
                                                        at + p.arena.size()));
            } catch (const std::bad_alloc &) {
                // A hint only: the room this piece needs is taken below.
            }
        }
        append(out.arena, p.arena.data(), p.arena.size());
        append(out.offsets, p.offsets.data() + 1, m);
        for (std::size_t r = 0; r < m; ++r)
            out.offsets[rows + 1 + r] += at;
    }
    out.rows += p.rows;
    base_line_ += s.lines;
    p = Table();
    return true;
}

bool StreamPipeline::try_join() {
    for (;;) {
        Lock jl(join_mu_, std::try_to_lock);
        if (!jl.owns_lock())
            return false;  // the holder joins what is ready (it looks again once done)
        for (;;) {
            Slot *s;
            bool last;
            {
                Lock lock(mu_);
                if (stop_ || next_join_ >= next_cut_)
                    break;
                s = &slot(next_join_);
                if (s->has_text && !s->read)
                    break;
                last = s->last;
                ++busy_;
            }
            const bool ok = join(*s, last);
            Lock lock(mu_);
            --busy_;
            if (!ok) {
                stop_ = true;
                cv_.notify_all();
                break;
            }
            ++next_join_;
            // Its room can take another piece; pieces before the next one to join are done.
            while (base_ < next_join_) {
                Slot &f = *win_.front();
                if (f.piece && f.piece->mem && free_.size() < most_)
                    free_.push_back(std::move(f.piece));
                win_.pop_front();
                ++base_;
            }
            if (all_cut_ && next_join_ == posted_)
                done_ = true;
            cv_.notify_all();
        }
        jl.unlock();
        Lock lock(mu_);
        if (stop_ || next_join_ >= next_cut_)
            return true;
        Slot &s = slot(next_join_);
        if (s.has_text && !s.read)
            return true;
        // Ready while the join lock was held: take it.
    }
}

void StreamPipeline::worker() {
    Lock lock(mu_);
    for (;;) {
        if (stop_ || done_)
            return;
        // The earliest work first: reading a cut piece, or inflating one.
        Slot *task = nullptr;
        bool make = false;
        for (int64_t j = std::max(next_join_, base_); j < posted_; ++j) {
            Slot &s = slot(j);
            if (s.cut && s.has_text && !s.reading && !s.read) {
                task = &s;
                break;
            }
            if (!s.cut && !s.piece->made && !s.making && !s.failed) {
                task = &s;
                make = true;
                break;
            }
        }
        if (!task) {
            if (next_join_ < next_cut_ && joining_) {
                const Slot &s = slot(next_join_);
                if (!s.has_text || s.read) {
                    // Ready to join, and maybe no reading left to be done that would join it.
                    lock.unlock();
                    const bool joined = try_join();
                    lock.lock();
                    if (joined)
                        continue;  // stopped or done meanwhile, maybe, with nobody left to say so
                    // Else the thread joining wakes everyone after each piece it joins.
                    if (stop_ || done_)
                        return;
                }
            }
            cv_.wait(lock);
            continue;
        }
        (make ? task->making : task->reading) = true;
        ++busy_;
        lock.unlock();
        bool ok = true;
        if (make)
            ok = src_.make(*task->piece);
        else
            read_slot(*task);
        lock.lock();
        --busy_;
        if (make) {
            task->making = false;
            task->piece->made = ok;
            task->failed = !ok;
            cut_ready();
        } else {
            task->read = true;
        }
        cv_.notify_all();
        lock.unlock();
        try_join();
        lock.lock();
    }
}

void StreamPipeline::lead(int started) {
    Lock lock(mu_);
    if (started > 0) {
        while (!ended_ && !stop_) {
            cv_.wait(lock, [&] { return stop_ || win_.size() < most_; });
            if (stop_)
                break;
            lock.unlock();
            bool settle = false;
            const bool more = post(&settle);
            lock.lock();
            if (settle) {
                // Every piece so far made and cut (or found bad) before the input goes on.
                cv_.wait(lock, [&] { return stop_ || next_cut_ == posted_; });
                continue;
            }
            if (!more)
                break;
        }
        cv_.wait(lock, [&] { return stop_ || done_; });
    } else {
        // No thread to read on: one stream from the first piece on.
        stop_ = fall_back_ = true;
    }
    cv_.notify_all();
    cv_.wait(lock, [&] { return busy_ == 0; });
    if (fall_back_ && !first_error_) {
        lock.unlock();
        finish_fallback();
    }
}

std::unique_ptr<ByteSource> StreamPipeline::rest_from(int64_t from) {
    auto all = std::make_unique<Joined>();
    int64_t j = from;
    for (; j < next_cut_; ++j) {
        Slot &s = slot(j);
        if (s.has_text && !s.checked)
            all->add(std::make_unique<MemorySource>(s.p, s.n));
    }
    all->add(std::make_unique<MemorySource>(carry_.data(), carry_.size()));
    std::vector<TextPiece *> unmade;
    for (; j < posted_; ++j)
        unmade.push_back(slot(j).piece.get());
    if (source_error_) {
        all->add(std::make_unique<Failing>(source_error_));
    } else if (!ended_ || !unmade.empty()) {
        all->add(src_.rest(unmade));
    }
    return all;
}

void StreamPipeline::finish_fallback() {
    std::unique_ptr<ByteSource> rest;
    {
        Lock lock(mu_);
        rest = rest_from(next_join_);
    }
    ReadOptions h = how_;
    h.buffer = std::max<std::size_t>(how_.buffer, size_);
    Reader r(*rest, h);
    int64_t lines = 0;
    Slot s;
    s.has_text = s.read = s.last = true;
    try {
        s.t = r.run_piece(*prefix_, &lines, rows_hint_ ? std::size_t(how_.size_hint) / rows_hint_ : 0);
    } catch (const PieceError &e) {
        s.err = std::make_unique<PieceError>(e);
    } catch (...) {
        first_error_ = std::current_exception();
        return;
    }
    s.lines = lines;
    Lock jl(join_mu_);
    join(s, true);
}

Table StreamPipeline::run() {
    // The pieces up to the first that holds a line end, read on this thread alone.
    int64_t first = -1;
    for (;;) {
        bool settle = false;
        const bool more = post(&settle);
        Lock lock(mu_);
        if (!settle)
            for (int64_t j = next_cut_; j < posted_; ++j) {
                Slot &s = slot(j);
                if (!s.piece->made && !s.failed) {
                    s.piece->made = src_.make(*s.piece);
                    s.failed = !s.piece->made;
                }
            }
        cut_ready();
        for (int64_t j = 0; j < next_cut_ && first < 0; ++j)
            if (slot(j).has_text)
                first = j;
        if (first >= 0 || stop_ || (!more && !settle))
            break;
    }
    // The header and the first record, from the start of the text: the columns' set-up for
    // every piece. Anything short of that (no line end in the first pieces, a quoted field
    // that goes on past the first piece, a fault in how the input inflates) is read as one
    // stream, from the start.
    ReadOptions ph = how_;
    bool serial = first < 0;
    std::size_t at = 0;
    int64_t lines0 = 0;
    if (!serial) {
        Slot &s = slot(first);
        ph.size_hint = how_.size_hint;
        prefix_ = std::make_unique<Reader>(s.p, s.n, ph);
        prefix_->piece_ = true;
        try {
            prefix_->run_prefix(at, lines0);
            serial = !prefix_->started_rows();
        } catch (const PieceError &e) {
            if (!e.unclosed_quote || s.last)
                throw InputError(where(how_.name, e.line) + e.what);
            serial = true;
        }
        if (!serial) {
            rows_hint_ = std::max<std::size_t>(prefix_->bytes_per_row(), 8);
            s.p += at;
            s.n -= at;
            prefix_->piece_ = false;
        }
    }
    if (serial) {
        Lock lock(mu_);
        auto all = rest_from(0);
        lock.unlock();
        ReadOptions h = how_;
        h.buffer = std::max<std::size_t>(how_.buffer, size_);
        Reader r(*all, h);
        return r.run();
    }
    // The prefix's table, with the room its set-up reserved, is the one joined into; the
    // prefix keeps the set-up that the pieces copy.
    out_ = std::move(prefix_->t_);
    Table &setup = prefix_->t_;
    setup.columns = out_.columns;
    setup.header = out_.header;
    setup.header_line = out_.header_line;
    setup.z_column = out_.z_column;
    setup.stored_fields = out_.stored_fields;
    setup.kept_names = out_.kept_names;
    setup.kept_source = out_.kept_source;
    setup.delimiter = out_.delimiter;
    base_line_ = lines0;
    last_line_ = prefix_->last_line_;
    for (std::size_t c = 0; c < out_.series_names.size(); ++c)
        codes_.emplace(out_.series_names[c], int32_t(c));
    joining_ = true;
    check_at_ = size_;

    qcommon::run_beside(
        threads_ - 1, [this](int) { worker(); }, [this](int started) { lead(started); });
    if (first_error_)
        std::rethrow_exception(first_error_);
    if (!fall_back_ && source_error_)
        std::rethrow_exception(source_error_);
    if (out_.rows == 0)
        throw InputError(how_.name + ": no values after the header line");
    out_.delimiter = prefix_->delim_;
    if (out_.stored_fields > 0)
        out_.offsets.resize(std::size_t(out_.rows) + 1);
    return std::move(out_);
}

Table Reader::read_streamed(TextPieces &pieces, const ReadOptions &how, int threads, std::size_t piece) {
    StreamPipeline p(pieces, how, threads, piece);
    return p.run();
}

} // namespace qapp::reading
