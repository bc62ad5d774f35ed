// quorvel-lfdr: fits a two-state hidden Markov model to a series of z-values by EM, gives the
// local false discovery rate of every step and the discoveries of the LIS procedure at level q.
#include "input.h"
#include "model.h"
#include "plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "example_series.inc"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace {

const char *kUsage =
    "usage: quorvel-lfdr [options] [FILE | -]\n"
    "\n"
    "Fits a two-state hidden Markov model (null N(0,1) or estimated, signal a mixture of\n"
    "normals) to a series of z-values, prints every step's local false discovery rate and the\n"
    "discoveries of the LIS procedure at level q as CSV: index,z,lfdr,reject.\n"
    "\n"
    "FILE holds one z-value per line, or is a CSV file with a header; '-' reads standard\n"
    "input. Without FILE the bundled example series is used (its true states are known, so the\n"
    "summary also reports the realised false discovery proportion and the power).\n"
    "\n"
    "options:\n"
    "  --column NAME        CSV column of the z-values (default: 'z', else the only column)\n"
    "  --null MODE          theoretical (N(0,1), the default) or empirical (N(mu0, sd0^2))\n"
    "  --components L       normal components of the signal density (default 2)\n"
    "  --q LEVEL            FDR level of the decisions, in (0, 1) (default 0.10)\n"
    "  --tol X              stop when the log-likelihood changes by <= X relative (default 1e-8)\n"
    "  --max-iter N         at most N EM iterations (default 500)\n"
    "  --output FILE        write the CSV to FILE instead of standard output\n"
    "  --plot FILE.svg      draw the z-values, the decisions and the lfdr curve\n"
    "  --quiet              no summary on standard error\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 on success, 2 on a usage or input error, 1 if an output cannot be written.\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Temporary files being written; removed on an error or a signal, so that an interrupted run
// leaves no partial file and never touches an existing one. Fixed buffers: the signal handler
// may only call unlink.
char g_temp[2][4096];

void remove_temps() {
    for (auto &t : g_temp)
        if (t[0]) {
            ::unlink(t);
            t[0] = 0;
        }
}

extern "C" void on_signal(int sig) {
    for (auto &t : g_temp)
        if (t[0])
            ::unlink(t);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Writes `text` to a temporary file beside `path`; commit() renames it into place.
struct AtomicFile {
    std::string path;
    int slot;
    AtomicFile(const std::string &p, int s, const std::string &text) : path(p), slot(s) {
        const std::size_t cut = p.find_last_of('/');
        const std::string dir = cut == std::string::npos ? "" : p.substr(0, cut + 1);
        const std::string base = cut == std::string::npos ? p : p.substr(cut + 1);
        std::string tmpl = dir + "." + base + ".tmp.XXXXXX";
        if (tmpl.size() >= sizeof g_temp[0])
            throw std::runtime_error(p + ": path too long");
        std::strcpy(g_temp[slot], tmpl.c_str());
        const int fd = ::mkstemp(g_temp[slot]);
        if (fd < 0) {
            g_temp[slot][0] = 0;
            throw std::runtime_error("cannot write '" + p + "': " + std::strerror(errno));
        }
        const char *data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t w = ::write(fd, data, left);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                const int err = errno;
                ::close(fd);
                throw std::runtime_error("cannot write '" + p + "': " + std::strerror(err));
            }
            data += w;
            left -= std::size_t(w);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0)
            throw std::runtime_error("cannot write '" + p + "': " + std::strerror(errno));
        ::chmod(g_temp[slot], 0644 & ~current_umask());
    }
    static mode_t current_umask() {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }
    void commit() {
        if (std::rename(g_temp[slot], path.c_str()) != 0)
            throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
        g_temp[slot][0] = 0;
    }
};

double number_arg(const std::string &opt, const std::string &v) {
    char *end = nullptr;
    errno = 0;
    const double x = std::strtod(v.c_str(), &end);
    if (v.empty() || end != v.c_str() + v.size() || errno == ERANGE || !std::isfinite(x))
        throw UsageError(opt + " needs a number, got '" + v + "'");
    return x;
}

