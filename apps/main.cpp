// quorvel-lfdr: reads a table of z-values (one or many series), fits the two-state hidden
// Markov model through the fit engine, and writes every step's lfdr, q-value and study-wide
// LIS decision, with a summary, the parameters as JSON and a plot on request. One function per
// step of a run, in the order run_steps (at the end) takes them: options, outputs, reading,
// fitting, writing, summary.
#include "errors.h"
#include "numbers.h"
#include "options.h"
#include "params_json.h"
#include "plot.h"
#include "plot_layout.h"
#include "progress.h"
#include "source.h"
#include "system.h"
#include "table.h"
#include "threads.h"
#include "writer.h"
#include "zvalues.h"

#include <quorvel_fit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "example_series.inc"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace {

using qapp::format_sig;

// Frees an engine result on every path.
struct ResultHolder {
    quorvel_result *r = nullptr;
    ResultHolder() = default;
    ResultHolder(const ResultHolder &) = delete;
    ResultHolder &operator=(const ResultHolder &) = delete;
    ~ResultHolder() {
        if (r)
            quorvel_result_free(r);
    }
};

void write_stderr(const std::string &s) {
    // Best effort: a summary that cannot be shown changes no result.
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// The end of a run before its last step: the exit status and what goes to standard error.
// Thrown by the steps below, caught by run().
struct Exit {
    int status;
    std::string message;
};

// A usage error (exit 2), with the pointer to --help.
[[noreturn]] void usage_exit(const std::string &what) {
    throw Exit{2, "quorvel-lfdr: " + what + "\n(see quorvel-lfdr --help)\n"};
}
// Bad input (exit 2) or a failure (exit 1).
[[noreturn]] void fail(int status, const std::string &what) { throw Exit{status, "quorvel-lfdr: " + what + "\n"}; }

// The worker threads of reading and writing: --threads, else every CPU this process may use.
int io_threads(const qapp::Options &o) { return o.threads > 0 ? o.threads : qcommon::available_cpus(); }

using clock = std::chrono::steady_clock;

// When each phase started and ended, for the summary.
struct Times {
    clock::time_point read, fit, fitted, write, done;
};

double seconds(clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// --- Options ---------------------------------------------------------------------------------

qapp::Options command_line(int argc, char **argv) {
    try {
        return qapp::parse_options(argc, argv);
    } catch (const qapp::UsageError &e) {
        usage_exit(e.what());
    }
}

// --help and --version: the text on standard output.
int help_or_version(const qapp::Options &o) {
    const std::string text = o.help ? std::string(qapp::kUsage) : "quorvel-lfdr " QUORVEL_VERSION "\n";
    try {
        auto out = qapp::sys::OutputFile::standard_output();
        out->open();
        out->write(text.data(), text.size());
        out->finish();
    } catch (const std::exception &e) {
        fail(1, e.what());
    }
    return 0;
}

// --- Outputs ---------------------------------------------------------------------------------

struct Outputs {
    std::unique_ptr<qapp::sys::OutputFile> table, params, plot;
    bool to_stdout = false;
    bool gzip = false;  // --output FILE.gz
};

// Outputs are resolved and checked before anything is read, so that a run that could not
// write its results fails at once; nothing is created yet.
Outputs prepare_outputs(const qapp::Options &o) {
    Outputs out;
    out.to_stdout = o.output.empty() || o.output == "-";
    out.gzip = !out.to_stdout && o.output_gzip;
    try {
        out.table = out.to_stdout ? qapp::sys::OutputFile::standard_output() : qapp::sys::OutputFile::prepare(o.output);
        if (out.to_stdout && qapp::sys::stdout_closed())
            throw qapp::OutputError("cannot write standard output: it is closed");
        if (!o.params.empty())
            out.params = qapp::sys::OutputFile::prepare(o.params);
        if (!o.plot.empty())
            out.plot = qapp::sys::OutputFile::prepare(o.plot);
        const qapp::sys::OutputFile *all[] = {out.table.get(), out.params.get(), out.plot.get()};
        const char *what[] = {"--output", "--params", "--plot"};
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 3; ++b)
                if (all[a] && all[b] && all[a]->same_file(*all[b]))
                    usage_exit(std::string(what[a]) + " and " + what[b] + " name the same file (" + all[b]->name() + ")");
        for (int a = 0; a < 3; ++a)
            if (all[a] && !o.example && all[a]->overwrites_input(o.have_input ? o.input : "-"))
                usage_exit(std::string(what[a]) + " would overwrite the input file (" + all[a]->name() + ")");
    } catch (const qapp::OutputError &e) {
        fail(1, e.what());
    }
    return out;
}

// --- Reading ---------------------------------------------------------------------------------

struct Input {
    qapp::Table table;
    std::string source;  // the input as messages name it
    bool gzip = false;
    char delimiter = ',';  // as read; table.delimiter is the output's once it is written
};

// A table from a file or standard input: on several threads its text in pieces as it is read
// or inflated, read on the other threads as they come; on one, the stream, inflated on a thread
// of its own (the read-ahead) while the text is read.
qapp::Table read_table_file(qapp::sys::InputFile &in, const qapp::ReadOptions &options, int threads, bool *gzip,
                            qapp::ProgressLine &progress) {
    qapp::ReadOptions how = options;
    how.size_hint = in.size;
    unsigned char head[2] = {0, 0};
    if (in.size >= 18 && qapp::sys::read_at(in, 0, reinterpret_cast<char *>(head), 2) && head[0] == 0x1f &&
        head[1] == 0x8b) {
        // A gzip file ends with its text's length mod 2^32; where that cannot be right
        // (shorter than the compressed bytes), assume a CSV-like ratio of 4.
        unsigned char tail[4];
        uint64_t isize = 0;
        if (qapp::sys::read_at(in, in.size - 4, reinterpret_cast<char *>(tail), 4))
            isize = uint64_t(tail[0]) | uint64_t(tail[1]) << 8 | uint64_t(tail[2]) << 16 | uint64_t(tail[3]) << 24;
        how.size_hint = isize >= in.size ? isize : 4 * in.size;
    }
    if (threads > 1)
        return qapp::read_table_threads(progress.counting(std::make_unique<qapp::FileSource>(in), in.size), how,
                                        threads, gzip);
    auto bytes = qapp::open_table_bytes(progress.counting(std::make_unique<qapp::FileSource>(in), in.size), in.name,
                                        gzip);
    bytes = qapp::read_ahead(std::move(bytes));
    return qapp::read_table(*bytes, how);
}

Input read_input(const qapp::Options &o, qapp::ProgressLine &progress) {
    Input input;
    try {
        if (o.example) {
            const std::size_t n = sizeof kExampleZ / sizeof kExampleZ[0];
            input.table.z.assign(kExampleZ, kExampleZ + n);
            input.table.rows = int64_t(n);
            input.source = "the bundled example";
        } else {
            std::unique_ptr<qapp::sys::InputFile> in;
            if (o.have_input) {
                in = qapp::sys::open_input(o.input);
            } else {
                if (qapp::sys::stdin_closed() || qapp::sys::stdin_is_terminal())
                    throw qapp::UsageError("no input: give a FILE, pipe a table into standard input, or run the "
                                           "bundled example with --example");
                in = qapp::sys::standard_input();
            }
            input.source = in->name;
            qapp::ReadOptions how;
            how.name = in->name;
            how.column = o.column;
            qapp::z_columns(o, how);
            how.series = o.series;
            how.position = o.position;
            how.keep = o.keep;
            how.delimiter = o.delimiter;
            how.header = o.header;
            how.drop_missing = o.drop_missing;
            input.table = read_table_file(*in, how, io_threads(o), &input.gzip, progress);
            input.delimiter = input.table.delimiter;
            if (o.output_delimiter)
                input.table.delimiter = o.output_delimiter;
            qapp::compute_z(o, input.table, input.source, io_threads(o));
            qapp::settle_positions(input.table, input.source);
        }
    } catch (const qapp::UsageError &e) {
        usage_exit(e.what());
    } catch (const qapp::InputError &e) {
        fail(2, e.what());
    } catch (const std::bad_alloc &) {
        fail(1, "out of memory while reading " + input.source);
    }
    return input;
}

// --- Fitting ---------------------------------------------------------------------------------

struct FitProgress {
    qapp::ProgressLine *line;
    int64_t rows;
};

extern "C" void on_progress(void *ctx, int64_t done, int64_t total, int iteration, double) {
    auto *p = static_cast<FitProgress *>(ctx);
    p->line->fitting(p->rows, done, total, iteration);
}

// The rows the engine fits: those with a z-value, in input order. Without dropped rows the
// pointers are the table's own columns.
struct FitRows {
    int64_t n = 0;
    const double *z = nullptr;
    const double *position = nullptr;  // nullptr without --position
    const int64_t *position_whole = nullptr;  // the positions as integers, when all are
    const int32_t *series = nullptr;   // nullptr without --series
    std::vector<double> z_kept, position_kept;
    std::vector<int64_t> whole_kept;
    std::vector<int32_t> series_kept;
    // Input series code -> the engine's code, -1 for a series left without rows; empty when
    // every series keeps rows (the codes are then the table's).
    std::vector<int32_t> code_map;
    std::vector<std::string> names;    // the series by the engine's code
    bool like_p = false;               // every z-value lies in [0, 1], as p-values do
    // The rows' memory back, once nothing reads them (the table's columns stay).
    void release() {
        z = position = nullptr;
        position_whole = nullptr;
        series = nullptr;
        std::vector<int64_t>().swap(whole_kept);
        std::vector<double>().swap(z_kept);
        std::vector<int32_t>().swap(series_kept);
        std::vector<double>().swap(position_kept);
    }
};

// `column` of the table without the rows that have no z-value.
template <class Column>
std::vector<typename Column::value_type> without_dropped(const qapp::Table &t, const Column &column, int64_t fitted) {
    std::vector<typename Column::value_type> kept;
    kept.reserve(std::size_t(fitted));
    for (int64_t r = 0; r < t.rows; ++r)
        if (!std::isnan(t.z[std::size_t(r)]))
            kept.push_back(column[std::size_t(r)]);
    return kept;
}

FitRows rows_to_fit(const Input &input) {
    const qapp::Table &table = input.table;
    FitRows rows;
    rows.n = table.rows - int64_t(table.dropped.size());
    if (rows.n == 0)
        fail(2, input.source + ": every z-value is missing; nothing to fit");
    rows.z = table.z.data();
    rows.position = table.position.empty() ? nullptr : table.position.data();
    rows.position_whole = table.position_whole.empty() ? nullptr : table.position_whole.data();
    rows.series = table.series.empty() ? nullptr : table.series.data();
    rows.names = table.series_names;
    if (table.dropped.empty()) {
        rows.like_p = quorvel_z_look_like_p(rows.z, rows.n) != 0;
        return rows;
    }
    rows.z_kept = without_dropped(table, table.z, rows.n);
    rows.z = rows.z_kept.data();
    if (rows.position) {
        rows.position_kept = without_dropped(table, table.position, rows.n);
        rows.position = rows.position_kept.data();
    }
    if (rows.position_whole) {
        rows.whole_kept = without_dropped(table, table.position_whole, rows.n);
        rows.position_whole = rows.whole_kept.data();
    }
    if (rows.series) {
        rows.series_kept = without_dropped(table, table.series, rows.n);
        rows.series = rows.series_kept.data();
        // A series whose every row was dropped has no steps: the engine wants every code used.
        std::vector<char> used(table.series_names.size(), 0);
        for (int64_t i = 0; i < rows.n; ++i)
            used[std::size_t(rows.series[i])] = 1;
        if (std::find(used.begin(), used.end(), 0) != used.end()) {
            rows.code_map.assign(used.size(), -1);
            rows.names.clear();
            for (std::size_t c = 0; c < used.size(); ++c)
                if (used[c]) {
                    rows.code_map[c] = int32_t(rows.names.size());
                    rows.names.push_back(table.series_names[c]);
                }
            for (auto &c : rows.series_kept)
                c = rows.code_map[std::size_t(c)];
        }
    }
    rows.like_p = quorvel_z_look_like_p(rows.z, rows.n) != 0;
    return rows;
}

// The engine's fit of the rows. A refusal is named by the input's line (or the example's
// step) and its series; a result outside [0, 1] is refused here.
void fit_study(const qapp::Options &o, const Input &input, const FitRows &rows, ResultHolder &res, Times &times,
               qapp::ProgressLine &line) {
    quorvel_options eo;
    quorvel_options_init(&eo);
    eo.null_model = o.null_model;
    eo.components = o.components;
    eo.model = o.model;
    eo.spacing = o.spacing;
    eo.q = o.q;
    eo.tol = o.tol;
    eo.max_iter = o.max_iter;
    eo.accelerate = o.accelerate ? 1 : 0;
    eo.threads = o.threads;
    FitProgress progress{&line, input.table.rows};
    eo.progress = on_progress;
    eo.progress_context = &progress;
    quorvel_error err;
    std::memset(&err, 0, sizeof err);
    err.index = -1;
    err.series = -1;
    const int64_t fitted = rows.n;
    const std::string &source = input.source;
    times.fit = clock::now();
    const int rc = rows.position_whole
                       ? quorvel_fit_i64(rows.z, fitted, rows.series, rows.position_whole, &eo, &res.r, &err)
                       : quorvel_fit(rows.z, fitted, rows.series, rows.position, &eo, &res.r, &err);
    times.fitted = clock::now();
    line.clear();
    if (rc != QUORVEL_OK) {
        std::string msg = err.message;
        std::string where = source + ": ";
        if (err.index >= 0 && err.index < fitted && !o.example) {
            const int64_t row = qapp::row_of_fitted(input.table, err.index);
            where = source + ":" + std::to_string(input.table.line_of(row)) + ": ";
        } else if (err.index >= 0 && o.example) {
            where = source + ", step " + std::to_string(err.index + 1) + ": ";
        }
        // The engine numbers the z-values it was given from 0; once the place is named by its
        // line (or step), that number would only contradict it.
        const std::string numbered = "z-value " + std::to_string(err.index) + " ";
        if (err.index >= 0 && where != source + ": " && msg.compare(0, numbered.size(), numbered) == 0)
            msg = "z-value " + msg.substr(numbered.size());
        if (err.series >= 0 && std::size_t(err.series) < rows.names.size())
            msg += " (series " + qapp::quote_input(rows.names[std::size_t(err.series)]) + ")";
        else if (err.series < 0 && rows.names.size() == 1)
            msg += " (series " + qapp::quote_input(rows.names[0]) + ")";
        fail(rc == QUORVEL_E_INPUT || rc == QUORVEL_E_MODEL ? 2 : 1, where + msg);
    }

    const double *lfdr = quorvel_result_lfdr(res.r);
    const double *qv = quorvel_result_qvalue(res.r);
    // No run reports success over a NaN.
    for (int64_t i = 0; i < fitted; ++i)
        if (!(lfdr[i] >= 0 && lfdr[i] <= 1) || !(qv[i] >= 0 && qv[i] <= 1))
            fail(1, "the fit produced a value outside [0, 1] (step " + std::to_string(i + 1) + "); nothing was written");
}

// The fit's figures, for the summary, the parameters file and the plot.
qapp::StudySummary summarize_study(const Input &input, const FitRows &rows, const quorvel_result *res) {
    qapp::StudySummary study;
    study.input = input.source;
    study.rows = input.table.rows;
    study.fitted = rows.n;
    study.loglik = quorvel_result_loglik(res);
    study.rejected = quorvel_result_rejected(res);
    const int32_t nseries = quorvel_result_series_count(res);
    study.names = rows.series ? rows.names : std::vector<std::string>();
    study.fits.resize(std::size_t(nseries));
    for (int32_t s = 0; s < nseries; ++s)
        quorvel_result_series(res, s, &study.fits[std::size_t(s)]);
    study.rejected_by_series.resize(std::size_t(nseries));
    study.largest_by_series.resize(std::size_t(nseries));
    for (int32_t s = 0; s < nseries; ++s) {
        study.rejected_by_series[std::size_t(s)] = quorvel_result_series_rejected(res, s);
        study.largest_by_series[std::size_t(s)] = quorvel_result_series_largest_rejected(res, s);
    }
    study.largest_rejected = quorvel_result_largest_rejected(res);
    study.bic = quorvel_result_bic(res);
    return study;
}

// The picture of the run (--plot).
std::string plot_svg(const qapp::Options &o, const Input &input, const FitRows &rows, const quorvel_result *res,
                     const qapp::StudySummary &study) {
    qapp::PlotInput pi;
    pi.n = rows.n;
    pi.z = rows.z;
    pi.lfdr = quorvel_result_lfdr(res);
    pi.reject = quorvel_result_reject(res);
    pi.series = rows.series;
    pi.position = rows.position;
    pi.position_whole = rows.position_whole;
    pi.names = rows.names;
    pi.q = o.q;
    pi.largest_rejected = study.rejected ? study.largest_rejected : 0; // the plot reads it only when something is rejected
    pi.rejected = study.rejected;
    if (!study.fits.empty())
        pi.params = study.fits[0].params;
    pi.title = input.source;
    return qapp::make_svg(pi);
}

// --- Writing ---------------------------------------------------------------------------------

// The table (streamed), the parameters and the plot, each complete before any is put in place.
void write_outputs(const qapp::Options &o, Outputs &out, const Input &input, const quorvel_result *res,
                   const std::string &params_text, const std::string &svg, Times &times) {
    struct Job {
        qapp::sys::OutputFile *file;
        std::function<void(qapp::sys::OutputFile &)> write;
    };
    std::vector<Job> jobs;
    const qapp::Results results{quorvel_result_lfdr(res), quorvel_result_qvalue(res), quorvel_result_reject(res)};
    const int threads = io_threads(o);
    times.write = clock::now();
    jobs.push_back({out.table.get(), [&](qapp::sys::OutputFile &f) {
                        qapp::write_table(input.table, results, out.gzip, threads,
                                          [&](const char *p, std::size_t n) { f.write(p, n); });
                    }});
    if (out.params)
        jobs.push_back({out.params.get(), [&](qapp::sys::OutputFile &f) { f.write(params_text.data(), params_text.size()); }});
    if (out.plot)
        jobs.push_back({out.plot.get(), [&](qapp::sys::OutputFile &f) { f.write(svg.data(), svg.size()); }});
    try {
        // Temporary files first, then what is written directly (standard output, devices),
        // then the commit: all outputs in place or none.
        for (int pass = 0; pass < 2; ++pass)
            for (auto &j : jobs)
                if (j.file->direct() == (pass == 1)) {
                    j.file->open();
                    j.write(*j.file);
                    j.file->finish();
                }
        qapp::sys::OutputFile::commit_all({out.table.get(), out.params.get(), out.plot.get()});
    } catch (const std::exception &e) {
        for (auto &j : jobs)
            j.file->discard();
        fail(1, e.what());
    }
    times.done = clock::now();
}

// --- Summary ---------------------------------------------------------------------------------

std::string plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The most series the summary lists one by one; 22 autosomes, X, Y and MT fit.
constexpr int32_t kListedSeries = 30;

std::string params_line(const quorvel_params &p, bool empirical) {
    std::ostringstream s;
    s << "    initial probabilities: null " << format_sig(p.init[0], 4) << ", signal " << format_sig(p.init[1], 4) << "\n";
    if (p.components > 0 && p.rate[0] > 0)
        s << "    rates per position unit: null->signal " << format_sig(p.rate[0], 4) << ", signal->null "
          << format_sig(p.rate[1], 4) << " (mean runs: null " << format_sig(1.0 / p.rate[0], 4) << ", signal "
          << format_sig(1.0 / p.rate[1], 4) << ")\n";
    s << (p.rate[0] > 0 ? "    transitions over the median gap: 0->0 " : "    transitions: 0->0 ")
      << format_sig(p.trans[0][0], 4) << "  0->1 " << format_sig(p.trans[0][1], 4)
      << "  1->0 " << format_sig(p.trans[1][0], 4) << "  1->1 " << format_sig(p.trans[1][1], 4) << "\n";
    if (p.null_df > 0)
        s << "    null: t(" << format_sig(p.null_df, 4) << ") centre " << format_sig(p.null_mean, 4) << ", scale "
          << format_sig(p.null_sd, 4) << ", lag-1 dependence " << format_sig(p.null_rho, 4) << " (estimated)\n";
    else
        s << "    null: N(" << format_sig(p.null_mean, 4) << ", " << format_sig(p.null_sd, 4) << "^2)"
          << (empirical ? " (estimated)" : " (theoretical)") << "\n";
    s << "    signal:" << (p.components == 0 ? " none" : "");
    for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
        s << (l ? " +" : "") << " " << format_sig(p.weight[l], 4) << " N(" << format_sig(p.mean[l], 4) << ", "
          << format_sig(p.sd[l], 4) << "^2)";
    s << "\n";
    return s.str();
}

// One fit: its iterations, convergence, components and `loglik` (the fit's own: a single
// series', or under the shared model the sum over every series).
std::string fit_line(const quorvel_series_fit &f, double loglik) {
    return plural(f.iterations, "EM iteration", "EM iterations") + " (" + plural(f.e_steps, "E-step", "E-steps") +
           "), " + (f.converged ? "converged" : "stopped at --max-iter before converging") + ", L = " +
           std::to_string(f.params.components) + ", log-likelihood " + format_sig(loglik, 10);
}

// A time for people: milliseconds below a second, seconds above, 2 or 3 significant digits.
std::string duration(double seconds) {
    char b[32];
    const double ms = seconds * 1e3;
    if (ms < 0.005)
        return "< 0.01 ms";
    if (ms < 999.5) {
        std::snprintf(b, sizeof b, ms < 9.995 ? "%.2f ms" : ms < 99.95 ? "%.1f ms" : "%.0f ms", ms);
        return b;
    }
    std::snprintf(b, sizeof b, seconds < 9.995 ? "%.2f s" : seconds < 99.95 ? "%.1f s" : "%.0f s", seconds);
    return b;
}

// A series' name in a column of the summary: control bytes shown as '?', at most 40 bytes.
std::string shown_name(const std::string &name) {
    std::string o;
    for (std::size_t i = 0; i < name.size() && i < 40; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        o += c < 0x20 || c == 0x7f ? '?' : char(c);
    }
    return name.size() > 40 ? o.substr(0, 37) + "..." : o;
}

// The per-series lines, as a table whose columns line up, series in `order`: steps and
// rejections; under per-series fits also each fit's iterations, convergence, components and
// log-likelihood.
std::string series_table(const std::vector<std::string> &names, const std::vector<int32_t> &order,
                         const qapp::StudySummary &study, bool shared) {
    std::size_t width = std::strlen("series");
    std::vector<std::string> shown;
    for (const auto &n : names) {
        shown.push_back(shown_name(n));
        width = std::max(width, shown.back().size());
    }
    auto pad = [](std::string t, std::size_t w, bool right) {
        const std::string fill(t.size() < w ? w - t.size() : 0, ' ');
        return right ? fill + t : t + fill;
    };
    std::ostringstream s;
    s << "  " << pad("series", width, false) << "  " << pad("steps", 9, true) << "  " << pad("rejected", 9, true);
    if (!shared)
        s << "  " << pad("EM iterations", 18, false) << "  L  log-likelihood";
    s << "\n";
    for (const int32_t code : order) {
        const std::size_t c = std::size_t(code);
        const quorvel_series_fit &f = study.fits[c];
        s << "  " << pad(shown[c], width, false) << "  " << pad(std::to_string(f.steps), 9, true) << "  "
          << pad(std::to_string(study.rejected_by_series[c]), 9, true);
        if (!shared)
            s << "  " << pad(std::to_string(f.iterations) + (f.converged ? ", converged" : ", not converged"), 18, false)
              << "  " << pad(std::to_string(f.params.components), 1, true) << "  " << format_sig(f.loglik, 10);
        s << "\n";
    }
    return s.str();
}

// What was read, the model and its fit, the decisions, the files written and the time taken,
// then the warnings: the text on standard error after a run (not with --quiet).
std::string summary(const qapp::Options &o, const Input &input, const FitRows &rows, const quorvel_result *res,
                    const qapp::StudySummary &study, const Outputs &out, const Times &times) {
    const qapp::Table &table = input.table;
    const std::string &source = input.source;
    const int64_t fitted = rows.n;
    const bool sp = !table.series.empty();
    const std::vector<std::string> &fit_names = rows.names;
    const int32_t nseries = int32_t(study.fits.size());
    std::ostringstream s;
    s << "quorvel-lfdr: " << plural(table.rows, "row", "rows") << " from " << source;
    if (!o.example) {
        const char d = input.delimiter;
        s << " (" << (input.gzip ? "gzip, " : "")
          << (d == '\t' ? "tab-separated" : d == ';' ? "semicolon-separated" : d == ' ' ? "whitespace-aligned" : "comma-separated");
        if (table.header)
            s << "; header on line " << table.header_line << ", " << qapp::z_origin(o, table);
        else
            s << "; no header line, z-values from the first field";
        s << ")";
    }
    s << "\n";
    if (!table.dropped.empty())
        s << "  " << plural(int64_t(table.dropped.size()), "row has", "rows have")
          << (o.z_from == qapp::ZFrom::column ? " no z-value (empty or NA)"
                                               : " an empty or NA value in a column of its z-value")
          << ": left out of the fit, written with empty lfdr, reject and qvalue\n";
    if (!rows.code_map.empty()) {
        std::string list;
        int64_t count = 0;
        for (std::size_t c = 0; c < rows.code_map.size(); ++c)
            if (rows.code_map[c] < 0 && count++ < 5)
                list += (list.empty() ? "" : ", ") + qapp::quote_input(table.series_names[c]);
        s << "  " << plural(count, "series has", "series have") << " no z-value at all, so no fit: " << list
          << (count > 5 ? ", ..." : "") << "\n";
    }
    const bool listed = nseries <= kListedSeries;
    const bool shared = o.model == QUORVEL_MODEL_SHARED;
    s << "  model: " << (sp ? (shared ? "shared parameters over " : "per-series fits of ") : "")
      << (sp ? plural(nseries, "series", "series") + ", " : "")
      << (o.null_model ? "estimated null" : "theoretical null N(0,1)") << ", "
      << (o.spacing == QUORVEL_SPACING_POSITION ? "chain along the positions, " : "")
      << (o.components == 0 ? std::string("components chosen by BIC") : plural(o.components, "signal component", "signal components"))
      << "\n";
    std::vector<std::string> warnings;
    if (o.z_from == qapp::ZFrom::column && !o.example && rows.like_p)
        warnings.push_back("every z-value lies in [0, 1]: are these p-values? Give them with --p COLUMN --sign "
                           "COLUMN (the sign of each z from an effect such as beta or log odds ratio), or give "
                           "effects and standard errors with --beta COLUMN --se COLUMN");
    if (!table.chromosome_column.empty())
        warnings.push_back("the column " + qapp::quote_input(table.chromosome_column) +
                           " looks like a chromosome, but all rows were fitted as one series; --series " +
                           qapp::quote_input(table.chromosome_column) + " fits each of its values on its own");
    // Warned: the notes that question the fit (the engine's mask); every note is in --params.
    const unsigned warned = quorvel_notes_warned();
    auto add_notes = [&](const std::string &who, const quorvel_series_fit &f, unsigned notes) {
        for (const auto &line : qapp::note_lines(f, notes & warned))
            warnings.push_back(who + line);
    };
    if (!sp) {
        const quorvel_series_fit &f = study.fits[0];
        s << "  fit: " << fit_line(f, f.loglik) << "\n" << params_line(f.params, o.null_model != 0);
        add_notes("", f, f.notes);
    } else if (shared) {
        // One fit over every series: its log-likelihood is the sum of theirs.
        const quorvel_series_fit &f = study.fits[0];
        s << "  fit: " << fit_line(f, study.loglik) << " (the shared fit, over all series)\n"
          << params_line(f.params, o.null_model != 0);
        unsigned all = 0;
        for (const auto &ft : study.fits)
            all |= ft.notes;
        add_notes("", f, all & ~unsigned(QUORVEL_NOTE_ALL_REJECTED));
    }
    // Series as the plot shows them: in natural order of their names (chr2 before chr10).
    const std::vector<int32_t> order =
        sp ? qapp::plot::plot_order(qapp::plot::short_labels(fit_names).text) : std::vector<int32_t>();
    if (sp && listed)
        s << series_table(fit_names, order, study, shared);
    if (sp) {
        // Notes: one line per series when few series have it, else one line for the kind.
        for (unsigned bit = 1; bit < (1u << quorvel_note_bits()); bit <<= 1) {
            if (!(bit & warned) || (shared && bit != unsigned(QUORVEL_NOTE_ALL_REJECTED)))
                continue;
            std::vector<std::string> who;
            for (const int32_t c : order)
                if (study.fits[std::size_t(c)].notes & bit)
                    who.push_back(fit_names[std::size_t(c)]);
            if (who.empty())
                continue;
            const char *text = quorvel_note_text(bit);
            if (who.size() <= 3) {
                for (const int32_t c : order)
                    if (study.fits[std::size_t(c)].notes & bit)
                        warnings.push_back("series " + qapp::quote_input(fit_names[std::size_t(c)]) + ": " +
                                           qapp::note_lines(study.fits[std::size_t(c)], bit)[0]);
            } else {
                std::string list;
                for (std::size_t i = 0; i < 3; ++i)
                    list += (i ? ", " : "") + qapp::quote_input(who[i]);
                warnings.push_back(std::to_string(who.size()) + " series (" + list + ", ...): " + (text ? text : ""));
            }
        }
    }
    if (sp && !shared) {
        int64_t conv = 0, lo = INT64_MAX, hi = 0, elo = INT64_MAX, ehi = 0;
        for (const auto &f : study.fits) {
            conv += f.converged ? 1 : 0;
            lo = std::min<int64_t>(lo, f.iterations);
            hi = std::max<int64_t>(hi, f.iterations);
            elo = std::min<int64_t>(elo, f.e_steps);
            ehi = std::max<int64_t>(ehi, f.e_steps);
        }
        s << "  fits: " << conv << " of " << nseries << " converged, "
          << (lo == hi ? plural(hi, "EM iteration", "EM iterations") + " each"
                       : std::to_string(lo) + " to " + plural(hi, "EM iteration", "EM iterations"))
          << " ("
          << (elo == ehi ? plural(ehi, "E-step", "E-steps") + " each"
                         : std::to_string(elo) + " to " + plural(ehi, "E-step", "E-steps"))
          << "), log-likelihood summed over the series " << format_sig(study.loglik, 10) << "\n";
    }
    if (sp && !listed && !out.params)
        s << "  per-series results: not listed for more than " << kListedSeries
          << " series; write them with --params FILE.json\n";
    s << "  rejected at q = " << format_sig(o.q, 6) << (sp ? " over all series together: " : ": ") << study.rejected
      << " of " << fitted;
    if (study.rejected > 0)
        s << " (largest lfdr rejected " << format_sig(study.largest_rejected, 6) << ")";
    s << "\n";
    if (o.example) {
        const uint8_t *rej = quorvel_result_reject(res);
        int64_t false_rej = 0, signals = 0, true_rej = 0;
        for (int64_t t = 0; t < fitted; ++t) {
            signals += kExampleState[t];
            true_rej += int64_t(rej[t] && kExampleState[t]);
            false_rej += int64_t(rej[t] && !kExampleState[t]);
        }
        s << "  against the true states: realised FDP "
          << format_sig(study.rejected ? double(false_rej) / double(study.rejected) : 0.0, 4) << ", power "
          << format_sig(signals ? double(true_rej) / double(signals) : 0.0, 4) << " (" << true_rej << " of " << signals
          << " signal steps found)\n";
    }
    // One line per file written.
    if (!out.to_stdout)
        s << "  wrote " << o.output << " (the table)\n";
    if (out.params)
        s << "  wrote " << o.params << (sp ? " (every series' parameters and fit)" : " (the parameters and fit)") << "\n";
    if (out.plot)
        s << "  wrote " << o.plot << " (the plot)\n";
    s << "  time: reading " << duration(seconds(times.read, times.fit)) << ", fit "
      << duration(seconds(times.fit, times.fitted)) << ", writing " << duration(seconds(times.write, times.done)) << "\n";
    for (const auto &w : warnings)
        s << "quorvel-lfdr: warning: " << w << "\n";
    return s.str();
}

// --- The run ---------------------------------------------------------------------------------

// options -> outputs checked -> input read -> fit -> everything to write produced -> written
// and put in place -> summary. Returns the exit status.
int run_steps(int argc, char **argv) {
    qapp::sys::init_standard_streams();
    const qapp::Options o = command_line(argc, argv);
    if (o.help || o.version)
        return help_or_version(o);
    qapp::sys::install_signal_handlers();
    Outputs out = prepare_outputs(o);

    Times times;
    times.read = clock::now();
    // Erased before anything else goes to standard error: by fit_study, or when an error ends
    // the run, as it is destroyed.
    const auto progress = qapp::ProgressLine::for_run(o.quiet, qapp::sys::stderr_is_terminal());
    Input input = read_input(o, *progress);
    FitRows rows = rows_to_fit(input);
    ResultHolder res;
    fit_study(o, input, rows, res, times, *progress);

    // Everything to write, produced before any file is touched; the table is streamed.
    const qapp::StudySummary study = summarize_study(input, rows, res.r);
    std::string params_text, svg;
    if (out.params)
        params_text = qapp::params_json(study, o, QUORVEL_VERSION);
    if (out.plot)
        svg = plot_svg(o, input, rows, res.r, study);
    // What only the fit needed gives its memory back before the table is written.
    rows.release();
    decltype(input.table.position)().swap(input.table.position);
    decltype(input.table.position_whole)().swap(input.table.position_whole);
    write_outputs(o, out, input, res.r, params_text, svg, times);

    if (!o.quiet)
        write_stderr(summary(o, input, rows, res.r, study, out, times));
    return 0;
}

int run(int argc, char **argv) {
    try {
        return run_steps(argc, argv);
    } catch (const Exit &e) {
        write_stderr(e.message);
        return e.status;
    }
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        write_stderr("quorvel-lfdr: out of memory\n");
    } catch (const std::exception &e) {
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n");
    }
    return 1;
}
