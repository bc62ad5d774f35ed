// Parsing the command line with getopt_long; `--` ends the options, flags take no value, and
// numbers follow the same grammar as the table's values.
#include "options.h"

#include "errors.h"
#include "numbers.h"
#include "table.h"

#include <getopt.h>

#include <cmath>

namespace qapp {

// The declaration in options.h gives this constant external linkage, which a namespace-scope const
// would otherwise lack, so that include must stay. Defaults quoted here are set by the
// initialisers of Options, and the limits (1 to 10 components, 0.01 for --tol, 1024 threads) are
// enforced in parse_options; a change to one has to be made in both places.
const char *const kUsage =
    "usage: quorvel-lfdr [options] [FILE | -]\n"
    "       quorvel-lfdr --example [options]\n"
    "\n"
    "Fits a two-state hidden Markov model (null estimated or N(0,1), signal a mixture of\n"
    "normals, or none) to one or many series of z-values and writes every step's local false\n"
    "discovery rate (lfdr), q-value and decision at level q as a table: the kept columns, then\n"
    "index,z,lfdr,reject,qvalue (index: the row's number among the data rows, from 1; z: the\n"
    "z-value fitted, as given or as converted from the columns named below).\n"
    "The no-signal model competes with the signal components by BIC in every fit; when it wins,\n"
    "every lfdr is 1 and nothing is rejected.\n"
    "Decisions (LIS rule): over all steps of all series, sort the lfdr ascending and reject the\n"
    "k smallest, k the largest count whose mean lfdr is at most q; a step's q-value is the\n"
    "smallest level at which it is rejected, so reject = (qvalue <= q).\n"
    "\n"
    "FILE is a table separated by commas, tabs or semicolons, or aligned by spaces, plain or\n"
    "gzip (found by its first bytes), one z-value per line or columns under a header line; '-'\n"
    "or no FILE reads standard input (not a terminal).\n"
    "\n"
    "input:\n"
    "  --column NAME        column of the z-values (default: 'z', else the only column)\n"
    "  --beta COL --se COL  z = beta / se, from an effect and its standard error\n"
    "  --or COL --se COL    z = log(OR) / se, from an odds (or risk) ratio and the standard\n"
    "                       error of its log\n"
    "  --p COL --sign COL   z from two-sided p-values, each taking the sign of COL: an effect\n"
    "                       (beta, log odds ratio, z) or '+' and '-'; --p COL --or COL takes\n"
    "                       the sign of log(OR). p-values lie in (0, 1], accurate down to\n"
    "                       5e-324; an effect of 0 (OR of 1) is refused with p < 1\n"
    "  --series COLUMN      each distinct value of COLUMN is one series (kept in the output)\n"
    "  --position COLUMN    order each series' steps by this numeric column (ties: file order)\n"
    "  --keep COLS          copy these comma-separated columns into the output, in this order\n"
    "  --delimiter D        auto (default), comma, tab, semicolon or whitespace (runs of spaces\n"
    "                       and tabs); auto takes the one of tab, comma and semicolon the first\n"
    "                       line has, else whitespace when it has blanks between fields\n"
    "  --header H           yes, no or auto (default): auto takes the first line for the header\n"
    "                       when a field of it is not a number (a lone field: not numeric-looking)\n"
    "  --missing M          error (default) or drop: rows with an empty or NA z-value (or p,\n"
    "                       sign, beta, OR, se) are left out of the fit and written with\n"
    "                       empty z, lfdr, reject and qvalue\n"
    "  --example            the bundled example series (3000 steps with known states)\n"
    "model:\n"
    "  --model M            shared (the default: one parameter set for all series) or\n"
    "                       per-series (each series its own)\n"
    "  --spacing S          steps (the default: one chance of switching state per step) or\n"
    "                       position (needs --position: the state follows a continuous-time\n"
    "                       chain along the positions, so that neighbours far apart depend\n"
    "                       less; reports its rates per position unit and mean run lengths)\n"
    "  --null MODE          empirical (the default: a Student t whose centre, scale, tails and\n"
    "                       dependence on the previous z-value are estimated) or theoretical\n"
    "                       (N(0,1), independent steps; a warning tells when the z-values\n"
    "                       contradict it)\n"
    "  --components L       normal components of the signal, 1 to 10, or auto (BIC, 1 to 5);\n"
    "                       default 2\n"
    "  --q LEVEL            FDR level of the decisions, in (0, 1) (default 0.1)\n"
    "  --tol X              stop EM when the log-likelihood changes by <= X relative, X in\n"
    "                       (0, 0.01] (default 1e-8)\n"
    "  --max-iter N         at most N EM iterations per fit, 1 to 1000000 (default 500)\n"
    "  --accelerate MODE    on (the default: EM accelerated by extrapolation, its accepted\n"
    "                       points monotone) or off (plain EM, one EM step per iteration)\n"
    "  --threads N          worker threads, 1 to 1024, or 0 (the default): the machine's cores\n"
    "output:\n"
    "  --output FILE        the table to FILE ('-': standard output, the default); FILE.gz\n"
    "                       (.GZ alike) writes gzip. Fields separated by tabs for .tsv, .tab\n"
    "                       (and .gz of them), by commas for .csv(.gz), else as the input's\n"
    "                       (tabs for a whitespace-aligned input)\n"
    "  --params FILE.json   every series' fitted parameters, iterations, convergence and notes\n"
    "  --plot FILE.svg      a picture of the fit (with --series: all series side by side)\n"
    "  --quiet              no summary on standard error, and no progress line (otherwise\n"
    "                       shown there after 2 s when it is a terminal)\n"
    "  --help, --version\n"
    "\n"
    "Files are written atomically: every output is replaced, or none is. An output that\n"
    "cannot be written, or that names the input, is refused before anything is read.\n"
    "Exit status: 0 on success, 2 on a usage or input error, 1 if an output cannot be written\n"
    "or the fit fails.\n";

namespace {

// Values start at 256, above every character code, so a long option can never be mistaken for the
// 'h', ':' or '?' that getopt_long also returns. kColumn must stay the lowest: parse_options tests
// `>= kColumn` to recognise a long option.
enum {
    kColumn = 256, kBeta, kSe, kOr, kP, kSign, kSeries, kPosition, kKeep, kDelimiter, kHeader, kMissing, kExample, kModel, kSpacing, kNull,
    kComponents, kQ, kTol, kMaxIter, kAccelerate, kThreads, kOutput, kParams, kPlot, kQuiet, kHelp, kVersion
};

// A null flag pointer makes getopt_long return the fourth member, which parse_options switches on.
// The all-zero last row ends the table for getopt_long and for long_name alike, so new options go
// above it. A new row also needs its enumerator and its case in the switch.
const struct option kLong[] = {
    {"column", required_argument, nullptr, kColumn},
    {"beta", required_argument, nullptr, kBeta},
    {"se", required_argument, nullptr, kSe},
    {"or", required_argument, nullptr, kOr},
    {"p", required_argument, nullptr, kP},
    {"sign", required_argument, nullptr, kSign},
    {"series", required_argument, nullptr, kSeries},
    {"position", required_argument, nullptr, kPosition},
    {"keep", required_argument, nullptr, kKeep},
    {"delimiter", required_argument, nullptr, kDelimiter},
    {"header", required_argument, nullptr, kHeader},
    {"missing", required_argument, nullptr, kMissing},
    {"example", no_argument, nullptr, kExample},
    {"model", required_argument, nullptr, kModel},
    {"spacing", required_argument, nullptr, kSpacing},
    {"null", required_argument, nullptr, kNull},
    {"components", required_argument, nullptr, kComponents},
    {"q", required_argument, nullptr, kQ},
    {"tol", required_argument, nullptr, kTol},
    {"max-iter", required_argument, nullptr, kMaxIter},
    {"accelerate", required_argument, nullptr, kAccelerate},
    {"threads", required_argument, nullptr, kThreads},
    {"output", required_argument, nullptr, kOutput},
    {"params", required_argument, nullptr, kParams},
    {"plot", required_argument, nullptr, kPlot},
    {"quiet", no_argument, nullptr, kQuiet},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// Searches the table backwards, from value to name, so a message shows the full spelling even when
// the user typed an abbreviation that getopt_long accepts, such as --col for --column. The result
// points into the table's static strings and is not to be freed.
const char *long_name(int val) {
    for (const option *o = kLong; o->name; ++o)
        if (o->val == val)
            return o->name;
    // Reached for a value that has no row in kLong; callers can therefore build a std::string from
    // the result without a null test.
    return "?";
}

// Turns the status of parse_double into either a finite value or a UsageError. The interval is
// left to the caller, as --q and --tol each have their own.
double number(const std::string &opt, const std::string &v) {
    double x = 0;
    switch (parse_double(v, x)) {
    case NumberStatus::ok:
        return x;
    case NumberStatus::out_of_range:
        throw UsageError(opt + " " + quote_input(v) + " is beyond the range of a double");
    // Empty text, text that is not a number, and inf or nan all end here: "nan" parses, but its
    // status is not_finite. "1e999" took the branch above instead.
    default:
        throw UsageError(opt + " needs a finite decimal number, got " + quote_input(v));
    }
}

// Both bounds are inclusive and must themselves fit in an int, because the result is narrowed at
// the end.
int whole(const std::string &opt, const std::string &v, int64_t lo, int64_t hi) {
    int64_t x = 0;
    const NumberStatus st = parse_int(v, x);
    // A number too large for int64_t gets the same message as one outside the bounds, since to the
    // user both are simply out of range. With bounds 1 and 10, "11" parses as ok and fails on x >
    // hi, while a 30-digit number fails on its status; "2.5" passes on to the next test.
    if (st == NumberStatus::out_of_range || (st == NumberStatus::ok && (x < lo || x > hi)))
        throw UsageError(opt + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", got " + quote_input(v));
    if (st != NumberStatus::ok)
        throw UsageError(opt + " needs a whole number, got " + quote_input(v));
    // The cast loses nothing: x lies between lo and hi here, and the largest bound passed in is
    // 1000000.
    return int(x);
}

// File names: not empty, and not what looks like an option (a missing value swallowing the
// next option); "./-x" names such a file.
std::string file_name(const std::string &opt, const std::string &v, bool dash_ok) {
    // Has to come before v[0] is looked at below. An empty name would also read as "not given" in
    // Options, where an empty output means standard output.
    if (v.empty())
        throw UsageError(opt + " needs a file name, got an empty one");
    if (v == "-" && dash_ok)
        return v;
    // getopt_long hands over the next word whatever it looks like, so "--params --quiet" arrives
    // here with v = "--quiet". A lone "-" is refused here too when dash_ok is false.
    if (v[0] == '-')
        throw UsageError(opt + " needs a file name, got " + quote_input(v) +
                         " (an option?); write ./" + v + " for a file of that name");
    return v;
}

// Options marks a column that was not given by an empty string, so accepting an empty name would
// make the option vanish without a word; z_source relies on this.
std::string column_name(const std::string &opt, const std::string &v) {
    if (v.empty())
        throw UsageError(opt + " needs a column name, got an empty one");
    return v;
}

// Folds s alone, and just the letters A to Z, so the suffix must be passed in lower case and the
// result does not depend on the locale.
bool ends_with_ci(const std::string &s, const char *suffix) {
    const std::size_t n = std::char_traits<char>::length(suffix);
    // Without this test s.size() - n would wrap round, being unsigned, and index far outside the
    // string.
    if (s.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != suffix[i])
            return false;
    }
    return true;
}

// Which columns give the z-values: one of --column; --beta and --se; --or and --se; --p and
// --sign; --p and --or. Any other set of these options is refused, saying what it lacks.
ZFrom z_source(const Options &o) {
    // An option counts as given when its name is not empty, which column_name guarantees. The
    // tests below run in a fixed order, each ruling out combinations that the later ones then need
    // not consider.
    const bool beta = !o.beta.empty(), se = !o.se.empty(), ratio = !o.odds_ratio.empty(), p = !o.p.empty(),
               sign = !o.sign.empty();
    const char *pairs = "--beta COL --se COL, --or COL --se COL, --p COL --sign COL or --p COL --or COL";
    // None of the five converting options was given: the z-values are read directly, whether
    // --column names them or the default applies.
    if (!beta && !se && !ratio && !p && !sign)
        return ZFrom::column;
    if (!o.column.empty())
        throw UsageError(std::string("--column names the z-values themselves; they are computed instead from ") +
                         pairs + ": give one or the other");
    if (beta && ratio)
        throw UsageError("--beta and --or both name the effect: give one of them");
    if (p && (beta || se))
        throw UsageError(std::string("--p goes with --sign (or --or), and --se with --beta (or --or): give one "
                                     "of ") + pairs);
    // With beta and se already excluded, sign and ratio are the two left to pair with p, and
    // exactly one of them must be present: "--p P --or R" gives p_ratio.
    if (p) {
        if (sign && ratio)
            throw UsageError("--p takes its signs from --sign or from --or, not both");
        if (!sign && !ratio)
            throw UsageError("--p needs the sign of each z: --sign COL (an effect such as beta, log odds ratio "
                             "or z, or '+' and '-') or --or COL");
        return sign ? ZFrom::p_sign : ZFrom::p_ratio;
    }
    if (sign)
        throw UsageError("--sign gives the signs of p-values: it needs --p COL");
    // p and sign are both false by now, and beta and ratio are not both true. If se is missing,
    // then exactly one effect was given, which is why the message can choose its wording by beta
    // alone.
    if (!se)
        throw UsageError(std::string(beta ? "--beta" : "--or") + " needs --se COL, the standard error of " +
                         (beta ? "each beta" : "each log(OR)") + (ratio ? " (or --p COL for p-values)" : ""));
    if (!beta && !ratio)
        throw UsageError("--se needs the effect it is the standard error of: --beta COL or --or COL");
    // Here se is given with exactly one of beta and ratio, so testing beta decides the case.
    return beta ? ZFrom::beta_se : ZFrom::ratio_se;
}

} // namespace

// Works in three steps: the loop stores each option and checks it by itself, then the remaining
// words give FILE, then the combinations are checked, when the order of the options no longer
// matters. A repeated option replaces its earlier value. --help and --version just set flags, so
// the rest of the line is still checked. getopt_long may reorder argv.
Options parse_options(int argc, char **argv) {
    Options o;
    // Keeps getopt_long from printing its own messages; refusals reach the user through UsageError
    // instead.
    opterr = 0;
    // getopt_long keeps its place in global variables, so a second call would otherwise go on
    // where the last one stopped. For the same reason two threads must not parse at once.
    optind = 1;
    // GNU order (options may follow FILE; `--` ends them); the leading ':' tells a missing
    // value from an unknown option.
    const char *shortopts = ":h";
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, shortopts, kLong, &index);
        if (c == -1)
            break;
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string arg = optarg ? optarg : "";
        const std::string opt = c >= kColumn ? std::string("--") + long_name(c) : "";
        switch (c) {
        case kColumn: o.column = column_name(opt, arg); break;
        case kBeta: o.beta = column_name(opt, arg); break;
        case kSe: o.se = column_name(opt, arg); break;
        case kOr: o.odds_ratio = column_name(opt, arg); break;
        case kP: o.p = column_name(opt, arg); break;
        case kSign: o.sign = column_name(opt, arg); break;
        case kSeries: o.series = column_name(opt, arg); break;
        case kPosition: o.position = column_name(opt, arg); break;
        case kKeep: {
            // A second --keep replaces the first list instead of adding to it, and the duplicate
            // test below then sees the current list alone.
            o.keep.clear();
            std::size_t a = 0;
            for (;;) {
                const std::size_t b = arg.find(',', a);
                // For "a,b" the first pass finds the comma at 1 and takes "a", then starts at 2,
                // finds none and takes "b" to the end. Names are not trimmed, so "a, b" yields "
                // b".
                const std::string name = arg.substr(a, b == std::string::npos ? std::string::npos : b - a);
                // Catches an empty argument as well as a leading, doubled or trailing comma: "a,"
                // starts its second pass at the end of the text and gets an empty name.
                if (name.empty())
                    throw UsageError("--keep needs comma-separated column names, got " + quote_input(arg));
                if (is_computed_column(name))
                    throw UsageError("--keep " + quote_input(name) +
                                     ": the output computes index, z, lfdr, reject and qvalue itself");
                for (const auto &k : o.keep)
                    if (k == name)
                        throw UsageError("--keep names " + quote_input(name) + " twice");
                o.keep.push_back(name);
                if (b == std::string::npos)
                    break;
                a = b + 1;
            }
            break;
        }
        case kDelimiter:
            if (arg == "comma")
                o.delimiter = ',';
            else if (arg == "tab")
                o.delimiter = '\t';
            else if (arg == "semicolon")
                o.delimiter = ';';
            else if (arg == "whitespace")
                o.delimiter = ' ';
            else if (arg == "auto")
                o.delimiter = 0;
            else
                throw UsageError("--delimiter is 'auto', 'comma', 'tab', 'semicolon' or 'whitespace', not " +
                                 quote_input(arg));
            break;
        case kHeader:
            // Refusing other words first means that the final -1 below stands for auto and nothing
            // else. --missing, --model, --spacing, --null and --accelerate follow the same
            // pattern.
            if (arg != "yes" && arg != "no" && arg != "auto")
                throw UsageError("--header is 'yes', 'no' or 'auto', not " + quote_input(arg));
            o.header = arg == "yes" ? 1 : arg == "no" ? 0 : -1;
            break;
        case kMissing:
            if (arg != "error" && arg != "drop")
                throw UsageError("--missing is 'error' or 'drop', not " + quote_input(arg));
            o.drop_missing = arg == "drop";
            break;
        case kExample: o.example = true; break;
        case kModel:
            if (arg != "per-series" && arg != "shared")
                throw UsageError("--model is 'per-series' or 'shared', not " + quote_input(arg));
            // These integers must equal the engine's QUORVEL_MODEL_* constants, as params_json
            // compares the field with QUORVEL_MODEL_SHARED; null_model is tied to QUORVEL_NULL_*
            // in the same way.
            o.model = arg == "shared" ? 1 : 0;
            break;
        case kSpacing:
            if (arg != "steps" && arg != "position")
                throw UsageError("--spacing is 'steps' or 'position', not " + quote_input(arg));
            o.spacing = arg == "position" ? 1 : 0; // QUORVEL_SPACING_*
            break;
        case kNull:
            if (arg != "theoretical" && arg != "empirical")
                throw UsageError("--null is 'theoretical' or 'empirical', not " + quote_input(arg));
            o.null_model = arg == "empirical" ? 1 : 0;
            break;
        case kComponents:
            // 0 is free to mean auto because a typed 0 is below the lower bound and refused.
            o.components = arg == "auto" ? 0 : whole(opt, arg, 1, 10);
            break;
        case kQ:
            o.q = number(opt, arg);
            if (!(o.q > 0 && o.q < 1))
                throw UsageError("--q must lie in (0, 1), got " + quote_input(arg));
            break;
        case kTol:
            o.tol = number(opt, arg);
            // A looser bound "converges" before EM has moved from its start.
            if (!(o.tol > 0 && o.tol <= 0.01))
                throw UsageError("--tol must lie in (0, 0.01], got " + quote_input(arg));
            break;
        case kMaxIter: o.max_iter = whole(opt, arg, 1, 1000000); break;
        case kAccelerate:
            if (arg != "on" && arg != "off")
                throw UsageError("--accelerate is 'on' or 'off', not " + quote_input(arg));
            o.accelerate = arg == "on";
            break;
        case kThreads: o.threads = whole(opt, arg, 0, 1024); break;
        case kOutput:
            o.output = file_name(opt, arg, true);
            // The length test keeps a file named just ".gz" from counting as gzip, since nothing
            // would be left as its stem.
            o.output_gzip = o.output.size() > 3 && ends_with_ci(o.output, ".gz");
            {
                const std::string stem = o.output_gzip ? o.output.substr(0, o.output.size() - 3) : o.output;
                // The delimiter is taken from the name without its .gz: "fit.TSV.gz" has the stem
                // "fit.TSV" and gives a tab, "fit.csv" a comma, and "fit.txt" gives 0, the input's
                // own. Both fields are set afresh each time, so an earlier --output leaves nothing
                // behind.
                o.output_delimiter = ends_with_ci(stem, ".tsv") || ends_with_ci(stem, ".tab") ? '\t'
                                     : ends_with_ci(stem, ".csv")                             ? ','
                                                                                              : 0;
            }
            break;
        // Standard output belongs to the table, so "-" is not accepted here or for --plot.
        case kParams: o.params = file_name(opt, arg, false); break;
        case kPlot:
            o.plot = file_name(opt, arg, false);
            if (!ends_with_ci(o.plot, ".svg"))
                throw UsageError("--plot writes SVG: give a file name ending in .svg, got " + quote_input(o.plot));
            break;
        case kQuiet: o.quiet = true; break;
        case 'h':
        case kHelp: o.help = true; break;
        case kVersion: o.version = true; break;
        case ':': {
            // The missing value means that the option was the last word, and optind has already
            // moved past it, so the word before optind is the option as typed.
            const std::string a = argv[optind - 1];
#ifdef _WIN32
            // mingw's getopt_long answers a value given to a flag (--quiet=no) with ':' as well.
            for (const struct option *l = kLong; l->name; ++l)
                if (l->val == optopt && l->has_arg == no_argument && optopt >= kColumn)
                    throw UsageError(std::string("--") + long_name(optopt) + " takes no value, got " + quote_input(a));
#endif
            throw UsageError(a.rfind("--", 0) == 0 ? a.substr(0, a.find('=')) + " needs a value"
                                                   : "option " + quote_input(a) + " needs a value");
        }
        default: {
            const std::string a = optind - 1 < argc ? argv[optind - 1] : "";
            // For a flag written with a value, such as --quiet=no, getopt_long leaves the flag's
            // own number in optopt, which is 256 or more. Testing that first tells a known flag
            // from an unknown option.
            if (optopt >= kColumn)
                throw UsageError(std::string("--") + long_name(optopt) + " takes no value, got " + quote_input(a));
            if (a.rfind("--", 0) == 0)
                throw UsageError("unknown option " + quote_input(a.substr(0, a.find('='))));
            if (optopt > 0 && optopt < 256)
                throw UsageError("unknown option '-" + std::string(1, char(optopt)) + "'");
            throw UsageError("unknown option " + quote_input(a));
        }
        }
    }
    // Words that are not options have been moved behind the options, so FILE is found from optind
    // on. After `--` a name may begin with a dash, and a lone "-" arrives here as an ordinary
    // word.
    for (int i = optind; i < argc; ++i) {
        const std::string a = argv[i];
        if (o.have_input)
            throw UsageError("more than one input file (" + quote_input(o.input) + " and " + quote_input(a) + ")");
        // An empty input in Options means standard input, so an empty name, for instance from an
        // unset shell variable, would silently read from there.
        if (a.empty())
            throw UsageError("the input file name is empty");
        o.input = a;
        o.have_input = true;
    }
    if (o.example && o.have_input)
        throw UsageError("--example runs on the bundled series: give no FILE with it");
    // Must wait until the whole line is read, because --se may come before or after its --beta or
    // --or.
    o.z_from = z_source(o);
    // z_source runs first, so an incomplete set such as "--example --beta b" is refused for its
    // missing --se. A complete set shows up as a z_from other than column, which covers all five
    // converting options in one test.
    if (o.example && (!o.column.empty() || o.z_from != ZFrom::column || !o.series.empty() || !o.position.empty() ||
                      !o.keep.empty()))
        throw UsageError("--example has no columns: --column, --beta, --or, --p, --se, --sign, --series, --position "
                         "and --keep need a FILE");
    return o;
}

} // namespace qapp
