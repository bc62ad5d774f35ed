// The JSON of --params, built with nlohmann-json (its number output reads back to the same
// doubles).
#include "params_json.h"

#include "options.h"

#include <nlohmann/json.hpp>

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

std::string params_json(const StudySummary &s, const Options &o, const char *version) {
    using json = nlohmann::ordered_json;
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
    j["loglik"] = s.loglik;
    j["rejected"] = s.rejected;
    if (s.rejected > 0)
        j["largest_lfdr_rejected"] = s.largest_rejected;
    else
        j["largest_lfdr_rejected"] = nullptr;
    json series = json::array();
    for (std::size_t i = 0; i < s.fits.size(); ++i) {
        const quorvel_series_fit &f = s.fits[i];
        const quorvel_params &p = f.params;
        json comps = json::array();
        for (int l = 0; l < p.components && l < QUORVEL_MAX_COMPONENTS; ++l)
            comps.push_back({{"weight", p.weight[l]}, {"mean", p.mean[l]}, {"sd", p.sd[l]}});
        json e;
        e["name"] = s.names.empty() ? json(nullptr) : json(s.names[i]);
        e["steps"] = f.steps;
        e["rejected"] = s.rejected_by_series[i];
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
        // The t null's df and rho only where the null is the t (the empirical null); the normal
        // null has mean and sd alone.
        json null_j = {{"mean", p.null_mean}, {"sd", p.null_sd}};
        if (p.null_df > 0) {
            null_j["df"] = p.null_df;
            null_j["rho"] = p.null_rho;
        }
        e["params"] = {
            {"init", {p.init[0], p.init[1]}},
            {"trans", {{p.trans[0][0], p.trans[0][1]}, {p.trans[1][0], p.trans[1][1]}}},
            {"null", null_j},
            {"components", p.components},
            {"signal", comps},
        };
        series.push_back(std::move(e));
    }
    j["series"] = std::move(series);
    // Names come from the input: bytes that are not UTF-8 become U+FFFD instead of failing.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace qapp
