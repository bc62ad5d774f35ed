// Input bytes, with gzip inflated as it is read: any number of concatenated members, each
// header parsed and checked here (its CRC too when it has one) and each trailer checked against
// the member's CRC32 and length, the data inflated by ISA-L's streaming inflate where the build
// has it and by zlib's otherwise; a truncated or corrupt stream is an error, with the same
// message on every path. For reading on threads, the text in pieces: read or inflated on one
// thread, or, for blocked gzip (bgzip's form), its members inflated by libdeflate on the
// threads that read them.
#include "source.h"

#include "errors.h"
#include "system.h"
#include "threads.h"

#include <zlib.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifdef QUORVEL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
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
        return raw_ ? raw_->read(buf, n) : 0;
    }

private:
    std::unique_ptr<ByteSource> raw_;
    std::string head_;
    std::size_t at_ = 0;
};

// Several sources one after another; the borrowed ones are not owned.
class Chain : public ByteSource {
public:
    void add(std::string bytes) { parts_.push_back({std::make_unique<Prefixed>(nullptr, std::move(bytes)), nullptr}); }
    void add(std::unique_ptr<ByteSource> s) { parts_.push_back({std::move(s), nullptr}); }
    void borrow(ByteSource *s) { parts_.push_back({nullptr, s}); }
    std::size_t read(char *buf, std::size_t n) override {
        for (; at_ < parts_.size(); ++at_) {
            ByteSource *s = parts_[at_].own ? parts_[at_].own.get() : parts_[at_].borrowed;
            if (const std::size_t r = s->read(buf, n))
                return r;
        }
        return 0;
    }

private:
    struct Part {
        std::unique_ptr<ByteSource> own;
        ByteSource *borrowed;
    };
    std::vector<Part> parts_;
    std::size_t at_ = 0;
};

uint32_t le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// gzip (RFC 1952) decoded as it is read. The headers and trailers are parsed here, the same
// for both inflaters; the deflate data goes to ISA-L or zlib as raw deflate.
class GzipStream : public ByteSource {
public:
    GzipStream(std::unique_ptr<ByteSource> raw, std::string name)
        : raw_(std::move(raw)), name_(std::move(name)), in_(std::size_t(1) << 18) {
#ifdef QUORVEL_HAVE_ISAL
        st_.reset(new inflate_state);
#else
        std::memset(&zs_, 0, sizeof zs_);
        if (inflateInit2(&zs_, -15) != Z_OK)
            throw InputError(name_ + ": cannot start gzip decoding");
#endif
    }
    ~GzipStream() override {
#ifndef QUORVEL_HAVE_ISAL
        inflateEnd(&zs_);
#endif
    }

