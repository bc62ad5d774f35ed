// The JSON of --params, built with nlohmann-json (its number output reads back to the same
// doubles).
#include "params_json.h"

#include "options.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qapp {

std::vector<std::string> note_lines(const quorvel_series_fit &f, unsigned notes) {
    std::vector<std::string> out;
    for (unsigned bit = 1; bit != 0 && bit <= notes; bit <<= 1)
        if (notes & bit) {
            const int n = quorvel_note_describe(&f, bit, nullptr, 0);
            std::string t(n > 0 ? std::size_t(n) : 0, '\0');
            if (n > 0)
                quorvel_note_describe(&f, bit, &t[0], t.size() + 1);
            out.push_back(n >= 0 ? t : "note " + std::to_string(bit));
        }
    return out;
}

namespace {

using json = nlohmann::ordered_json;

// A double that may be missing (NaN): null in the JSON.
json number_or_null(double x) { return x == x ? json(x) : json(nullptr); }

// The null distribution of a fit: one member per parameter of the null model.
// The t null's df and rho only where the null is the t (the empirical null); the normal null
// has mean and sd alone.
json null_json(const quorvel_params &p) {
    json n;
    n["mean"] = p.null_mean;
    n["sd"] = p.null_sd;
    if (p.null_df > 0) {
        n["df"] = p.null_df;
        n["rho"] = p.null_rho;
    }
    return n;
}

} // namespace

std::string params_json(const StudySummary &s, const Options &o, const char *version) {
    json j;
    j["program"] = "quorvel-lfdr";
    j["version"] = version;
    j["engine_version"] = quorvel_fit_version();
    j["input"] = s.input;
    j["rows"] = s.rows;
    j["fitted_steps"] = s.fitted;
    j["options"] = {
        {"model", o.model == QUORVEL_MODEL_SHARED ? "shared" : "per-series"},
        {"null", o.null_model == QUORVEL_NULL_EMPIRICAL ? "empirical" : "theoretical"},
        {"components", o.components == 0 ? json("auto") : json(o.components)},
        {"q", o.q},
        {"tol", o.tol},
        {"accelerate", o.accelerate},
        {"max_iter", o.max_iter},
    };
    if (o.spacing == QUORVEL_SPACING_POSITION)
        j["options"]["spacing"] = "position";
    // Study level: the fit's log-likelihood and BIC (the engine's), the most EM iterations and
    // the most E-steps of any fit, whether every fit converged, and every series' notes, each
    // named by its series.
    int iterations = 0;
    int64_t e_steps = 0;
    bool converged = true;
    json notes = json::array();
    for (std::size_t i = 0; i < s.fits.size(); ++i) {
        const quorvel_series_fit &f = s.fits[i];
        iterations = std::max(iterations, f.iterations);
        e_steps = std::max(e_steps, f.e_steps);
        converged = converged && f.converged != 0;
        for (const auto &line : note_lines(f, f.notes))
            notes.push_back(s.names.empty() ? line : "series " + s.names[i] + ": " + line);
    }
    j["loglik"] = s.loglik;
    j["bic"] = s.bic;
    j["iterations"] = iterations;
    j["e_steps"] = e_steps;
    j["converged"] = converged;
    j["rejected"] = s.rejected;
    j["largest_lfdr_rejected"] = number_or_null(s.largest_rejected);
    j["notes"] = std::move(notes);
    json series = json::array();
    for (std::size_t i = 0; i < s.fits.size(); ++i) {
        const quorvel_series_fit &f = s.fits[i];
        const quorvel_params &p = f.params;
        json comps = json::array();
        for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
            comps.push_back({{"weight", p.weight[l]}, {"mean", p.mean[l]}, {"sd", p.sd[l]}});
        json e;
        e["label"] = s.names.empty() ? json(nullptr) : json(s.names[i]);
        e["steps"] = f.steps;
        e["rejected"] = s.rejected_by_series[i];
        e["largest_lfdr_rejected"] = number_or_null(s.largest_by_series[i]);
        e["iterations"] = f.iterations;
        e["e_steps"] = f.e_steps;
        e["converged"] = f.converged != 0;
        e["loglik"] = f.loglik;
        e["bic"] = f.bic;
        e["no_signal_bic"] = f.no_signal_bic;
        if (o.null_model == QUORVEL_NULL_THEORETICAL)
            e["null_check"] = {{"mean", f.null_check[0]}, {"sd", f.null_check[1]}, {"df", f.null_check[2]},
                               {"rho", f.null_check[3]}, {"bic", f.null_check_bic}};
        e["notes"] = note_lines(f, f.notes);
        e["params"] = {
            {"init", {p.init[0], p.init[1]}},
            {"trans", {{p.trans[0][0], p.trans[0][1]}, {p.trans[1][0], p.trans[1][1]}}},
            {"null", null_json(p)},
            {"components", p.components},
            {"signal", comps},
        };
        // the chain along the positions: its rates per position unit and the mean runs
        if (p.components > 0 && p.rate[0] > 0)
            e["params"]["rates"] = {{"null_to_signal", p.rate[0]},
                                    {"signal_to_null", p.rate[1]},
                                    {"mean_null_run", 1.0 / p.rate[0]},
                                    {"mean_signal_run", 1.0 / p.rate[1]}};
        series.push_back(std::move(e));
    }
    j["series"] = std::move(series);
    // Names come from the input: bytes that are not UTF-8 become U+FFFD instead of failing.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace qapp
