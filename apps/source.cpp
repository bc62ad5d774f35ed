// Input bytes, with gzip decoded by zlib's inflate (any number of concatenated members, each
// checked against its CRC and length; a truncated or corrupt stream is an error).
#include "source.h"

#include "errors.h"
#include "system.h"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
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
