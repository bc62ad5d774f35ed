// Input bytes, with gzip decoded by zlib's inflate (any number of concatenated members, each
// checked against its CRC and length; a truncated or corrupt stream is an error), or, for a
// whole regular file, by libdeflate's one-call inflate of each member.
#include "source.h"

#include "errors.h"
#include "system.h"

#include <zlib.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef QUORVEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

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
        thread_ = std::thread([this] { produce(); });
    }
    ~ReadAhead() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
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
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> full_;
    std::string cur_;
    std::size_t at_ = 0;
    bool stop_ = false, done_ = false;
    std::exception_ptr error_;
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
// Every member inflated in one call each. False (with `text` undefined) on anything that is not
// a clean sequence of whole members that fit the room their trailers promise: the caller then
// runs zlib's streaming inflate over the same bytes, which gives the exact message.
bool inflate_members(const unsigned char *data, std::size_t n, TextBuffer &text, int threads) {
    struct Free {
        void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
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
        std::vector<std::thread> touch;
        for (int k = 0; k < threads; ++k)
            touch.emplace_back([&text, part, room, k] {
                const std::size_t b = std::size_t(k) * part, e = std::min(std::size_t(room), b + part);
                for (std::size_t i = b; i < e; i += 4096)
                    text.data()[i] = 0;
            });
        for (auto &t : touch)
            t.join();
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

void load_table_text(sys::InputFile &in, TextBuffer &text, bool *gzip, int threads) {
    // The file whole; a file that grows while it is read is read to its end.
    TextBuffer raw;
    raw.reserve(std::size_t(in.size) + 1);
    for (;;) {
        if (raw.size() == raw.capacity())
            raw.reserve(2 * raw.capacity());
        const std::size_t r = sys::read_some(in, raw.data() + raw.size(), raw.capacity() - raw.size());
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
#ifdef QUORVEL_HAVE_LIBDEFLATE
    if (inflate_members(u, raw.size(), text, threads))
        return;
#else
    (void)threads;
#endif
    inflate_streaming(raw.data(), raw.size(), in.name, text);
}

std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> src) {
    return std::make_unique<ReadAhead>(std::move(src));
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
