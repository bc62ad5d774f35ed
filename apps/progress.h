// The progress line of a long run on standard error: bytes read, then rows, series fitted and
// EM iterations, redrawn in place a few times a second and erased before anything else is
// written there.
#ifndef QUORVEL_APPS_PROGRESS_H
#define QUORVEL_APPS_PROGRESS_H

#include "source.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qapp {

class ProgressLine {
public:
    using clock = std::chrono::steady_clock;
    // Shown only when `on`, and only once `delay` seconds have passed since the line was made
    // (a short run writes nothing), then redrawn at most every `every` seconds.
    ProgressLine(bool on, double delay = 2.0, double every = 0.25);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // Whether the run shows progress: standard error is a terminal and --quiet not given; or
    // QUORVEL_LFDR_PROGRESS=DELAY[,EVERY] (seconds) in the environment, for tests without a
    // terminal.
    static std::unique_ptr<ProgressLine> for_run(bool quiet, bool stderr_terminal);

    // `bytes` of the input's `total` (0: unknown) read; from any thread.
    void reading(uint64_t bytes, uint64_t total);
    // Fitting `rows`: `done` of `total` series, at EM iteration `iteration`.
    void fitting(int64_t rows, int64_t done, int64_t total, int iteration);
    // Erases the line if it was drawn.
    void clear();

    // `src` counting what is read from it into reading().
    std::unique_ptr<ByteSource> counting(std::unique_ptr<ByteSource> src, uint64_t total);

private:
    void draw(const std::string &text);
    bool on_;
    std::mutex mu_;
    clock::time_point start_, next_;
    clock::duration every_;
    std::size_t shown_ = 0;  // width of the line drawn, 0: none
};

} // namespace qapp

#endif