    std::size_t read(char *buf, std::size_t n) override {
        n = std::min<std::size_t>(n, std::size_t(1) << 30);
        std::size_t got = 0;
        while (got < n) {
            if (state_ == kBetween) {
                // After a complete member only another member may follow.
                if (pos_ == len_ && !refill())
                    return got;  // the end, after a whole member
                if (in_[pos_] != 0x1f || (pos_ + 1 < len_ && in_[pos_ + 1] != 0x8b))
                    corrupt("data after the end of the compressed stream");
                state_ = kHeader;
                stage_ = 0;
                have_ = 0;
                hcrc_ = 0;
            }
            if (state_ == kHeader) {
                header();
                start_data();
                state_ = kData;
            }
            if (state_ == kData) {
                got += inflate_some(buf + got, n - got);
                if (state_ == kData)
                    continue;  // more output room wanted
            }
            if (state_ == kTrailer)
                trailer();
        }
        return got;
    }

private:
    enum { kBetween, kHeader, kData, kTrailer };
    [[noreturn]] void corrupt(const std::string &why) const {
        throw InputError(name_ + ": corrupt gzip stream (" + why + ")");
    }
    [[noreturn]] void truncated() const {
        throw InputError(name_ + ": truncated gzip stream (it ends in the middle of the data)");
    }
    // More raw bytes after in_[pos_]; the 8 bytes before it are kept, as the inflater may give
    // back that many it had taken. False at the end of the raw stream.
    bool refill() {
        if (raw_end_)
            return false;
        const std::size_t keep = std::min<std::size_t>(8, pos_);
        std::memmove(in_.data(), in_.data() + pos_ - keep, len_ - pos_ + keep);
        len_ -= pos_ - keep;
        pos_ = keep;
        const std::size_t r = raw_->read(reinterpret_cast<char *>(in_.data()) + len_, in_.size() - len_);
        if (r == 0) {
            raw_end_ = true;
            return false;
        }
        len_ += r;
        return true;
    }
    // n header bytes at in_[pos_] taken; into the header's CRC unless they are that CRC.
    void take(std::size_t n, bool crc = true) {
        if (crc)
            hcrc_ = uint32_t(crc32(hcrc_, in_.data() + pos_, uInt(n)));
        pos_ += n;
    }
    // The header: ID1 ID2 CM FLG MTIME(4) XFL OS, then by FLG the extra field (FEXTRA, 4), the
    // name and the comment (FNAME 8, FCOMMENT 16, each ending with a NUL byte) and the CRC16 of
    // everything before it (FHCRC, 2).
    void header() {
        for (;;) {
            if (stage_ == 6)
                return;
            if (pos_ == len_ && !refill())
                truncated();
            const std::size_t avail = len_ - pos_;
            switch (stage_) {
            case 0: {  // the fixed 10 bytes
                const std::size_t k = std::min(avail, 10 - have_);
                std::memcpy(fixed_ + have_, &in_[pos_], k);
                take(k);
                if ((have_ += k) < 10)
                    continue;
                if (fixed_[1] != 0x8b)
                    corrupt("data after the end of the compressed stream");
                if (fixed_[2] != 8)
                    corrupt("unknown compression method");
                if (fixed_[3] & 0xe0)
                    corrupt("unknown header flags set");
                have_ = 0;
                stage_ = 1;
                break;
            }
            case 1:  // XLEN
                if (!(fixed_[3] & 4)) {
                    stage_ = 3;
                    break;
                }
                xlen_[have_] = in_[pos_];
                take(1);
                if (++have_ < 2)
                    continue;
                need_ = std::size_t(xlen_[0]) | std::size_t(xlen_[1]) << 8;
                have_ = 0;
                stage_ = 2;
                break;
            case 2: {  // the extra field
                const std::size_t k = std::min(avail, need_);
                take(k);
                if ((need_ -= k) > 0)
                    continue;
                stage_ = 3;
                break;
            }
            case 3:
            case 4: {  // the name, the comment
                if (!(fixed_[3] & (stage_ == 3 ? 8 : 16))) {
                    ++stage_;
                    break;
                }
                const void *z = std::memchr(&in_[pos_], 0, avail);
                const std::size_t k = z ? std::size_t(static_cast<const unsigned char *>(z) - &in_[pos_]) + 1 : avail;
                take(k);
                if (!z)
                    continue;
                ++stage_;
                break;
            }
            case 5:  // the header's CRC16
                if (!(fixed_[3] & 2)) {
                    stage_ = 6;
                    break;
                }
                xlen_[have_] = in_[pos_];
                take(1, false);
                if (++have_ < 2)
                    continue;
                if ((uint32_t(xlen_[0]) | uint32_t(xlen_[1]) << 8) != (hcrc_ & 0xffff))
                    corrupt("header crc mismatch");
                have_ = 0;
                stage_ = 6;
                break;
            }
        }
    }
    // CRC32 and ISIZE (the text's length mod 2^32) of the member just inflated.
    void trailer() {
        while (have_ < 8) {
            if (pos_ == len_ && !refill())
                truncated();
            const std::size_t k = std::min(len_ - pos_, 8 - have_);
            std::memcpy(fixed_ + have_, &in_[pos_], k);
            pos_ += k;
            have_ += k;
        }
        if (le32(fixed_) != crc_)
            corrupt("incorrect data check");
        if (le32(fixed_ + 4) != uint32_t(size_))
            corrupt("incorrect length check");
        state_ = kBetween;
    }

#ifdef QUORVEL_HAVE_ISAL
    void start_data() {
        isal_inflate_init(st_.get());  // every field set, for each member
        st_->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC32 of the text, kept as it is inflated
        size_ = 0;
    }
    // Inflates into out[0, n) until it is full or the member's data ends (then: kTrailer).
    std::size_t inflate_some(char *out, std::size_t n) {
        inflate_state &s = *st_;
        s.next_out = reinterpret_cast<uint8_t *>(out);
        s.avail_out = uint32_t(n);
        for (;;) {
            if (pos_ == len_ && !raw_end_)
                refill();
            s.next_in = in_.data() + pos_;
            s.avail_in = uint32_t(len_ - pos_);
            const uint32_t before = s.avail_out;
            const std::size_t taken = pos_;
            const int rc = isal_inflate(&s);
            pos_ = std::size_t(s.next_in - in_.data());
            if (rc < 0)
                corrupt(rc == ISAL_INVALID_LOOKBACK  ? "invalid distance too far back"
                        : rc == ISAL_INVALID_SYMBOL  ? "invalid code in the compressed data"
                        : rc == ISAL_INVALID_BLOCK   ? "invalid block in the compressed data"
                                                     : "the compressed data do not inflate");
            if (s.block_state == ISAL_BLOCK_FINISH) {
                // The inflater may hold whole bytes past the data's end: they are the trailer's.
                pos_ -= std::size_t(s.read_in_length / 8);
                crc_ = s.crc;
                state_ = kTrailer;
                have_ = 0;
                break;
            }
            if (s.avail_out == 0)
                break;
            if (s.avail_out == before && pos_ == len_ && raw_end_)
                truncated();
            if (s.avail_out == before && pos_ == taken)
                corrupt("the compressed data do not inflate");  // no progress: never seen
        }
        const std::size_t got = n - s.avail_out;
        size_ += got;
        return got;
    }
    std::unique_ptr<inflate_state> st_;
#else
    void start_data() {
        inflateReset(&zs_);
        crc_ = uint32_t(crc32(0, nullptr, 0));
        size_ = 0;
    }
    std::size_t inflate_some(char *out, std::size_t n) {
        zs_.next_out = reinterpret_cast<Bytef *>(out);
        zs_.avail_out = uInt(n);
        for (;;) {
            if (pos_ == len_ && !raw_end_)
                refill();
            zs_.next_in = in_.data() + pos_;
            zs_.avail_in = uInt(len_ - pos_);
            const uInt before = zs_.avail_out;
            const std::size_t taken = pos_;
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            pos_ = std::size_t(zs_.next_in - in_.data());
            if (rc == Z_STREAM_END) {
                state_ = kTrailer;
                have_ = 0;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                corrupt(zs_.msg ? zs_.msg : "the compressed data do not inflate");
            if (zs_.avail_out == 0)
                break;
            if (zs_.avail_out == before && pos_ == len_ && raw_end_)
                truncated();
            if (zs_.avail_out == before && pos_ == taken)
                corrupt("the compressed data do not inflate");  // no progress: never seen
        }
        const std::size_t got = n - zs_.avail_out;
        crc_ = uint32_t(crc32(crc_, reinterpret_cast<const Bytef *>(out), uInt(got)));
        size_ += got;
        return got;
    }
    z_stream zs_;
#endif

    std::unique_ptr<ByteSource> raw_;
    std::string name_;
    std::vector<unsigned char> in_;
    std::size_t pos_ = 0, len_ = 0;
    bool raw_end_ = false;
    int state_ = kBetween;
    int stage_ = 0;            // header field being read
    std::size_t have_ = 0;     // bytes of the current fixed-size field
    std::size_t need_ = 0;     // bytes of the extra field still to skip
    unsigned char fixed_[10];  // the header's fixed part; the trailer
    unsigned char xlen_[2];
    uint32_t hcrc_ = 0;        // CRC32 of the header so far
    uint32_t crc_ = 0;         // CRC32 of the member's text
    uint64_t size_ = 0;        // the member's text bytes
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

namespace {

// Text read into pieces from a stream (plain text, or gzip inflated on the reading thread).
class StreamPieces : public TextPieces {
public:
    explicit StreamPieces(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}
    Next next(TextPiece &piece, std::size_t size) override {
        if (ended_)
            return Next::end;
        piece.room(size);
        piece.made = true;
        piece.n = 0;
        while (piece.n < size) {
            const std::size_t r = src_->read(piece.text() + piece.n, size - piece.n);
            if (r == 0) {
                ended_ = true;
                break;
            }
            piece.n += r;
        }
        return piece.n > 0 ? Next::piece : Next::end;
    }
    std::unique_ptr<ByteSource> rest(const std::vector<TextPiece *> &) override {
        auto c = std::make_unique<Chain>();
        if (!ended_)
            c->borrow(src_.get());
        return c;
    }

private:
    std::unique_ptr<ByteSource> src_;
    bool ended_ = false;
};

#ifdef QUORVEL_HAVE_LIBDEFLATE
struct FreeDecompressor {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// A blocked gzip member at p (n bytes there): every header carries the subfield 'B','C' with
// the member's size less one, and the member holds at most 64 KiB of text. Its size and text
// length, or false if it is not such a member or not whole in [p, p + n). Only the flag FEXTRA
// may be set (as bgzip writes them): a header with a CRC of its own, a name or a comment is
// left to the stream, which checks them.
bool blocked_member(const unsigned char *p, std::size_t n, std::size_t &size, std::size_t &text) {
    if (n < 18 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || p[3] != 4)
        return false;
    const std::size_t xlen = std::size_t(p[10]) | std::size_t(p[11]) << 8;
    if (n - 12 < xlen)
        return false;
    size = 0;
    for (std::size_t x = 12, e = 12 + xlen; x + 4 <= e;) {
        const std::size_t slen = std::size_t(p[x + 2]) | std::size_t(p[x + 3]) << 8;
        if (x + 4 + slen > e)
            return false;
        if (p[x] == 'B' && p[x + 1] == 'C' && slen == 2)
            size = (std::size_t(p[x + 4]) | std::size_t(p[x + 5]) << 8) + 1;
        x += 4 + slen;
    }
    if (size < 12 + xlen + 8 || size > n)
        return false;
    text = le32(p + size - 4);
    return text <= 65536;
}

// Blocked gzip: members gathered into pieces of about `size` bytes of text by their headers and
// trailers, inflated by make() on any thread. At the first member that is not such (another
// kind of member, a size that does not hold), every piece so far must settle, and the rest is
// read as a stream.
class BlockedPieces : public TextPieces {
public:
    BlockedPieces(std::unique_ptr<ByteSource> raw, std::string name)
        : raw_(std::move(raw)), name_(std::move(name)), buf_(std::size_t(1) << 22) {}
    Next next(TextPiece &piece, std::size_t size) override {
        if (stream_)
            return stream_->next(piece, size);
        if (settling_) {
            // Every piece before this point was good: the rest as a stream, from here.
            settling_ = false;
            stream_ = std::make_unique<StreamPieces>(std::make_unique<GzipStream>(rest_raw({}), name_));
            return stream_->next(piece, size);
        }
        piece.packed.clear();
        piece.packed_text = 0;
        piece.made = false;
        piece.n = 0;
        for (;;) {
            if (len_ - pos_ < (std::size_t(1) << 16) + 64 && !eof_)
                fill();
            if (pos_ == len_ && eof_)
                break;
            std::size_t m = 0, text = 0;
            if (!blocked_member(&buf_[pos_], len_ - pos_, m, text)) {
                if (piece.packed.empty())
                    settling_ = true;
                break;
            }
            if (!piece.packed.empty() && piece.packed_text + text > size)
                break;
            piece.packed.append(reinterpret_cast<const char *>(&buf_[pos_]), m);
            piece.packed_text += text;
            pos_ += m;
        }
        if (piece.packed.empty())
            return settling_ ? Next::settle : Next::end;
        piece.room(piece.packed_text);
        return Next::piece;
    }
    bool make(TextPiece &piece) const override {
        thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d;
        if (!d)
            d.reset(libdeflate_alloc_decompressor());
        if (!d)
            return false;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(piece.packed.data());
        std::size_t at = 0, out = 0;
        while (at < piece.packed.size()) {
            std::size_t m = 0, text = 0, used = 0, got = 0;
            // libdeflate checks the member's CRC32 and ISIZE against what it inflated.
            if (!blocked_member(p + at, piece.packed.size() - at, m, text) || out + text > piece.cap ||
                libdeflate_gzip_decompress_ex(d.get(), p + at, m, piece.text() + out, text, &used, &got) !=
                    LIBDEFLATE_SUCCESS ||
                used != m || got != text)
                return false;
            at += m;
            out += text;
        }
        piece.n = out;
        return true;
    }
    std::unique_ptr<ByteSource> rest(const std::vector<TextPiece *> &unmade) override {
        if (stream_)
            return stream_->rest(unmade);
        return std::make_unique<GzipStream>(rest_raw(unmade), name_);
    }

private:
    void fill() {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        while (len_ < buf_.size()) {
            const std::size_t r = raw_->read(reinterpret_cast<char *>(buf_.data()) + len_, buf_.size() - len_);
            if (r == 0) {
                eof_ = true;
                break;
            }
            len_ += r;
        }
    }
    // The compressed bytes from the first of `unmade` on.
    std::unique_ptr<ByteSource> rest_raw(const std::vector<TextPiece *> &unmade) {
        auto c = std::make_unique<Chain>();
        for (TextPiece *p : unmade)
            c->add(std::move(p->packed));
        c->add(std::string(reinterpret_cast<const char *>(buf_.data()) + pos_, len_ - pos_));
        pos_ = len_;
        c->add(std::move(raw_));
        return c;
    }
    std::unique_ptr<ByteSource> raw_;
    std::string name_;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    bool settling_ = false;
    std::unique_ptr<StreamPieces> stream_;
};
#endif

} // namespace

void TextPiece::room(std::size_t want) {
    if (want <= cap && mem)
        return;
    mem.reset(new char[kHeadroom + want]);
    cap = want;
}

std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> src) {
    auto ahead = std::make_unique<ReadAhead>(std::move(src));
    if (!ahead->running())
        return ahead->release();
    return ahead;
}

namespace {

// The first two bytes of `raw`; *gz: whether they are gzip's magic.
std::string magic(ByteSource &raw, bool &gz) {
    std::string head(2, '\0');
    std::size_t got = 0;
    while (got < 2) {
        const std::size_t r = raw.read(&head[got], 2 - got);
        if (r == 0)
            break;
        got += r;
    }
    head.resize(got);
    gz = got == 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;
    return head;
}

} // namespace

std::unique_ptr<ByteSource> open_table_bytes(std::unique_ptr<ByteSource> raw, const std::string &name, bool *gzip) {
    bool gz = false;
    std::string head = magic(*raw, gz);
    if (gzip)
        *gzip = gz;
    auto pre = std::make_unique<Prefixed>(std::move(raw), std::move(head));
    if (!gz)
        return pre;
    return std::make_unique<GzipStream>(std::move(pre), name);
}

std::unique_ptr<TextPieces> open_text_pieces(std::unique_ptr<ByteSource> raw, const std::string &name, bool *gzip,
                                             bool blocked) {
    bool gz = false;
    std::string head = magic(*raw, gz);
    if (gzip)
        *gzip = gz;
    auto pre = std::make_unique<Prefixed>(std::move(raw), std::move(head));
#ifdef QUORVEL_HAVE_LIBDEFLATE
    if (gz && blocked)
        return std::make_unique<BlockedPieces>(std::move(pre), name);
#else
    (void)blocked;
#endif
    if (!gz)
        return std::make_unique<StreamPieces>(std::move(pre));
    return std::make_unique<StreamPieces>(std::make_unique<GzipStream>(std::move(pre), name));
}

} // namespace qapp
