// quorvel-lfdr: reads a table of z-values (one or many series), fits the two-state hidden
// Markov model through the fit engine, and writes every step's lfdr, q-value and study-wide
// LIS decision, with a summary, the parameters as JSON and a plot on request.
#include "errors.h"
#include "numbers.h"
#include "options.h"
#include "params_json.h"
#include "plot.h"
#include "source.h"
#include "system.h"
#include "table.h"
#include "threads.h"
#include "writer.h"

#include <quorvel_fit.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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

struct Progress {
    bool on = false;
    bool shown = false;
};

extern "C" void on_progress(void *ctx, int64_t done, int64_t total, int iteration, double loglik) {
    auto *p = static_cast<Progress *>(ctx);
    if (!p->on)
        return;
    char line[160];
    if (total > 1)
        std::snprintf(line, sizeof line, "\rfitting: %lld of %lld series done, EM iteration %d   ",
                      static_cast<long long>(done), static_cast<long long>(total), iteration);
    else
        std::snprintf(line, sizeof line, "\rEM iteration %d, log-likelihood %.6f   ", iteration, loglik);
    std::fputs(line, stderr);
    p->shown = true;
}

std::string plural(int64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string params_line(const quorvel_params &p, bool empirical) {
    std::ostringstream s;
    s << "    initial probabilities: null " << format_sig(p.init[0], 4) << ", signal " << format_sig(p.init[1], 4) << "\n";
    s << "    transitions: 0->0 " << format_sig(p.trans[0][0], 4) << "  0->1 " << format_sig(p.trans[0][1], 4)
      << "  1->0 " << format_sig(p.trans[1][0], 4) << "  1->1 " << format_sig(p.trans[1][1], 4) << "\n";
    s << "    null: N(" << format_sig(p.null_mean, 4) << ", " << format_sig(p.null_sd, 4) << "^2)"
      << (empirical ? " (estimated)" : " (theoretical)") << "\n";
    s << "    signal:";
    for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
        s << (l ? " +" : "") << " " << format_sig(p.weight[l], 4) << " N(" << format_sig(p.mean[l], 4) << ", "
          << format_sig(p.sd[l], 4) << "^2)";
    s << "\n";
    return s.str();
}

std::string fit_line(const quorvel_series_fit &f) {
    return plural(f.iterations, "EM iteration", "EM iterations") + ", " +
           (f.converged ? "converged" : "stopped at --max-iter before converging") + ", L = " +
           std::to_string(f.params.components) + ", log-likelihood " + format_sig(f.loglik, 10);
}

// Which rows the engine saw: its index i is data row i plus the dropped rows before it.
int64_t row_of_fitted(const qapp::Table &t, int64_t i) {
    int64_t lo = 0, hi = int64_t(t.dropped.size());
    // The number of dropped rows d before the row: the largest d with dropped[d-1] - (d-1) <= i.
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (t.dropped[std::size_t(mid)] - mid <= i)
            lo = mid + 1;
        else
            hi = mid;
    }
    return i + lo;
}

