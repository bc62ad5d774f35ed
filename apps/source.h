// Bytes of an input table: a file, standard input or memory, decompressed through zlib when
// the stream starts with the gzip magic bytes.
#ifndef QUORVEL_APPS_SOURCE_H
#define QUORVEL_APPS_SOURCE_H

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qapp {

namespace sys {
struct InputFile;
}

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes into buf; 0 at the end. Throws InputError naming the input.
    virtual std::size_t read(char *buf, std::size_t n) = 0;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const char *data, std::size_t n) : p_(data), left_(n) {}
    std::size_t read(char *buf, std::size_t n) override;

private:
    const char *p_;
    std::size_t left_;
};

class FileSource : public ByteSource {
public:
    explicit FileSource(sys::InputFile &in) : in_(in) {}
    std::size_t read(char *buf, std::size_t n) override;

private:
    sys::InputFile &in_;
};

// Looks at the first bytes of `raw`: gzip (one or more members) is inflated, anything else is
// passed through. `name` is used in messages; *gzip tells which it was.
std::unique_ptr<ByteSource> open_table_bytes(std::unique_ptr<ByteSource> raw, const std::string &name,
                                             bool *gzip);

// A whole input text in one block of memory (malloc'd: capacity that is never written is
// address space, not memory).
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer() { release(); }
    const char *data() const { return data_; }
    char *data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    void reserve(std::size_t n);  // throws std::bad_alloc
    void set_size(std::size_t n) { size_ = n; }
    void release();
    void swap(TextBuffer &o) {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
    }

private:
    char *data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// Asks the system to back [p, p + n) with huge pages where it can (Linux): a large array that is
// about to be written whole then costs a five-hundredth of the page faults.
void huge_pages(const void *p, std::size_t n);

// The whole text of `in`, a regular file opened by open_input: read into memory in spans, one
// per thread up to `threads`, and, if it is gzip, inflated member by member into `text`
// (libdeflate where available, zlib otherwise or whenever a member's stored size cannot be
// trusted). The threads also prepare the text's memory, or inflate blocked gzip (bgzip's form).
// Errors are InputError naming the file, with the messages of the streaming reader; *gzip
// tells whether it was compressed.
void load_table_text(sys::InputFile &in, TextBuffer &text, bool *gzip, int threads = 1);

// The inflating half of load_table_text, over gzip bytes already in memory.
void inflate_table_text(const char *data, std::size_t n, const std::string &name, TextBuffer &text,
                        int threads = 1);

// Reads `src` on a thread of its own, a few blocks ahead of the caller, so that inflating and
// parsing overlap. Errors reach the caller at its next read. Where no thread can be started,
// `src` itself is returned.
std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> src);

} // namespace qapp

#endif
