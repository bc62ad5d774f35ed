// The engine's whole-study fit: a simulated study (default 10^7 rows in 22 series) fitted with
// each thread count given, the counts taken in turn for several rounds so that they share the
// machine's state; prints each fit's time, the ratios to the first count and the peak memory.
//   usage: quorvel_fit_bench [--rows N] [--series S] [--threads 1,8] [--rounds R] [--shared]
#include "quorvel_fit.h"
#include "study.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it never falls when memory is
// freed, so the difference of two readings shows only growth beyond the earlier peak.
long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace

int main(int argc, char **argv) {
    std::int64_t rows = 10000000;
    int S = 22, rounds = 3, components = 2;
    bool shared = false;
    std::vector<int> threads{1, 8};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the option's value by stepping i itself, so that the loop's own ++i then lands on
        // the next option; without a value it ends the program with status 2.
        auto next = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--rows")
            rows = std::int64_t(std::atof(next().c_str()));
        else if (a == "--series")
            S = std::atoi(next().c_str());
        else if (a == "--rounds")
            rounds = std::atoi(next().c_str());
        else if (a == "--components")
            components = std::atoi(next().c_str());
        else if (a == "--shared")
            shared = true;
        else if (a == "--threads") {
            threads.clear();
            std::string v = next();
            // Splits at commas. For "1,8" the first pass finds the comma at 1, takes "1" and moves
            // p to 2; the second finds none, so c is npos, the oversized length is cut at the
            // string's end, "8" is taken and p = 3 ends the loop. An empty piece, as in "1,,8",
            // becomes 0.
            for (std::size_t p = 0; p < v.size();) {
                const std::size_t c = v.find(',', p);
                threads.push_back(std::atoi(v.substr(p, c - p).c_str()));
                p = c == std::string::npos ? v.size() : c + 1;
            }
        } else {
            std::fprintf(stderr, "usage: %s [--rows N] [--series S] [--threads 1,8] [--rounds R] [--components L] [--shared]\n", argv[0]);
            return 2;
        }
    }
    const bench::Study st = bench::make_study(rows, S);
    // Read after the study is built and before the first fit, so that the study counts in the base
    // and the fits' own memory is what lies above it.
    const long base_kb = peak_rss_kb();
    std::printf("study: %lld rows in %d series, %s model, components %d\n", (long long)rows, S,
                shared ? "shared" : "per-series", components);
    std::vector<std::vector<double>> secs(threads.size());
    std::vector<std::int64_t> rejected(threads.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < threads.size(); ++k) {
            quorvel_options o;
            quorvel_options_init(&o);
            o.threads = threads[k];
            o.components = components;
            o.model = shared ? QUORVEL_MODEL_SHARED : QUORVEL_MODEL_PER_SERIES;
            quorvel_result *res = nullptr;
            quorvel_error err;
            // The clock covers the fit alone: setting the options before it and freeing the result
            // after it are not timed.
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = quorvel_fit(st.z.data(), rows, st.series.data(), st.position.data(), &o, &res, &err);
            const auto t1 = std::chrono::steady_clock::now();
            if (rc != QUORVEL_OK) {
                std::fprintf(stderr, "fit failed: %s\n", err.message);
                return 1;
            }
            secs[k].push_back(std::chrono::duration<double>(t1 - t0).count());
            // Overwritten in every round, so the count printed is the last round's.
            rejected[k] = quorvel_result_rejected(res);
            // Freed before the next fit, or the results would pile up and raise the peak reported
            // at the end.
            quorvel_result_free(res);
        }
    // The fastest round of the first thread count is the reference for each ratio: 10 s there
    // against a best of 2.5 s prints 4.00x, and the first count itself prints 1.00x.
    const double first = *std::min_element(secs[0].begin(), secs[0].end());
    for (std::size_t k = 0; k < threads.size(); ++k) {
        const double best = *std::min_element(secs[k].begin(), secs[k].end());
        std::printf("threads %2d: best %.3f s of %d (", threads[k], best, rounds);
        for (std::size_t i = 0; i < secs[k].size(); ++i)
            std::printf("%s%.3f", i ? " " : "", secs[k][i]);
        std::printf("), %.2fx the speed of threads %d, %lld rejected\n", first / best, threads[0],
                    (long long)rejected[k]);
    }
    // One peak over all the fits, so it belongs to whichever thread count needed the most. A
    // growth of 1000000 kB over 10^7 rows prints as 102.4 bytes per row.
    const long peak_kb = peak_rss_kb();
    std::printf("peak memory above the study: %.1f bytes per row (study itself %.1f bytes per row)\n",
                double(peak_kb - base_kb) * 1024.0 / double(rows), double(base_kb) * 1024.0 / double(rows));
    return 0;
}
