// Input bytes, with gzip decoded by zlib's inflate (any number of concatenated members, each
// checked against its CRC and length; a truncated or corrupt stream is an error), or, for a
// whole regular file, by libdeflate's one-call inflate of each member (blocked gzip's members
// on all threads at once).
#include "source.h"

#include "errors.h"
#include "system.h"
#include "threads.h"

#include <zlib.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef QUORVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

namespace qapp {

std::size_t MemorySource::read(char *buf, std::size_t n) {
    const std::size_t k = n < left_ ? n : left_;
    std::memcpy(buf, p_, k);
    p_ += k;
    left_ -= k;
    return k;
}

std::size_t FileSource::read(char *buf, std::size_t n) { return sys::read_some(in_, buf, n); }

namespace {

// The first bytes, read to find the magic, then the rest of the stream.
class Prefixed : public ByteSource {
public:
    Prefixed(std::unique_ptr<ByteSource> raw, std::string head) : raw_(std::move(raw)), head_(std::move(head)) {}
    std::size_t read(char *buf, std::size_t n) override {
        if (at_ < head_.size()) {
            const std::size_t k = std::min(n, head_.size() - at_);
            std::memcpy(buf, head_.data() + at_, k);
            at_ += k;
            return k;
        }
        return raw_->read(buf, n);
    }

private:
    std::unique_ptr<ByteSource> raw_;
    std::string head_;
    std::size_t at_ = 0;
};

class Gunzip : public ByteSource {
public:
    Gunzip(std::unique_ptr<ByteSource> raw, std::string name) : raw_(std::move(raw)), name_(std::move(name)), in_(1 << 18) {
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, 15 + 16) != Z_OK)
            throw InputError(name_ + ": cannot start gzip decoding");
    }
    ~Gunzip() override { inflateEnd(&zs_); }

    std::size_t read(char *buf, std::size_t n) override {
        if (done_)
            return 0;
        zs_.next_out = reinterpret_cast<Bytef *>(buf);
        zs_.avail_out = uInt(n > (1u << 30) ? (1u << 30) : n);
        const uInt want = zs_.avail_out;
        while (zs_.avail_out == want) {
            if (zs_.avail_in == 0) {
                const std::size_t r = raw_->read(in_.data(), in_.size());
                if (r == 0) {
                    if (member_started_)
                        throw InputError(name_ + ": truncated gzip stream (it ends in the middle of the data)");
                    done_ = true;
                    break;
                }
                zs_.next_in = reinterpret_cast<Bytef *>(in_.data());
                zs_.avail_in = uInt(r);
            }
            if (!member_started_) {
                // After a complete member only another member may follow.
                if (zs_.next_in[0] != 0x1f || (zs_.avail_in > 1 && zs_.next_in[1] != 0x8b))
                    throw InputError(name_ + ": corrupt gzip stream (data after the end of the compressed stream)");
                member_started_ = true;
            }
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_started_ = false;
                inflateReset(&zs_);
            } else if (rc == Z_BUF_ERROR) {
                continue;  // needs more input
            } else if (rc != Z_OK) {
                throw InputError(name_ + ": corrupt gzip stream (" + (zs_.msg ? zs_.msg : "inflate failed") + ")");
            }
        }
        return want - zs_.avail_out;
    }

private:
    std::unique_ptr<ByteSource> raw_;
    std::string name_;
    std::vector<char> in_;
    z_stream zs_;
    bool member_started_ = false;
    bool done_ = false;
};

