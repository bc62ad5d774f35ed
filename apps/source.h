// Bytes of an input table: a file, standard input or memory, gzip inflated as it is read (ISA-L's
// streaming inflate where the build has it, zlib's otherwise; the gzip headers and trailers
// checked here alike for both), and the text cut into pieces for reading on threads, blocked
// gzip's members inflated on the threads themselves (libdeflate).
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

// Asks the system to back [p, p + n) with huge pages where it can (Linux): a large array that is
// about to be written whole then costs a five-hundredth of the page faults.
void huge_pages(const void *p, std::size_t n);

// Reads `src` on a thread of its own, a few blocks ahead of the caller, so that inflating and
// parsing overlap. Errors reach the caller at its next read. Where no thread can be started,
// `src` itself is returned.
std::unique_ptr<ByteSource> read_ahead(std::unique_ptr<ByteSource> src);

// One piece of an input's text on its way to the threads that read it: room of its own, with
// kHeadroom bytes before the text for the end of the line the piece before it stopped in.
struct TextPiece {
    static constexpr std::size_t kHeadroom = std::size_t(1) << 16;
    std::unique_ptr<char[]> mem;
    std::size_t cap = 0;         // bytes of text that fit after the headroom
    std::size_t n = 0;           // bytes of text at text()
    bool made = true;            // false: `packed` still to be inflated into the text
    std::string packed;          // blocked gzip members, whole
    std::size_t packed_text = 0; // the text their trailers promise
    char *text() { return mem.get() + kHeadroom; }
    void room(std::size_t want);  // at least `want` bytes of text room (keeps nothing)
};

// An input's text in pieces of about `size` bytes, for the reader on threads (table_stream.cpp).
// next() is called on one thread, in order; make() on any.
class TextPieces {
public:
    virtual ~TextPieces() = default;
    enum class Next { piece, end, settle };
    // The next piece: its text (made), or blocked gzip members for make(); `end` at the end of
    // the input; `settle` when every piece handed out so far must be made and found good
    // before the next one is asked for (blocked gzip turning into a stream). Throws InputError.
    virtual Next next(TextPiece &piece, std::size_t size) = 0;
    // Inflates a piece's members into its text (the caller then marks it made); false if they
    // do not inflate exactly as their headers and trailers say: then that piece and every one
    // after it are read from rest().
    virtual bool make(TextPiece &) const { return true; }
    // The text from the first of `unmade` on (pieces handed out and not taken, in order; their
    // texts are not used), then the rest of the input: the one stream the pieces came from.
    virtual std::unique_ptr<ByteSource> rest(const std::vector<TextPiece *> &unmade) = 0;
};

// The pieces of `raw`'s text: plain, gzip inflated by one thread, or blocked gzip (bgzip's
// form) whose members make() inflates when `blocked` (and the build has libdeflate). *gzip
// tells whether it was compressed.
std::unique_ptr<TextPieces> open_text_pieces(std::unique_ptr<ByteSource> raw, const std::string &name,
                                             bool *gzip, bool blocked);

} // namespace qapp

#endif