int run(int argc, char **argv) {
    qapp::sys::init_standard_streams();
    qapp::Options o;
    try {
        o = qapp::parse_options(argc, argv);
    } catch (const qapp::UsageError &e) {
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n(see quorvel-lfdr --help)\n");
        return 2;
    }
    if (o.help || o.version) {
        const std::string text = o.help ? std::string(qapp::kUsage) : "quorvel-lfdr " QUORVEL_VERSION "\n";
        try {
            auto out = qapp::sys::OutputFile::standard_output();
            out->open();
            out->write(text.data(), text.size());
            out->finish();
        } catch (const std::exception &e) {
            write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n");
            return 1;
        }
        return 0;
    }
    qapp::sys::install_signal_handlers();

    // Outputs are resolved and checked before anything is read, so that a run that could not
    // write its results fails at once; nothing is created yet.
    std::unique_ptr<qapp::sys::OutputFile> out, params_out, plot_out;
    const bool to_stdout = o.output.empty() || o.output == "-";
    const bool gzip_out = !to_stdout && o.output.size() > 3 && o.output.compare(o.output.size() - 3, 3, ".gz") == 0;
    try {
        out = to_stdout ? qapp::sys::OutputFile::standard_output() : qapp::sys::OutputFile::prepare(o.output);
        if (to_stdout && qapp::sys::stdout_closed())
            throw qapp::OutputError("cannot write standard output: it is closed");
        if (!o.params.empty())
            params_out = qapp::sys::OutputFile::prepare(o.params);
        if (!o.plot.empty())
            plot_out = qapp::sys::OutputFile::prepare(o.plot);
        const qapp::sys::OutputFile *all[] = {out.get(), params_out.get(), plot_out.get()};
        const char *what[] = {"--output", "--params", "--plot"};
        for (int a = 0; a < 3; ++a)
            for (int b = a + 1; b < 3; ++b)
                if (all[a] && all[b] && all[a]->same_file(*all[b])) {
                    write_stderr(std::string("quorvel-lfdr: ") + what[a] + " and " + what[b] +
                                 " name the same file (" + all[b]->name() + ")\n(see quorvel-lfdr --help)\n");
                    return 2;
                }
    } catch (const qapp::OutputError &e) {
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n");
        return 1;
    }

    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const clock::time_point t_read = clock::now();
    // Input.
    qapp::Table table;
    std::string source;
    bool gzip_in = false;
    try {
        if (o.example) {
            const std::size_t n = sizeof kExampleZ / sizeof kExampleZ[0];
            table.z.assign(kExampleZ, kExampleZ + n);
            table.rows = int64_t(n);
            source = "the bundled example";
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
            source = in->name;
            qapp::ReadOptions how;
            how.name = in->name;
            how.column = o.column;
            how.series = o.series;
            how.position = o.position;
            how.keep = o.keep;
            how.delimiter = o.delimiter;
            how.drop_missing = o.drop_missing;
            const int threads = o.threads > 0 ? o.threads : qcommon::available_cpus();
            if (in->size > 0 && threads > 1) {
                // A regular file: its text whole in memory (gzip inflated member by member), then
                // read on all threads. On one thread the stream below is faster: zlib inflates
                // on a thread of its own while the text is read.
                qapp::TextBuffer text;
                qapp::load_table_text(*in, text, &gzip_in, threads);
                table = qapp::read_table_text(text.data(), text.size(), how, threads);
            } else {
                auto bytes = qapp::open_table_bytes(std::make_unique<qapp::FileSource>(*in), in->name, &gzip_in);
                how.size_hint = in->size;
                if (gzip_in && in->size >= 18) {
                    // A gzip file ends with its text's length mod 2^32; where that cannot be right
                    // (shorter than the compressed bytes), assume a CSV-like ratio of 4.
                    unsigned char tail[4];
                    uint64_t isize = 0;
                    if (qapp::sys::read_at(*in, in->size - 4, reinterpret_cast<char *>(tail), 4))
                        isize = uint64_t(tail[0]) | uint64_t(tail[1]) << 8 | uint64_t(tail[2]) << 16 | uint64_t(tail[3]) << 24;
                    how.size_hint = isize >= in->size ? isize : 4 * in->size;
                }
                bytes = qapp::read_ahead(std::move(bytes));
                table = qapp::read_table(*bytes, how);
            }
        }
    } catch (const qapp::UsageError &e) {
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n(see quorvel-lfdr --help)\n");
        return 2;
    } catch (const qapp::InputError &e) {
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n");
        return 2;
    } catch (const std::bad_alloc &) {
        write_stderr("quorvel-lfdr: out of memory while reading " + source + "\n");
        return 1;
    }

    // The fit, over the rows that have a z-value.
    const int64_t fitted = table.rows - int64_t(table.dropped.size());
    if (fitted == 0) {
        write_stderr("quorvel-lfdr: " + source + ": every z-value is missing; nothing to fit\n");
        return 2;
    }
    std::vector<double> zfit, posfit;
    std::vector<int32_t> sfit;
    const double *zp = table.z.data();
    const double *pp = table.position.empty() ? nullptr : table.position.data();
    const int32_t *sp = table.series.empty() ? nullptr : table.series.data();
    if (!table.dropped.empty()) {
        zfit.reserve(std::size_t(fitted));
        for (int64_t r = 0; r < table.rows; ++r)
            if (!std::isnan(table.z[std::size_t(r)]))
                zfit.push_back(table.z[std::size_t(r)]);
        zp = zfit.data();
        if (pp) {
            posfit.reserve(std::size_t(fitted));
            for (int64_t r = 0; r < table.rows; ++r)
                if (!std::isnan(table.z[std::size_t(r)]))
                    posfit.push_back(table.position[std::size_t(r)]);
            pp = posfit.data();
        }
        if (sp) {
            sfit.reserve(std::size_t(fitted));
            for (int64_t r = 0; r < table.rows; ++r)
                if (!std::isnan(table.z[std::size_t(r)]))
                    sfit.push_back(table.series[std::size_t(r)]);
            sp = sfit.data();
        }
    }
    // A series whose every row was dropped has no steps: the engine wants every code used.
    std::vector<int32_t> code_map;
    std::vector<std::string> fit_names = table.series_names;
    if (sp && !table.dropped.empty()) {
        std::vector<char> used(table.series_names.size(), 0);
        for (int64_t i = 0; i < fitted; ++i)
            used[std::size_t(sp[i])] = 1;
        if (std::find(used.begin(), used.end(), 0) != used.end()) {
            code_map.assign(used.size(), -1);
            fit_names.clear();
            for (std::size_t c = 0; c < used.size(); ++c)
                if (used[c]) {
                    code_map[c] = int32_t(fit_names.size());
                    fit_names.push_back(table.series_names[c]);
                }
            for (auto &c : sfit)
                c = code_map[std::size_t(c)];
        }
    }

    quorvel_options eo;
    quorvel_options_init(&eo);
    eo.null_model = o.null_model;
    eo.components = o.components;
    eo.model = o.model;
    eo.q = o.q;
    eo.tol = o.tol;
    eo.max_iter = o.max_iter;
    eo.threads = o.threads;
    Progress progress;
    progress.on = !o.quiet && qapp::sys::stderr_is_terminal();
    eo.progress = on_progress;
    eo.progress_context = &progress;
    ResultHolder res;
    quorvel_error err;
    std::memset(&err, 0, sizeof err);
    err.index = -1;
    err.series = -1;
    const clock::time_point t_fit = clock::now();
    const int rc = quorvel_fit(zp, fitted, sp, pp, &eo, &res.r, &err);
    const clock::time_point t_fitted = clock::now();
    if (progress.shown)
        write_stderr("\r" + std::string(70, ' ') + "\r");
    if (rc != QUORVEL_OK) {
        std::string msg = err.message;
        std::string where = source + ": ";
        if (err.index >= 0 && err.index < fitted && !o.example) {
            const int64_t row = row_of_fitted(table, err.index);
            where = source + ":" + std::to_string(table.line_of(row)) + ": ";
        } else if (err.index >= 0 && o.example) {
            where = source + ", step " + std::to_string(err.index + 1) + ": ";
        }
        // The engine numbers the z-values it was given from 0; once the place is named by its
        // line (or step), that number would only contradict it.
        const std::string numbered = "z-value " + std::to_string(err.index) + " ";
        if (err.index >= 0 && where != source + ": " && msg.compare(0, numbered.size(), numbered) == 0)
            msg = "z-value " + msg.substr(numbered.size());
        if (err.series >= 0 && std::size_t(err.series) < fit_names.size())
            msg += " (series " + qapp::quote_input(fit_names[std::size_t(err.series)]) + ")";
        else if (err.series < 0 && fit_names.size() == 1)
            msg += " (series " + qapp::quote_input(fit_names[0]) + ")";
        write_stderr("quorvel-lfdr: " + where + msg + "\n");
        return rc == QUORVEL_E_INPUT || rc == QUORVEL_E_MODEL ? 2 : 1;
    }

    const double *lfdr = quorvel_result_lfdr(res.r);
    const double *qv = quorvel_result_qvalue(res.r);
    const uint8_t *rej = quorvel_result_reject(res.r);
    // No run reports success over a NaN.
    for (int64_t i = 0; i < fitted; ++i)
        if (!(lfdr[i] >= 0 && lfdr[i] <= 1) || !(qv[i] >= 0 && qv[i] <= 1)) {
            write_stderr("quorvel-lfdr: the fit produced a value outside [0, 1] (step " + std::to_string(i + 1) +
                         "); nothing was written\n");
            return 1;
        }

    qapp::StudySummary study;
    study.input = source;
    study.rows = table.rows;
    study.fitted = fitted;
    study.loglik = quorvel_result_loglik(res.r);
    study.rejected = quorvel_result_rejected(res.r);
    const int32_t nseries = quorvel_result_series_count(res.r);
    study.names = sp ? fit_names : std::vector<std::string>();
    study.fits.resize(std::size_t(nseries));
    for (int32_t s = 0; s < nseries; ++s)
        quorvel_result_series(res.r, s, &study.fits[std::size_t(s)]);
    study.rejected_by_series.assign(std::size_t(nseries), 0);
    for (int64_t i = 0; i < fitted; ++i)
        if (rej[i]) {
            study.rejected_by_series[sp ? std::size_t(sp[i]) : 0] += 1;
            study.largest_rejected = std::max(study.largest_rejected, lfdr[i]);
        }

    // Everything to write, produced before any file is touched; the table is streamed.
    std::string params_text, svg;
    if (params_out)
        params_text = qapp::params_json(study, o, QUORVEL_VERSION);
    if (plot_out) {
        qapp::PlotInput pi;
        pi.n = fitted;
        pi.z = zp;
        pi.lfdr = lfdr;
        pi.reject = rej;
        pi.series = sp;
        pi.position = pp;
        pi.names = fit_names;
        pi.q = o.q;
        pi.largest_rejected = study.largest_rejected;
        pi.rejected = study.rejected;
        if (!study.fits.empty())
            pi.params = study.fits[0].params;
        pi.title = source;
        svg = qapp::make_svg(pi);
    }
    std::vector<double>().swap(zfit);
    std::vector<int32_t>().swap(sfit);
    std::vector<double>().swap(posfit);
    decltype(table.position)().swap(table.position);

    struct Job {
        qapp::sys::OutputFile *file;
        std::function<void(qapp::sys::OutputFile &)> write;
    };
    std::vector<Job> jobs;
    const qapp::Results results{lfdr, qv, rej};
    const int threads = o.threads > 0 ? o.threads : qcommon::available_cpus();
    const clock::time_point t_write = clock::now();
    jobs.push_back({out.get(), [&](qapp::sys::OutputFile &f) {
                        qapp::write_table(table, results, gzip_out, threads,
                                          [&](const char *p, std::size_t n) { f.write(p, n); });
                    }});
    if (params_out)
        jobs.push_back({params_out.get(), [&](qapp::sys::OutputFile &f) { f.write(params_text.data(), params_text.size()); }});
    if (plot_out)
        jobs.push_back({plot_out.get(), [&](qapp::sys::OutputFile &f) { f.write(svg.data(), svg.size()); }});
    try {
        // Temporary files first, then what is written directly (standard output, devices),
        // then the renames: a failure before the renames leaves every target as it was.
        for (int pass = 0; pass < 2; ++pass)
            for (auto &j : jobs)
                if (j.file->direct() == (pass == 1)) {
                    j.file->open();
                    j.write(*j.file);
                    j.file->finish();
                }
        for (auto &j : jobs)
            j.file->commit();
    } catch (const std::exception &e) {
        for (auto &j : jobs)
            j.file->discard();
        write_stderr(std::string("quorvel-lfdr: ") + e.what() + "\n");
        return 1;
    }

    const clock::time_point t_done = clock::now();
    if (o.quiet)
        return 0;
    std::ostringstream s;
    s << "quorvel-lfdr: " << plural(table.rows, "row", "rows") << " from " << source;
    if (!o.example) {
        s << " (" << (gzip_in ? "gzip, " : "") << (table.delimiter == '\t' ? "tab-separated" : "comma-separated");
        if (table.header)
            s << "; header on line " << table.header_line << ", z-values from column '" << table.z_column << "'";
        else
            s << "; no header line, z-values from the first field";
        s << ")";
    }
    s << "\n";
    if (!table.dropped.empty())
        s << "  " << plural(int64_t(table.dropped.size()), "row has", "rows have")
          << " no z-value (empty or NA): left out of the fit, written with empty lfdr, reject and qvalue\n";
    if (!code_map.empty()) {
        std::string list;
        int64_t count = 0;
        for (std::size_t c = 0; c < code_map.size(); ++c)
            if (code_map[c] < 0 && count++ < 5)
                list += (list.empty() ? "" : ", ") + qapp::quote_input(table.series_names[c]);
        s << "  " << plural(count, "series has", "series have") << " no z-value at all, so no fit: " << list
          << (count > 5 ? ", ..." : "") << "\n";
    }
    const bool many = nseries > 20;
    const bool shared = o.model == QUORVEL_MODEL_SHARED;
    s << "  model: " << (sp ? (shared ? "shared parameters over " : "per-series fits of ") : "")
      << (sp ? plural(nseries, "series", "series") + ", " : "")
      << (o.null_model ? "estimated null" : "theoretical null N(0,1)") << ", "
      << (o.components == 0 ? std::string("components chosen by BIC") : plural(o.components, "signal component", "signal components"))
      << "\n";
    std::vector<std::string> warnings;
    auto add_notes = [&](const std::string &who, unsigned notes) {
        for (const auto &line : qapp::note_lines(notes))
            warnings.push_back(who + line);
    };
    if (!sp) {
        const quorvel_series_fit &f = study.fits[0];
        s << "  fit: " << fit_line(f) << "\n" << params_line(f.params, o.null_model != 0);
        add_notes("", f.notes);
    } else if (shared) {
        const quorvel_series_fit &f = study.fits[0];
        s << "  fit: " << fit_line(f) << " (log-likelihood summed over the series "
          << format_sig(study.loglik, 10) << ")\n"
          << params_line(f.params, o.null_model != 0);
        if (!many)
            for (int32_t c = 0; c < nseries; ++c)
                s << "  " << fit_names[std::size_t(c)] << ": " << plural(study.fits[std::size_t(c)].steps, "step", "steps")
                  << ", " << study.rejected_by_series[std::size_t(c)] << " rejected\n";
        unsigned all = 0;
        for (const auto &ft : study.fits)
            all |= ft.notes;
        add_notes("", all & ~unsigned(QUORVEL_NOTE_ALL_REJECTED));
    }
    if (sp && !many && !shared) {
        for (int32_t c = 0; c < nseries; ++c) {
            const quorvel_series_fit &f = study.fits[std::size_t(c)];
            s << "  " << fit_names[std::size_t(c)] << ": " << plural(f.steps, "step", "steps") << ", " << fit_line(f)
              << ", " << study.rejected_by_series[std::size_t(c)] << " rejected\n";
        }
    }
    if (sp) {
        // Notes: one line per series when there are few, else one line per kind of note.
        for (unsigned bit = 1; bit <= unsigned(QUORVEL_NOTE_ALL_REJECTED); bit <<= 1) {
            if (shared && bit != unsigned(QUORVEL_NOTE_ALL_REJECTED))
                continue;
            std::vector<std::string> who;
            for (int32_t c = 0; c < nseries; ++c)
                if (study.fits[std::size_t(c)].notes & bit)
                    who.push_back(fit_names[std::size_t(c)]);
            if (who.empty())
                continue;
            const char *text = quorvel_note_text(bit);
            if (!many || who.size() <= 3) {
                for (const auto &w : who)
                    warnings.push_back("series " + qapp::quote_input(w) + ": " + (text ? text : ""));
            } else {
                std::string list;
                for (std::size_t i = 0; i < 3; ++i)
                    list += (i ? ", " : "") + qapp::quote_input(who[i]);
                warnings.push_back(std::to_string(who.size()) + " series (" + list + ", ...): " + (text ? text : ""));
            }
        }
    }
    if (sp && many) {
        int64_t conv = 0, lo = INT64_MAX, hi = 0;
        for (const auto &f : study.fits) {
            conv += f.converged ? 1 : 0;
            lo = std::min<int64_t>(lo, f.iterations);
            hi = std::max<int64_t>(hi, f.iterations);
        }
        if (!shared)
            s << "  fits: " << conv << " of " << nseries << " converged, " << lo << " to "
              << plural(hi, "EM iteration", "EM iterations") << ", log-likelihood summed over the series "
              << format_sig(study.loglik, 10) << "\n";
        s << "  every series' parameters: "
          << (params_out ? "in " + o.params : std::string("write them with --params FILE.json")) << "\n";
    }
    s << "  rejected at q = " << format_sig(o.q, 6) << (sp ? " over all series together: " : ": ") << study.rejected
      << " of " << fitted;
    if (study.rejected > 0)
        s << " (largest lfdr rejected " << format_sig(study.largest_rejected, 6) << ")";
    s << "\n";
    if (o.example) {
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
    if (!to_stdout)
        s << "  wrote " << o.output << "\n";
    if (params_out)
        s << "  parameters in " << o.params << "\n";
    if (plot_out)
        s << "  drew " << o.plot << "\n";
    s << "  time: reading " << format_sig(seconds(t_read, t_fit), 3) << " s, fit " << format_sig(seconds(t_fit, t_fitted), 3)
      << " s, writing " << format_sig(seconds(t_write, t_done), 3) << " s\n";
    for (const auto &w : warnings)
        s << "quorvel-lfdr: warning: " << w << "\n";
    write_stderr(s.str());
    return 0;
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