class ReadAhead : public ByteSource {
public:
    explicit ReadAhead(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {
        thread_.start([this] { produce(); });
    }
    ~ReadAhead() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // False when no thread could be started for it: the source is then read as it is.
    bool running() const { return thread_.running(); }
    std::unique_ptr<ByteSource> release() { return std::move(src_); }
    std::size_t read(char *buf, std::size_t n) override {
        while (at_ == cur_.size()) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return !full_.empty() || done_; });
            if (full_.empty()) {
                if (error_)
                    std::rethrow_exception(error_);
                return 0;
            }
            cur_.swap(full_.front());
            full_.pop_front();
            at_ = 0;
            cv_.notify_all();
        }
        const std::size_t k = std::min(n, cur_.size() - at_);
        std::memcpy(buf, cur_.data() + at_, k);
        at_ += k;
        return k;
    }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 22;
    static constexpr std::size_t kAhead = 3;
    void produce() {
        try {
            for (;;) {
                std::string block(kBlock, '\0');
                std::size_t got = 0;
                while (got < kBlock) {
                    const std::size_t r = src_->read(&block[got], kBlock - got);
                    if (r == 0)
                        break;
                    got += r;
                }
                block.resize(got);
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return stop_ || full_.size() < kAhead; });
                if (stop_)
                    return;
                if (got == 0) {
                    done_ = true;
                    cv_.notify_all();
                    return;
                }
                full_.push_back(std::move(block));
                cv_.notify_all();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            error_ = std::current_exception();
            done_ = true;
            cv_.notify_all();
        }
    }

    std::unique_ptr<ByteSource> src_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> full_;
    std::string cur_;
    std::size_t at_ = 0;
    bool stop_ = false, done_ = false;
    std::exception_ptr error_;
    qcommon::Thread thread_;  // last: started once everything it uses is set up
};

} // namespace

void huge_pages(const void *p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (e > a)
        (void)madvise(reinterpret_cast<void *>(a), e - a, MADV_HUGEPAGE);  // advice only
#else
    (void)p;
    (void)n;
#endif
}

void TextBuffer::reserve(std::size_t n) {
    if (n <= cap_)
        return;
    char *p = static_cast<char *>(std::realloc(data_, n));
    if (!p)
        throw std::bad_alloc();
    data_ = p;
    cap_ = n;
    huge_pages(data_, cap_);
}

void TextBuffer::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
}

