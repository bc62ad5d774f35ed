// Worker threads shared by the engine and the command-line program: how many CPUs this process
// may use, one thread that may or may not start, and two runners over it: k workers at once
// (the calling thread being worker 0), and workers beside a lead that the calling thread runs
// (a pipeline). No thread start ever throws or ends the program: a thread the system will not
// give is work done by the caller. std::thread where the C++ library has threads, the Win32
// API where it has not (the win32-threading mingw toolchain). Header-only, so that every build
// of either takes it as is.
#ifndef QUORVEL_COMMON_THREADS_H
#define QUORVEL_COMMON_THREADS_H

#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#define QFIT_WIN32_THREADS 1
#include <windows.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif
#if defined(QUORVEL_THREAD_START_FAULTS)
#include <atomic>
#endif

namespace qcommon {

// A test build (QUORVEL_THREAD_START_FAULTS) puts everything below in an inline namespace of
// its own, so that a test program that also links code built without it never meets two
// different definitions of one function.
#if defined(QUORVEL_THREAD_START_FAULTS)
inline namespace start_faults {
// How many more thread starts succeed before every further one fails as on a system out of
// threads; negative: no limit. Test builds only.
inline std::atomic<long> thread_starts_left{-1};
#else
inline namespace v1 {
#endif

// The CPUs this process may run on: its affinity mask where the system has one (so that a run
// under taskset or a batch scheduler's CPU set starts no more threads than it was given), else
// the machine's count; at least 1.
inline int available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int c = CPU_COUNT(&set);
        if (c > 0)
            return c;
    }
#elif defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int c = 0;
        for (; process; process &= process - 1)
            ++c;
        return c;
    }
#endif
#if defined(QFIT_WIN32_THREADS)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors > 0 ? int(si.dwNumberOfProcessors) : 1;
#else
    const unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? int(h) : 1;
#endif
}

// One thread running a body of its own, or none: start() says whether the system gave one.
// Joined by join() or on destruction. Neither copied nor moved (a running thread may refer to
// it). The body must not throw.
class Thread {
public:
    Thread() = default;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    ~Thread() { join(); }

    // Starts body() on a thread of its own; false, with nothing started and nothing thrown,
    // when no thread could be had (no memory for it, no thread left, ...).
    template <class F>
    bool start(F &&body) noexcept {
        if (running())
            return false;
#if defined(QUORVEL_THREAD_START_FAULTS)
        for (long left = thread_starts_left.load(); left >= 0;) {
            if (left == 0)
                return false;
            if (thread_starts_left.compare_exchange_weak(left, left - 1))
                break;
        }
#endif
#if defined(QFIT_WIN32_THREADS)
        try {
            body_ = std::function<void()>(std::forward<F>(body));
        } catch (...) {
            return false;
        }
        handle_ = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                static_cast<Thread *>(p)->body_();
                return 0;
            },
            this, 0, nullptr);
        if (!handle_)
            body_ = nullptr;
        return handle_ != nullptr;
#else
        try {
            thread_ = std::thread(std::forward<F>(body));
        } catch (...) {
            return false;
        }
        return true;
#endif
    }

    bool running() const noexcept {
#if defined(QFIT_WIN32_THREADS)
        return handle_ != nullptr;
#else
        return thread_.joinable();
#endif
    }

#if defined(QFIT_WIN32_THREADS)
    // Waits at most ms milliseconds for the body to return; true when it has (or none runs).
    bool wait_for(DWORD ms) noexcept { return !handle_ || WaitForSingleObject(handle_, ms) != WAIT_TIMEOUT; }
#endif

    // Waits for the body to return; nothing to do if none was started.
    void join() noexcept {
#if defined(QFIT_WIN32_THREADS)
        if (handle_) {
            WaitForSingleObject(handle_, INFINITE);
            CloseHandle(handle_);
            handle_ = nullptr;
            body_ = nullptr;
        }
#else
        if (thread_.joinable())
            thread_.join();  // cannot fail: joinable, and never this thread itself
#endif
    }

private:
#if defined(QFIT_WIN32_THREADS)
    HANDLE handle_ = nullptr;
    std::function<void()> body_;