int int_arg(const std::string &opt, const std::string &v) {
    char *end = nullptr;
    errno = 0;
    const long x = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || end != v.c_str() + v.size() || errno == ERANGE || x < INT32_MIN || x > INT32_MAX)
        throw UsageError(opt + " needs a whole number, got '" + v + "'");
    return int(x);
}

std::string fmt(const char *f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

struct Args {
    std::string input;        // empty: the bundled example
    std::string column, output, plot;
    qapp::Options model;
    double q = 0.10;
    bool quiet = false;
};

Args parse(int argc, char **argv, bool &done) {
    Args a;
    bool have_input = false;
    done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        const bool is_opt = arg.size() > 2 && arg.compare(0, 2, "--") == 0;
        bool inline_value = false;
        if (is_opt) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        auto need = [&]() -> std::string {
            if (inline_value)
                return value;
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            done = true;
            return a;
        } else if (arg == "--version") {
            std::cout << "quorvel-lfdr " QUORVEL_VERSION "\n";
            done = true;
            return a;
        } else if (arg == "--column") {
            a.column = need();
        } else if (arg == "--null") {
            const std::string v = need();
            if (v != "theoretical" && v != "empirical")
                throw UsageError("--null is 'theoretical' or 'empirical', not '" + v + "'");
            a.model.empirical_null = v == "empirical";
        } else if (arg == "--components") {
            a.model.components = int_arg(arg, need());
            if (a.model.components < 1)
                throw UsageError("--components needs L >= 1, got " + std::to_string(a.model.components));
        } else if (arg == "--q") {
            a.q = number_arg(arg, need());
            if (!(a.q > 0 && a.q < 1))
                throw UsageError("--q must lie in (0, 1), got " + fmt("%g", a.q));
        } else if (arg == "--tol") {
            a.model.tol = number_arg(arg, need());
            if (!(a.model.tol > 0))
                throw UsageError("--tol must be positive");
        } else if (arg == "--max-iter") {
            a.model.max_iter = int_arg(arg, need());
            if (a.model.max_iter < 1)
                throw UsageError("--max-iter must be at least 1");
        } else if (arg == "--output") {
            a.output = need();
        } else if (arg == "--plot") {
            a.plot = need();
        } else if (arg == "--quiet") {
            a.quiet = true;
        } else if (is_opt || (arg.size() > 1 && arg[0] == '-')) {
            throw UsageError("unknown option '" + arg + "'");
        } else {
            if (have_input)
                throw UsageError("more than one input file ('" + a.input + "' and '" + arg + "')");
            a.input = arg;
            have_input = true;
        }
    }
    if (!a.output.empty() && a.output == a.plot)
        throw UsageError("--output and --plot name the same file");
    return a;
}

} // namespace