namespace {

// zlib's streaming inflate over bytes already in memory, into `text`: the path for members
// libdeflate cannot size, and the one whose errors every path reports.
void inflate_streaming(const char *data, std::size_t n, const std::string &name, TextBuffer &text) {
    Gunzip gz(std::make_unique<MemorySource>(data, n), name);
    text.set_size(0);
    // A CSV-like ratio of 4 to start with; doubling after that.
    if (text.capacity() < 4 * n + 4096)
        text.reserve(4 * n + 4096);
    for (;;) {
        if (text.size() == text.capacity())
            text.reserve(2 * text.capacity());
        const std::size_t r = gz.read(text.data() + text.size(), text.capacity() - text.size());
        if (r == 0)
            break;
        text.set_size(text.size() + r);
    }
}

#ifdef QUORVEL_HAVE_LIBDEFLATE
struct FreeDecompressor {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};
using Decompressor = std::unique_ptr<libdeflate_decompressor, FreeDecompressor>;

// Blocked gzip (bgzip's form): every member's header carries the subfield 'B','C' with the
// member's size less one, and every member holds at most 64 KiB of text. The headers then
// give the members' places without inflating and the trailers their texts' places, so the
// members are inflated on the threads straight into the text. False, with `text` undefined,
// unless every member is such and the sizes chain exactly to the end, and every member
// inflates to its trailer's length with the right CRC: the caller then takes the serial path
// over the same bytes, which reports any fault exactly as the streaming reader does.
bool inflate_blocked(const unsigned char *data, std::size_t n, TextBuffer &text, int threads) {
    struct Member {
        std::size_t in, in_size, out, out_size;
    };
    std::vector<Member> members;
    std::size_t at = 0, out = 0;
    while (at < n) {
        // ID1 ID2 CM FLG MTIME(4) XFL OS XLEN(2), the extra field, data, CRC32, ISIZE.
        if (n - at < 12 || data[at] != 0x1f || data[at + 1] != 0x8b || data[at + 2] != 8 || !(data[at + 3] & 4))
            return false;
        const std::size_t xlen = std::size_t(data[at + 10]) | std::size_t(data[at + 11]) << 8;
        if (n - at - 12 < xlen)
            return false;
        std::size_t size = 0;
        for (std::size_t x = at + 12, e = at + 12 + xlen; x + 4 <= e;) {
            const std::size_t slen = std::size_t(data[x + 2]) | std::size_t(data[x + 3]) << 8;
            if (x + 4 + slen > e)
                return false;
            if (data[x] == 'B' && data[x + 1] == 'C' && slen == 2)
                size = (std::size_t(data[x + 4]) | std::size_t(data[x + 5]) << 8) + 1;
            x += 4 + slen;
        }
        if (size < 12 + xlen + 8 || size > n - at)
            return false;
        const unsigned char *t = data + at + size - 4;
        const std::size_t isize = std::size_t(t[0]) | std::size_t(t[1]) << 8 | std::size_t(t[2]) << 16 |
                                  std::size_t(t[3]) << 24;
        if (isize > 65536)
            return false;
        members.push_back({at, size, out, isize});
        at += size;
        out += isize;
    }
    // One member gains nothing here; nor is more room given than DEFLATE could fill.
    if (members.size() < 2 || uint64_t(out) > 1032 * uint64_t(n))
        return false;
    text.set_size(0);
    text.reserve(out + 1);
    // Runs of members of about equal compressed bytes, taken in turn by the threads.
    const std::size_t runs = std::min(members.size(), std::size_t(threads) * 8);
    std::vector<std::size_t> first(runs + 1, members.size());
    for (std::size_t r = 0, m = 0; r < runs; ++r) {
        const std::size_t from = std::size_t(double(n) * double(r) / double(runs));
        while (m < members.size() && members[m].in + members[m].in_size <= from)
            ++m;
        first[r] = m;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        Decompressor d(libdeflate_alloc_decompressor());
        if (!d) {
            failed = true;
            return;
        }
        for (std::size_t r; !failed && (r = next++) < runs;)
            for (std::size_t m = first[r]; m < first[r + 1] && !failed; ++m) {
                const Member &b = members[m];
                std::size_t used_in = 0, got = 0;
                // libdeflate checks the member's CRC32 and ISIZE against what it inflated.
                if (libdeflate_gzip_decompress_ex(d.get(), data + b.in, b.in_size, text.data() + b.out, b.out_size,
                                                  &used_in, &got) != LIBDEFLATE_SUCCESS ||
                    used_in != b.in_size || got != b.out_size)
                    failed = true;
            }
    };
    qcommon::run_workers(threads, [&](int) { work(); });
    if (failed)
        return false;
    text.set_size(out);
    return true;
}

// Every member inflated in one call each. False (with `text` undefined) on anything that is not
// a clean sequence of whole members that fit the room their trailers promise: the caller then
// runs zlib's streaming inflate over the same bytes, which gives the exact message.
bool inflate_members(const unsigned char *data, std::size_t n, TextBuffer &text, int threads) {
    if (threads > 1 && inflate_blocked(data, n, text, threads))
        return true;
    Decompressor d(libdeflate_alloc_decompressor());
    if (!d || n < 18)
        return false;
    // The last member's text length mod 2^32, the whole text when there is one member. DEFLATE
    // cannot expand more than 1032 times, so a smaller length than the compressed bytes allow
    // has wrapped (a member of 4 GiB or more): then start from a ratio of 4 and grow.
    const uint64_t isize = uint64_t(data[n - 4]) | uint64_t(data[n - 3]) << 8 | uint64_t(data[n - 2]) << 16 |
                           uint64_t(data[n - 1]) << 24;
    // Nor more than 1032 times: a short file that claims 4 GiB gets the room it can fill.
    const uint64_t room =
        isize >= (uint64_t(n) - 18) / 1032 ? std::min<uint64_t>(isize, 1032 * uint64_t(n)) : 4 * uint64_t(n);
    text.set_size(0);
    text.reserve(std::size_t(room) + 1);
    // Faulting in the pages of the text is a third of the cost of inflating into them, and
    // needs no order: done first on the threads. Only for a length CSV-like ratios make
    // plausible, so that a lying trailer costs no memory that the text does not fill.
    if (threads > 1 && room == isize && room >= (uint64_t(1) << 26) && room <= 8 * uint64_t(n)) {
        const std::size_t part = (std::size_t(room) / std::size_t(threads) + 4095) & ~std::size_t(4095);
        qcommon::run_workers(threads, [&text, part, room](int k) {
            const std::size_t b = std::size_t(k) * part, e = std::min(std::size_t(room), b + part);
            for (std::size_t i = b; i < e; i += 4096)
                text.data()[i] = 0;
        });
    }
    std::size_t at = 0;
    while (at < n) {
        // After a complete member only another member may follow.
        if (n - at < 18 || data[at] != 0x1f || data[at + 1] != 0x8b)
            return false;
        int grown = 0;
        for (;;) {
            std::size_t used_in = 0, got = 0;
            const libdeflate_result rc =
                libdeflate_gzip_decompress_ex(d.get(), data + at, n - at, text.data() + text.size(),
                                              text.capacity() - text.size(), &used_in, &got);
            if (rc == LIBDEFLATE_SUCCESS) {
                at += used_in;
                text.set_size(text.size() + got);
                break;
            }
            // Too little room: the member is longer than the trailer promised (another member's
            // trailer, or a wrapped length). Grow a few times, then leave it to zlib.
            if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || ++grown > 6)
                return false;
            text.reserve(std::max<std::size_t>(2 * text.capacity(), text.size() + 4 * (n - at)));
        }
    }
    return true;
}
#endif

} // namespace

