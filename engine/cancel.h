// A call's cancellation: the caller's callback (quorvel_options.cancel), asked on the calling
// thread only, and its answer seen by every thread of the call, which then stops at its next EM
// iteration or series by throwing Cancelled (the C ABI returns QUORVEL_E_CANCELLED for it).
#ifndef QUORVEL_ENGINE_CANCEL_H
#define QUORVEL_ENGINE_CANCEL_H

#include "quorvel_fit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace qfit {

struct Cancelled {};

class Cancel {
  public:
    // The callback is asked at most once per interval (the first time at once).
    static constexpr std::chrono::milliseconds kInterval{10};

    explicit Cancel(const quorvel_options &opt)
        : fn_(opt.cancel), ctx_(opt.cancel_context), caller_(std::this_thread::get_id()) {}
    Cancel(const Cancel &) = delete;
    Cancel &operator=(const Cancel &) = delete;

    // On any thread, at every EM iteration and every series: throws Cancelled once the call is
    // cancelled; on the calling thread the callback is asked first, when it is due.
    void check() {
        if (fn_ && std::this_thread::get_id() == caller_)
            ask();
        if (stop_.load(std::memory_order_relaxed))
            throw Cancelled();
    }
    // For qcommon::run_workers: the calling thread asks the callback while it waits for the
    // others, which see the answer at their next check.
    std::function<void()> waiting() {
        if (!fn_)
            return nullptr;
        return [this] { ask(); };
    }

  private:
    void ask() {
        if (stop_.load(std::memory_order_relaxed))
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_)
            return;
        next_ = now + kInterval;
        if (fn_(ctx_) != 0)
            stop_.store(true, std::memory_order_relaxed);
    }

    int (*fn_)(void *);
    void *ctx_;
    std::thread::id caller_;
    std::atomic<bool> stop_{false};
    std::chrono::steady_clock::time_point next_{};
};

} // namespace qfit

#endif
