// The engine's model internals: densities, one series' E-step into its statistics vector, the
// closed-form M-step from summed statistics, the start, the EM driver, the decisions and the
// full pass of the four routines.
#ifndef QUORVEL_ENGINE_MODEL_H
#define QUORVEL_ENGINE_MODEL_H

#include "quorvel_fit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qfit {

// --- exponential --------------------------------------------------------------------------
enum class ExpPath { Auto, Baseline, Avx2, Avx512 };
// exp(x) for x <= 0 (0 below -745.2), within 3 ulp of the correctly rounded value and the same
// bits on every path. x and out must not overlap.
void exp_nonpositive(const double *x, double *out, std::int64_t n);
// One given path (Auto: the widest this CPU has); false when this CPU (or build) lacks it.
bool exp_nonpositive_path(ExpPath path, const double *x, double *out, std::int64_t n);
bool cpu_has_avx2();
bool cpu_has_avx512(); // AVX-512F, and AVX2, with the OS saving their registers

// One block of per-step densities (see estep); work holds (L + 2) * stride doubles.
struct DensityBlock {
    const double *z;
    std::int64_t m;
    std::size_t stride;
    int L;
    double c0, mu0, isd0;
    const double *cl, *mu, *isd;
    double *work, *f0, *f1;
    double *const *term;
    double *shift_acc;
};
// On the given path (Auto: the widest this CPU has, chosen per call); false, with nothing
// computed, when this CPU (or build) lacks it.
bool density_block(const DensityBlock &b, ExpPath path = ExpPath::Auto);

// --- statistics vector ---------------------------------------------------------------------
// Layout for L components (all sums over the steps of the series, in step order):
//   [0], [1]       gamma(0, 0), gamma(0, 1): the expected first state
//   [2 + j + 2k]   expected count of moves j -> k (the library's transition layout)
//   [6 .. 8]       null: sum w, sum w d, sum w d^2 with w = gamma(t, 0), d = z - null mean
//                  (zero under the theoretical null)
//   [9 + 3l ..]    component l: the same sums with its responsibility and d = z - its mean
//   [9 + 3L]       log-likelihood
constexpr int kStatInit = 0, kStatTrans = 2, kStatNull = 6, kStatComp = 9;
inline int stats_length(int L) { return 10 + 3 * L; }
inline int stat_loglik(int L) { return 9 + 3 * L; }

constexpr double kVarFloor = 0.01;
constexpr double kInitFloor = 0.01;
constexpr double kStayFloor = 1e-3; // below it a state (almost) never persists

// Working arrays of one series' E-step; reused from series to series.
struct Workspace {
    std::vector<double> f0, f1, scale, comp, alpha, work, trans, beta, gamma, xi, lfdr, part;
};

// One series' E-step under p: statistics (stats_length doubles) and, if lfdr is not NULL, the
// lfdr of every step (lfdr[t], or lfdr[scatter[t]] when scatter is given). Returns the
// log-likelihood (also in the statistics).
double estep(const double *z, std::int64_t n, const quorvel_params &p, bool empirical, Workspace &w,
             double *stats, double *lfdr, const std::int64_t *scatter = nullptr);

struct MstepInfo {
    bool init_bound = false, var_floor = false, collapsed = false;
};
// The closed-form M-step from statistics summed over the fit's series.
quorvel_params mstep(const quorvel_params &old, const double *stats, bool empirical, MstepInfo *info);

// The documented deterministic start over all steps of the fit: the null and the sorted far
// values, found once for every candidate number of components, then the parameters for L.
struct StartData {
    double null_mean = 0, null_sd = 1;
    std::vector<double> far;
};
StartData start_data(const double *z, std::int64_t n, bool empirical, int max_components);
quorvel_params start(const StartData &d, int L);
quorvel_params start(const double *z, std::int64_t n, bool empirical, int L);

// Free parameters of the model with L components, and the fewest steps to fit it alone.
int free_parameters(bool empirical, int L);
std::int64_t min_steps(bool empirical, int L);

bool params_finite(const quorvel_params &p);
unsigned param_notes(const quorvel_params &p);

// --- the EM driver --------------------------------------------------------------------------
struct Candidate {
    quorvel_params params{};
    double loglik = 0, bic = 0;
    int iterations = 0;
    bool converged = false;
    unsigned notes = 0;
};

class Driver {
  public:
    // z: every step of the fit (they set the start only). Fails with QUORVEL_E_MODEL when the
    // data are too few for the requested components or have no spread.
    // what names the data in messages ("the series", "the study").
    static int create(const double *z, std::int64_t n, const quorvel_options &opt, Driver *&out,
                      quorvel_error *err, const char *what = "the series");
    bool done() const { return done_; }
    const quorvel_params &params() const { return cur_; }
    // 1 when done, 0 to go on, or an error code.
    int feed(const double *stats, quorvel_error *err);
    const Candidate &result() const { return cands_[best_]; }
    // True when the parameters of the last E-step fed are those of the result.
    bool last_estep_is_result() const { return best_ == cands_.size() - 1; }
    std::int64_t steps() const { return n_; }
    int iterations_done() const { return done_ ? cands_.back().iterations : iter_; }

  private:
    void begin_candidate();
    void finish_candidate(double ll, bool converged);
    bool empirical_ = false;
    double tol_ = 1e-8;
    int max_iter_ = 500;
    std::int64_t n_ = 0;
    std::vector<quorvel_params> starts_;
    std::vector<Candidate> cands_;
    std::size_t cand_ = 0, best_ = 0;
    quorvel_params cur_{};
    MstepInfo info_;
    int iter_ = 0;
    double prev_ = 0;
    bool done_ = false;
};

// --- decisions ------------------------------------------------------------------------------
// q-values and decisions at q over all n lfdr values (checked by the caller).
void decide(const double *lfdr, std::int64_t n, double q, double *qvalue, std::uint8_t *reject, int workers);

// --- the full pass --------------------------------------------------------------------------
// quorvel_pass (check = false) and quorvel_pass_checked (check = true).
int pass(const double *f0, const double *f1, const double *trans, const double init[2], std::int64_t n,
         double *alpha, double *beta, double *scale, double *lfdr, double *gamma, double *xi, double *loglik,
         bool check, quorvel_error *err);

// --- errors ---------------------------------------------------------------------------------
// "<what> has n steps; fitting k parameters needs at least m".
std::string too_short(const char *what, std::int64_t n, bool empirical, int L);
// Fills *err (when given) and returns code.
int fail(quorvel_error *err, int code, std::int64_t index, std::int32_t series, const std::string &msg);

} // namespace qfit

#endif
