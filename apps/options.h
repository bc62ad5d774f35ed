// quorvel-lfdr's command line: getopt_long, strict values, every refusal worded for the user.
#ifndef QUORVEL_APPS_OPTIONS_H
#define QUORVEL_APPS_OPTIONS_H

#include <string>
#include <vector>

namespace qapp {

struct Options {
    std::string input;          // empty: standard input (or --example); "-": standard input
    bool have_input = false;
    bool example = false;
    std::string column, series, position;
    std::vector<std::string> keep;
    int model = 1;              // QUORVEL_MODEL_*: shared
    int null_model = 1;         // QUORVEL_NULL_*: empirical
    int components = 2;         // 0: auto
    double q = 0.1;
    double tol = 1e-8;
    int max_iter = 500;
    bool accelerate = true;     // EM accelerated (the engine's default)
    int threads = 0;            // 0: the machine's cores (the affinity mask, as the engine)
    char delimiter = 0;         // 0: detect
    bool drop_missing = false;
    std::string output;         // empty or "-": standard output
    bool output_gzip = false;   // --output names FILE.gz (in any case): written as gzip
    std::string params, plot;
    bool quiet = false;
    bool help = false, version = false;
};

extern const char *const kUsage;

// Throws UsageError.
Options parse_options(int argc, char **argv);

} // namespace qapp

#endif
