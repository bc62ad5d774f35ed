// Worker threads shared by the engine and the command-line program: how many CPUs this process
// may use, and a runner for a function on k workers, the calling thread being worker 0.
// std::thread where the C++ library has threads, the Win32 API where it has not (the
// win32-threading mingw toolchain). Header-only, so that every build of either takes it as is.
#ifndef QUORVEL_COMMON_THREADS_H
#define QUORVEL_COMMON_THREADS_H

#include <chrono>
#include <exception>
#include <functional>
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

namespace qcommon {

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

// Runs body(worker) for worker = 0 .. k-1 at once, worker 0 on the calling thread, and returns
// when all have finished. The first exception of any worker (in worker order) is rethrown.
// waiting, when given, is called on the calling thread about every 10 ms once its own share is
// done, until the others end (so that it can answer a callback meanwhile); it must not throw.
inline void run_workers(int k, const std::function<void(int)> &body,
                        const std::function<void()> &waiting = nullptr) {
    const auto tick = std::chrono::milliseconds(10);
    std::vector<std::exception_ptr> errors(std::size_t(k > 0 ? k : 1));
    auto guarded = [&](int w) {
        try {
            body(w);
        } catch (...) {
            errors[std::size_t(w)] = std::current_exception();
        }
    };
    if (k > 1) {
#if defined(QFIT_WIN32_THREADS)
        struct Arg {
            decltype(guarded) *fn;
            int w;
        };
        std::vector<Arg> args(static_cast<std::size_t>(k));
        std::vector<HANDLE> handles;
        for (int w = 1; w < k; ++w) {
            args[std::size_t(w)] = Arg{&guarded, w};
            HANDLE h = CreateThread(
                nullptr, 0,
                [](LPVOID p) -> DWORD {
                    Arg *a = static_cast<Arg *>(p);
                    (*a->fn)(a->w);
                    return 0;
                },
                &args[std::size_t(w)], 0, nullptr);
            if (h)
                handles.push_back(h);
            else
                guarded(w); // no thread to be had: the caller does that worker's share
        }
        guarded(0);
        for (HANDLE h : handles) {
            while (waiting && WaitForSingleObject(h, DWORD(tick.count())) == WAIT_TIMEOUT)
                waiting();
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
#else
        std::mutex m;
        std::condition_variable ended;
        int running = 0; // threads started and not yet ended
        auto worker = [&](int w) {
            guarded(w);
            std::lock_guard<std::mutex> hold(m);
            --running;
            ended.notify_one();
        };
        std::vector<std::thread> pool;
        pool.reserve(std::size_t(k - 1));
        for (int w = 1; w < k; ++w) {
            {
                std::lock_guard<std::mutex> hold(m);
                ++running;
            }
            try {
                pool.emplace_back(worker, w);
            } catch (...) {
                {
                    std::lock_guard<std::mutex> hold(m);
                    --running;
                }
                guarded(w); // no thread to be had: the caller does that worker's share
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
        for (auto &t : pool)
            t.join();
#endif
    } else {
        guarded(0);
    }
    for (auto &e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace qcommon

#endif