int main(int argc, char **argv) {
    std::ios::sync_with_stdio(false);
    Args args;
    std::vector<double> z;
    std::string source;
    try {
        bool done;
        args = parse(argc, argv, done);
        if (done)
            return 0;
        if (args.input.empty()) {
            if (!args.column.empty())
                throw UsageError("--column needs an input file");
            z.assign(kExampleZ, kExampleZ + sizeof kExampleZ / sizeof kExampleZ[0]);
            source = "the bundled example";
        } else if (args.input == "-") {
            z = qapp::read_series(std::cin, "<stdin>", args.column);
            source = "<stdin>";
        } else {
            struct stat st;
            if (::stat(args.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                throw qapp::InputError(args.input + ": cannot read: is a directory");
            std::ifstream in(args.input);
            if (!in)
                throw qapp::InputError(args.input + ": cannot open: " + std::strerror(errno));
            z = qapp::read_series(in, args.input, args.column);
            source = args.input;
        }
        if (z.size() > std::size_t(INT32_MAX))
            throw qapp::InputError(source + ": more than 2^31 - 1 values");
    } catch (const UsageError &e) {
        std::cerr << "quorvel-lfdr: " << e.what() << "\n(see quorvel-lfdr --help)\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "quorvel-lfdr: " << e.what() << "\n";
        return 2;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    const bool tty = ::isatty(2) && !args.quiet;
    const qapp::Fit fit = qapp::fit(z, args.model, [&](int it, double ll) {
        if (tty)
            std::fprintf(stderr, "\rEM iteration %d, log-likelihood %.6f   ", it, ll);
    });
    if (tty)
        std::fprintf(stderr, "\r%60s\r", "");
    const std::vector<int> reject = qapp::lis(fit.lfdr, args.q);

    std::size_t rejected = 0;
    double threshold = 0;
    for (std::size_t t = 0; t < z.size(); ++t)
        if (reject[t]) {
            ++rejected;
            threshold = std::max(threshold, fit.lfdr[t]);
        }

    std::string csv = "index,z,lfdr,reject\n";
    csv.reserve(z.size() * 48);
    char line[128];
    for (std::size_t t = 0; t < z.size(); ++t) {
        std::snprintf(line, sizeof line, "%zu,%.17g,%.17g,%d\n", t + 1, z[t], fit.lfdr[t], reject[t]);
        csv += line;
    }

    try {
        std::vector<AtomicFile> files;
        if (!args.plot.empty()) {
            std::ostringstream svg;
            qapp::write_svg(svg, z, fit.lfdr, reject, args.q, threshold);
            files.emplace_back(args.plot, 0, svg.str());
        }
        if (!args.output.empty())
            files.emplace_back(args.output, 1, csv);
        for (auto &f : files)
            f.commit();
        if (args.output.empty()) {
            std::fwrite(csv.data(), 1, csv.size(), stdout);
            if (std::fflush(stdout) != 0)
                throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(errno));
        }
    } catch (const std::exception &e) {
        remove_temps();
        std::cerr << "quorvel-lfdr: " << e.what() << "\n";
        return 1;
    }

    if (!args.quiet) {
        const qapp::Params &p = fit.params;
        std::ostringstream s;
        s << "quorvel-lfdr: " << z.size() << " values from " << source << "\n";
        s << "  fit: " << fit.iterations << " EM iterations, "
          << (fit.converged ? "converged" : "stopped at --max-iter before converging")
          << "; log-likelihood " << fmt("%.6f", fit.loglik) << "\n";
        s << "  initial probabilities: null " << fmt("%.4f", p.init[0]) << ", signal " << fmt("%.4f", p.init[1]) << "\n";
        s << "  transitions: 0->0 " << fmt("%.4f", p.trans[0][0]) << "  0->1 " << fmt("%.4f", p.trans[0][1])
          << "  1->0 " << fmt("%.4f", p.trans[1][0]) << "  1->1 " << fmt("%.4f", p.trans[1][1]) << "\n";
        s << "  null: N(" << fmt("%.4f", p.null.mean) << ", " << fmt("%.4f", p.null.sd) << "^2)"
          << (args.model.empirical_null ? " (estimated)" : " (theoretical)") << "\n";
        s << "  signal:";
        for (std::size_t l = 0; l < p.comp.size(); ++l)
            s << (l ? " +" : "") << " " << fmt("%.4f", p.weight[l]) << " N(" << fmt("%.4f", p.comp[l].mean) << ", "
              << fmt("%.4f", p.comp[l].sd) << "^2)";
        s << "\n  rejections at q = " << fmt("%g", args.q) << ": " << rejected << " of " << z.size();
        if (rejected)
            s << " (lfdr threshold " << fmt("%.6g", threshold) << ")";
        s << "\n";
        if (args.input.empty()) {
            std::size_t false_rej = 0, signals = 0, true_rej = 0;
            for (std::size_t t = 0; t < z.size(); ++t) {
                signals += kExampleState[t];
                true_rej += std::size_t(reject[t] && kExampleState[t]);
                false_rej += std::size_t(reject[t] && !kExampleState[t]);
            }
            s << "  against the true states: realised FDP " << fmt("%.4f", rejected ? double(false_rej) / double(rejected) : 0.0)
              << ", power " << fmt("%.4f", signals ? double(true_rej) / double(signals) : 0.0) << " (" << true_rej
              << " of " << signals << " signal steps found)\n";
        }
        if (!args.output.empty())
            s << "  wrote " << args.output << "\n";
        if (!args.plot.empty())
            s << "  drew " << args.plot << "\n";
        std::cerr << s.str();
    }
    return 0;
}
