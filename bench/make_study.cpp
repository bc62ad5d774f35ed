// Writes a simulated study as CSV (series,position,z,state) for the command-line program's
// benchmarks: by default 10^7 rows in 22 series, the same study the engine benchmark fits.
//   usage: quorvel_make_study [--rows N] [--series S] [--seed K] > study.csv
#include "study.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    std::int64_t rows = 10000000;
    int S = 22;
    std::uint64_t seed = 2026;
    // Options come in name and value pairs; the bound keeps argv[i + 1] a real argument, so a last
    // name without a value is not looked at here.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--rows")
            rows = std::int64_t(std::atof(argv[i + 1]));
        else if (a == "--series")
            S = std::atoi(argv[i + 1]);
        else if (a == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--rows N] [--series S] [--seed K]\n", argv[0]);
            return 2;
        }
    }
    // An odd number of arguments means such a leftover name: "--rows" alone skips the loop and is
    // refused here.
    if ((argc - 1) % 2 != 0 || rows < 1 || S < 1) {
        std::fprintf(stderr, "usage: %s [--rows N] [--series S] [--seed K]\n", argv[0]);
        return 2;
    }
    const bench::Study st = bench::make_study(rows, S, seed);
    std::string out = "series,position,z,state\n";
    char buf[128];
    for (std::size_t i = 0; i < st.z.size(); ++i) {
        char *p = buf;
        // Series are numbered from 0 and written from chr1. snprintf returns the length without
        // the terminating null, so the next field overwrites that null.
        p += std::snprintf(p, 32, "chr%d,", st.series[i] + 1);
        // The shortest form may have an exponent: the 1000th position of a series, 100000, is
        // written as 1e+05, which a reader of the file must accept.
        p = std::to_chars(p, buf + sizeof buf, st.position[i]).ptr;
        *p++ = ',';
        p = std::to_chars(p, buf + sizeof buf, st.z[i]).ptr; // shortest round-trip form
        *p++ = ',';
        *p++ = char('0' + st.state[i]);
        *p++ = '\n';
        out.append(buf, std::size_t(p - buf));
        // Written out in pieces of about 1 MiB, so the text of the whole study is never held in
        // memory.
        if (out.size() > (1u << 20)) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return 1;
            out.clear();
        }
    }
    // Writes the remainder; the flush is checked too, since a full disk may show only when stdio
    // empties its buffer.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        std::perror("quorvel_make_study: cannot write standard output");
        return 1;
    }
    return 0;
}