// The first n bytes of `in` into buf on up to `threads` threads, in spans of a multiple of
// 2 MiB (a huge page): copying a file's cached pages and faulting in the fresh pages they go to
// is most of a warm read, and both divide over threads. False if the file turned out shorter
// (it shrank while read): the caller then reads it from the start, to its end, as it is now.
static bool read_spans(sys::InputFile &in, char *buf, std::size_t n, int threads) {
    constexpr std::size_t kAlign = std::size_t(2) << 20;
    const std::size_t most = std::size_t(std::max(threads, 1));
    const std::size_t span = std::max<std::size_t>(1, ((n + most - 1) / most + kAlign - 1) / kAlign * kAlign);
    const std::size_t parts = std::max<std::size_t>(1, (n + span - 1) / span);  // a small file: one
    std::atomic<bool> shrank{false};
    std::vector<std::exception_ptr> error(parts);
    auto read = [&](std::size_t i) {
        try {
            std::size_t at = i * span;
            const std::size_t end = std::min(n, at + span);
            while (at < end) {
                const std::size_t r = sys::read_some_at(in, at, buf + at, end - at);
                if (r == 0) {
                    shrank = true;
                    return;
                }
                at += r;
            }
        } catch (...) {
            error[i] = std::current_exception();
        }
    };
    qcommon::run_workers(int(parts), [&](int i) { read(std::size_t(i)); });
    for (const auto &e : error)
        if (e)
            std::rethrow_exception(e);
    return !shrank;
}

void load_table_text(sys::InputFile &in, TextBuffer &text, bool *gzip, int threads) {
    // The file whole; a file that grows while it is read is read to its end.
    TextBuffer raw;
    raw.reserve(std::size_t(in.size) + 1);
    if (read_spans(in, raw.data(), std::size_t(in.size), threads))
        raw.set_size(std::size_t(in.size));
    for (;;) {
        if (raw.size() == raw.capacity())
            raw.reserve(2 * raw.capacity());
        const std::size_t r = sys::read_some_at(in, raw.size(), raw.data() + raw.size(), raw.capacity() - raw.size());
        if (r == 0)
            break;
        raw.set_size(raw.size() + r);
    }
    const unsigned char *u = reinterpret_cast<const unsigned char *>(raw.data());
    const bool gz = raw.size() >= 2 && u[0] == 0x1f && u[1] == 0x8b;
    if (gzip)
        *gzip = gz;
    if (!gz) {
        raw.swap(text);
        return;
    }
    inflate_table_text(raw.data(), raw.size(), in.name, text, threads);
}

void inflate_table_text(const char *data, std::size_t n, const std::string &name, TextBuffer &text, int threads) {
#ifdef QUORVEL_HAVE_LIBDEFLATE
    if (inflate_members(reinterpret_cast<const unsigned char *>(data), n, text, threads))
        return;
#else
    (void)threads;
#endif
    inflate_streaming(data, n, name, text);
}

std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> src) {
    auto ahead = std::make_unique<ReadAhead>(std::move(src));
    if (!ahead->running())
        return ahead->release();
    return ahead;
}

std::unique_ptr<ByteSource> open_table_bytes(std::unique_ptr<ByteSource> raw, const std::string &name, bool *gzip) {
    std::string head(2, '\0');
    std::size_t got = 0;
    while (got < 2) {
        const std::size_t r = raw->read(&head[got], 2 - got);
        if (r == 0)
            break;
        got += r;
    }
    head.resize(got);
    const bool gz = got == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
    if (gzip)
        *gzip = gz;
    auto pre = std::make_unique<Prefixed>(std::move(raw), head);
    if (!gz)
        return pre;
    return std::make_unique<Gunzip>(std::move(pre), name);
}

} // namespace qapp