#else
    std::thread thread_;
#endif
};

// Runs body(worker) for worker = 0 .. k-1 at once, worker 0 on the calling thread, and returns
// when all have finished; a worker whose thread cannot be started runs on the calling thread
// at once, before the workers after it are started. The first exception of any worker (in
// worker order) is rethrown. waiting, when given, is called on the calling thread about every
// 10 ms once its own share is done, until the others end (so that it can answer a callback
// meanwhile); it must not throw.
inline void run_workers(int k, const std::function<void(int)> &body,
                        const std::function<void()> &waiting = nullptr) {
    const auto tick = std::chrono::milliseconds(10);
    std::vector<std::exception_ptr> errors(std::size_t(k > 0 ? k : 1));
    auto guarded = [&](int w) noexcept {
        try {
            body(w);
        } catch (...) {
            errors[std::size_t(w)] = std::current_exception();
        }
    };
    if (k > 1) {
#if defined(QFIT_WIN32_THREADS)
        std::vector<Thread> pool(std::size_t(k - 1));  // all room taken before any start
        for (int w = 1; w < k; ++w)
            if (!pool[std::size_t(w - 1)].start([&guarded, w] { guarded(w); }))
                guarded(w);  // no thread to be had: the caller does that worker's share
        guarded(0);
        if (waiting)
            for (auto &t : pool)
                while (!t.wait_for(DWORD(tick.count())))
                    waiting();
#else
        // The workers count themselves out, so that the caller can wait with a timeout.
        std::mutex m;
        std::condition_variable ended;
        int running = 0;  // threads started and not yet ended
        std::vector<Thread> pool(std::size_t(k - 1));  // all room taken before any start
        for (int w = 1; w < k; ++w) {
            {
                std::lock_guard<std::mutex> hold(m);
                ++running;
            }
            const bool started = pool[std::size_t(w - 1)].start([&, w] {
                guarded(w);
                std::lock_guard<std::mutex> hold(m);
                --running;
                ended.notify_one();
            });
            if (!started) {
                {
                    std::lock_guard<std::mutex> hold(m);
                    --running;
                }
                guarded(w);  // no thread to be had: the caller does that worker's share
            }
        }
        guarded(0);
        if (waiting) {
            std::unique_lock<std::mutex> lock(m);
            while (!ended.wait_for(lock, tick, [&] { return running == 0; })) {
                lock.unlock();
                waiting();
                lock.lock();
            }
        }
#endif
        for (auto &t : pool)
            t.join();
    } else {
        guarded(0);
    }
    for (auto &e : errors)
        if (e)
            std::rethrow_exception(e);
}

// A pipeline: runs worker(w) on up to k threads of their own while lead(started) runs on the
// calling thread, `started` being how many workers run: workers 0 .. started-1, as no more are
// tried once a start fails. lead must therefore do all of the work itself when started is 0,
// and must not wait for a worker numbered `started` or above. Returns once lead has returned
// and every worker has finished, so that lead, whether it returns or throws, must leave the
// workers able to finish (a lead that waits on its workers takes their errors itself, so as
// not to wait for a worker that has stopped). lead's exception is rethrown, else the first
// of the workers'.
inline void run_beside(int k, const std::function<void(int)> &worker, const std::function<void(int)> &lead) {
    const std::size_t most = std::size_t(k > 0 ? k : 0);
    std::vector<std::exception_ptr> errors(most);
    std::vector<Thread> pool(most);  // all room taken before any start
    int started = 0;
    while (std::size_t(started) < most) {
        const int w = started;
        auto guarded = [&worker, &errors, w]() noexcept {
            try {
                worker(w);
            } catch (...) {
                errors[std::size_t(w)] = std::current_exception();
            }
        };
        if (!pool[std::size_t(w)].start(guarded))
            break;
        ++started;
    }
    std::exception_ptr lead_error;
    try {
        lead(started);
    } catch (...) {
        lead_error = std::current_exception();
    }
    for (auto &t : pool)
        t.join();
    if (lead_error)
        std::rethrow_exception(lead_error);
    for (auto &e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // inline namespace
} // namespace qcommon

#endif
