// quorvel-lfdr's command line: getopt_long, strict values, every refusal worded for the user.
#ifndef QUORVEL_APPS_OPTIONS_H
#define QUORVEL_APPS_OPTIONS_H

#include <string>
#include <vector>

namespace qapp {

// Where the z-values come from: the z column itself, or two columns the engine converts.
enum class ZFrom {
    column,    // --column (or the default 'z')
    beta_se,   // --beta B --se S: z = B / S
    ratio_se,  // --or R --se S: z = log(R) / S
    p_sign,    // --p P --sign E: z from the two-sided P, with the sign of E
    p_ratio    // --p P --or R: z from P, with the sign of log(R)
};

struct Options {
    std::string input;          // empty: standard input (or --example); "-": standard input
    bool have_input = false;
    bool example = false;
    std::string column, series, position;
    std::string beta, se, odds_ratio, p, sign;  // empty: not given
    ZFrom z_from = ZFrom::column;
    std::vector<std::string> keep;
    int model = 1;              // QUORVEL_MODEL_*: shared
    int spacing = 0;            // QUORVEL_SPACING_*: steps
    int null_model = 1;         // QUORVEL_NULL_*: empirical
    int components = 2;         // 0: auto
    double q = 0.1;
    double tol = 1e-8;
    int max_iter = 500;
    bool accelerate = true;     // accelerated (the engine's default); off: plain EM
    int threads = 0;            // 0: the machine's cores (the affinity mask, as the engine)
    char delimiter = 0;         // 0: detect
    int header = -1;            // --header: 1 yes, 0 no, -1 auto
    bool drop_missing = false;
    std::string output;         // empty or "-": standard output
    bool output_gzip = false;   // --output names FILE.gz (in any case): written as gzip
    char output_delimiter = 0;  // '\t' for .tsv and .tab, ',' for .csv (any case, .gz or not); 0: the input's
    std::string params, plot;
    bool quiet = false;
    bool help = false, version = false;
};

extern const char *const kUsage;

// Throws UsageError.
Options parse_options(int argc, char **argv);

} // namespace qapp

#endif
