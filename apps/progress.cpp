// The progress line: drawn with a carriage return over itself, at most every 250 ms, padded to
// cover a longer line before it, erased with spaces.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qapp {

namespace {

// Turns byte counts and fitting state into a status line on standard error. for_run decides
// whether the line is on; when it is off, reports return at once and counting hands the source
// back unwrapped. When it is on, a Counting wrapper passes its running total to reading, and
// reading and fitting both send their text to draw. draw and clear share the shown width under one
// mutex, so reports may come from different threads.
std::string bytes_text(uint64_t n) {
    char b[32];
    if (n < 10000)
        std::snprintf(b, sizeof b, "%u bytes", unsigned(n));
    else if (n < 1000000)
        std::snprintf(b, sizeof b, "%.0f kB", double(n) / 1e3);
    else if (n < 1000000000)
        std::snprintf(b, sizeof b, "%.1f MB", double(n) / 1e6);
    else
        std::snprintf(b, sizeof b, "%.2f GB", double(n) / 1e9);
    return b;
}

// Keeps a reference to the line, so the ProgressLine must outlive every source wrapped by it. The
// running total has no lock of its own, so one source is to be read by one thread at a time.
class Counting : public ByteSource {
public:
    Counting(std::unique_ptr<ByteSource> src, ProgressLine &line, uint64_t total)
        : src_(std::move(src)), line_(line), total_(total) {}
    std::size_t read(char *buf, std::size_t n) override {
        const std::size_t got = src_->read(buf, n);
        done_ += got;
        line_.reading(done_, total_);
        return got;
    }

private:
    std::unique_ptr<ByteSource> src_;
    ProgressLine &line_;
    uint64_t total_, done_ = 0;
};

} // namespace

namespace {
ProgressLine::clock::duration seconds_to(double s) { return std::chrono::duration_cast<ProgressLine::clock::duration>(std::chrono::duration<double>(s)); }
} // namespace

// next_ is computed from start_, which relies on start_ being declared before it in the class.
ProgressLine::ProgressLine(bool on, double delay, double every)
    : on_(on), start_(clock::now()), next_(start_ + seconds_to(delay)), every_(seconds_to(every)) {}

std::unique_ptr<ProgressLine> ProgressLine::for_run(bool quiet, bool stderr_terminal) {
    // "DELAY" or "DELAY,EVERY" in seconds; anything else leaves the defaults.
    const char *forced = std::getenv("QUORVEL_LFDR_PROGRESS");
    double delay = 2.0, every = 0.25;
    bool on = !quiet && stderr_terminal;
    if (forced && *forced) {
        char *end = nullptr;
        const double d = std::strtod(forced, &end);
        double e = every;
        // Requires a parsed number; the comparisons also turn away NaN, and the upper bound keeps
        // the later conversion to clock ticks in range.
        bool ok = end != forced && d >= 0 && d < 1e6;
        if (ok && *end == ',') {
            const char *at = end + 1;
            e = std::strtod(at, &end);
            ok = end != at && e >= 0 && e < 1e6;
        }
        // The whole value must parse: 1,0.5x changes nothing, while 0 alone sets the delay and
        // keeps 0.25 between redraws. A valid value replaces the terminal test but not quiet.
        if (ok && *end == 0) {
            delay = d;
            every = e;
            on = !quiet;
        }
    }
    return std::make_unique<ProgressLine>(on, delay, every);
}

std::unique_ptr<ByteSource> ProgressLine::counting(std::unique_ptr<ByteSource> src, uint64_t total) {
    if (!on_)
        return src;
    return std::make_unique<Counting>(std::move(src), *this, total);
}

void ProgressLine::reading(uint64_t bytes, uint64_t total) {
    if (!on_)
        return;
    std::string t = "reading: " + bytes_text(bytes);
    // The share is left out when the total is unknown or already exceeded. 1500000 of 6000000
    // reads as 1.5 MB of 6.0 MB (25%).
    if (total > 0 && bytes <= total)
        t += " of " + bytes_text(total) + " (" + std::to_string(bytes * 100 / total) + "%)";
    draw(t);
}

void ProgressLine::fitting(int64_t rows, int64_t done, int64_t total, int iteration) {
    if (!on_)
        return;
    std::string t = "fitting " + std::to_string(rows) + " rows: ";
    if (total > 1)
        t += std::to_string(done) + " of " + std::to_string(total) + " series done";
    if (iteration > 0)
        t += std::string(total > 1 ? ", " : "") + "EM iteration " + std::to_string(iteration);
    draw(t);
}

void ProgressLine::draw(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    const clock::time_point now = clock::now();
    // A report that comes too early is dropped, not queued; a later one carries newer counts
    // anyway.
    if (now < next_)
        return;
    next_ = now + every_;
    std::string line = "\r" + text;
    // After a 40-character line, a 35-character text gets 5 spaces, so no old tail stays visible.
    if (text.size() < shown_)
        line += std::string(shown_ - text.size(), ' ');
    shown_ = std::max(shown_, text.size());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void ProgressLine::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    // Nothing drawn means nothing written, so a run shorter than the delay leaves standard error
    // untouched.
    if (!shown_)
        return;
    const std::string blank = "\r" + std::string(shown_, ' ') + "\r";
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
    // Reset so that a second call, such as the destructor's, writes nothing; a later report may
    // draw the line again.
    shown_ = 0;
}

} // namespace qapp
