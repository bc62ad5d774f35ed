// Worker threads for the engine: run a function on k workers, the calling thread being worker 0,
// and join them. std::thread where the C++ library has threads, the Win32 API where it has not
// (the win32-threading mingw toolchain).
#ifndef QUORVEL_ENGINE_THREADS_H
#define QUORVEL_ENGINE_THREADS_H

#include <exception>
#include <functional>
#include <vector>

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#define QFIT_WIN32_THREADS 1
#include <windows.h>
#else
#include <thread>
#endif

namespace qfit {

// The workers the machine offers this process (its CPU affinity mask where there is one).
int available_cpus();

// Runs body(worker) for worker = 0 .. k-1 at once, worker 0 on the calling thread, and returns
// when all have finished. The first exception of any worker (in worker order) is rethrown.
inline void run_workers(int k, const std::function<void(int)> &body) {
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
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
#else
        std::vector<std::thread> pool;
        pool.reserve(std::size_t(k - 1));
        for (int w = 1; w < k; ++w) {
            try {
                pool.emplace_back(guarded, w);
            } catch (...) {
                guarded(w); // no thread to be had: the caller does that worker's share
            }
        }
        guarded(0);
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

} // namespace qfit

#endif
