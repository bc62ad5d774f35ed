// The engine's model internals: densities, one series' E-step into its statistics vector, the
// closed-form M-step from summed statistics, the start, the EM driver, the decisions and the
// full pass of the four routines.
#ifndef QUORVEL_ENGINE_MODEL_H
#define QUORVEL_ENGINE_MODEL_H

#include "checks.h"
#include "quorvel_fit.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qfit {

// --- exponential and logarithm -----------------------------------------------------------
enum class ExpPath { Auto, Baseline, Avx2, Avx512 };
// exp(x) for x <= 0 (0 below -745.2), within 3 ulp of the correctly rounded value and the same
// bits on every path. x and out must not overlap.
void exp_nonpositive(const double *x, double *out, std::int64_t n);
// One given path (Auto: the widest this CPU has); false when this CPU (or build) lacks it.
bool exp_nonpositive_path(ExpPath path, const double *x, double *out, std::int64_t n);
// exp(x) for any x from the same exponential: exp(x) for x <= 0, 1 / exp(-x) above (an overflow
// gives inf).
double exp_any(double x);
// log(x) for positive, normal, finite x (mathcore.h), the same bits on every path and as log1.
void log_positive(const double *x, double *out, std::int64_t n);
bool log_positive_path(ExpPath path, const double *x, double *out, std::int64_t n);
double log1(double x);
// The engine's one logarithm for every other scalar caller (special.cpp), over the same core:
// log_any(x) for any x (0: -inf, +inf: +inf, negative or NaN: NaN; subnormals exact), and
// log_scaled(x, shift) = log(x 2^shift) for finite x > 0 with the shift added exactly.
double log_any(double x);
double log_scaled(double x, int shift);
// log-gamma and digamma of x > 0 (special.cpp), over log1.
double lgamma_pos(double x);
double digamma_pos(double x);
bool cpu_has_avx2();
bool cpu_has_avx512(); // AVX-512F, and AVX2, with the OS saving their registers

// One block of per-step densities (see estep); work holds (L + 3) * stride doubles. The null is
// c0 - ((z - mu0) isd0)^2 / 2 (normal), or with tnull the t of the steps after a series' first:
// c0 - hp log(1 + d^2 inu), d = ((z_t - mu0) - rho (z_(t-1) - mu0)) isd0 (z[-1] is read when the
// block does not start its series), and on the series' first step (first) c0f and isd0f with
// d = (z_0 - mu0) isd0f; d2 and lq then get every step's d^2 and log(1 + d^2 inu).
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
    bool tnull = false, first = false;
    double c0f = 0, isd0f = 0, rho = 0, hp = 0, inu = 0;
    double *d2 = nullptr, *lq = nullptr;
    // With pair (a t null and a signal state): every step's pair factor into pf (see
    // density_loop), and the null's term the larger of its two laws'; work then holds (L + 4)
    // * stride doubles.
    bool pair = false;
    double *pf = nullptr;
    // f0 NULL (no signal state, L = 0): only the shifts are formed and summed.
};
// On the given path (Auto: the widest this CPU has, chosen per call); false, with nothing
// computed, when this CPU (or build) lacks it.
bool density_block(const DensityBlock &b, ExpPath path = ExpPath::Auto);

// The inputs of the t null's sums over rows of one window with a signal state at one trial df
// (model.cpp's null_sums_pair): z-values from the window's first step (zs[-1] the one before),
// the moves' posteriors, q and log q of the AR form and of the stationary form.
struct NullPairRows {
    const double *zs, *xi, *q, *lq, *qm, *lqm;
    double a1, la1, mu0;
};
// The inputs of the no-signal model's t null sums over rows of one window at one trial df
// (model.cpp's null_sums): z-values from the window's first step (zs[-1] the one before), q and
// log q of the AR form, and the null's log density constants c0 and hp (for the shifts).
struct NullFreeRows {
    const double *zs, *q, *lq;
    double a1, la1, mu0, c0, hp;
};
// --- statistics vector ---------------------------------------------------------------------
// Layout under p with L components (all sums over the steps of the series, in step order):
//   [0], [1]       gamma(0, 0), gamma(0, 1): the expected first state
//   [2 + j + 2k]   expected count of moves j -> k (the library's transition layout)
//   [6 .. 6+K-1]   the t null's sums (K = null_stats(p); see kNull*)
//   [6+K + 3l ..]  component l: sum w, w d, w d^2 with w its responsibility, d = z - its mean
//   [6+K + 3L ..]  spacing by position: the rates' gradient and Hessian sums (rate_sums)
//   [last]         log-likelihood
constexpr int kStatInit = 0, kStatTrans = 2, kStatNull = 6;
// The t null's sums over its two forms: the AR form (centred on the previous z-value) and the
// stationary form (the series' first step, and with a signal state every step entered from
// it). The weight g of a step is its state-0 posterior, or with a signal state the posterior
// of the move into it from null (AR form) or from signal (stationary form). First sum g over
// each form, then for each trial df: with w = g u (u the latent weight), x = z_(t-1) - mu0, y =
// z_t - mu0, the sums over the AR form, over the stationary form, of g (log u - u) and of g
// log q (q = 1 + d^2 / df).
constexpr int kNullG = 0, kNullFirstG = 1, kNullTrials = 2;
enum {
    kNullW = 0, kNullWX, kNullWY, kNullWXX, kNullWXY, kNullWYY, // the AR form
    kNullFirstW, kNullFirstWY, kNullFirstWYY,                   // the stationary form
    kNullLogU, kNullLogQ,
    kNullPer // doubles per trial df
};
constexpr int kMaxTrials = 3;
// One signal component's sums w, w d, w d^2 over rows 0 .. rows-1 of a window into the lanes r %
// 4 (w its responsibility g1 term / f1, d = z - c).
void moment_sums(const double *zs, const double *g1, const double *term, const double *f1, double c, std::int64_t rows,
                 double (&acc)[3][4]);
bool moment_sums_path(ExpPath path, const double *zs, const double *g1, const double *term, const double *f1,
                      double c, std::int64_t rows, double (&acc)[3][4]);
// Rows r0 .. r1-1 of a window into the lanes r % 4 of one trial's sums (r0 1 or a multiple of 4).
bool null_pair_rows_path(ExpPath path, const NullPairRows &b, std::int64_t r0, std::int64_t r1,
                         double (&acc)[kNullPer][4]);
// Rows r0 .. r1-1 of a no-signal window into the lanes r % 4 of one trial's sums (r0 1 or a
// multiple of 4), and with shift the null's log densities into shift's four lanes.
bool null_free_rows_path(ExpPath path, const NullFreeRows &b, std::int64_t r0, std::int64_t r1,
                         double (&acc)[kNullPer][4], double *shift);
inline bool t_null(const quorvel_params &p) { return p.null_df > 0; }
// The trial degrees of freedom of an E-step under a t null (df first), their count returned.
int trial_dfs(const quorvel_params &p, double (&df)[kMaxTrials]);
inline int null_stats(const quorvel_params &p) {
    double df[kMaxTrials];
    return t_null(p) ? kNullTrials + kNullPer * trial_dfs(p, df) : 0;
}
inline int stat_comp(const quorvel_params &p) { return kStatNull + null_stats(p); }
// Spacing by position: the rates' sums (see rate_sums) after the components.
constexpr int kRateStats = 5;
inline bool spaced(const quorvel_params &p) { return p.components > 0 && p.rate[0] > 0; }
inline int stat_rate(const quorvel_params &p) { return stat_comp(p) + 3 * p.components; }
inline int stats_length(const quorvel_params &p) { return stat_rate(p) + (spaced(p) ? kRateStats : 0) + 1; }
inline int stat_loglik(const quorvel_params &p) { return stats_length(p) - 1; }

constexpr double kInitFloor = 0.01;
constexpr double kStayFloor = 1e-3; // below it a state (almost) never persists
constexpr double kSignalSdFloor = 0.5; // a signal sd is at least this times the null's
// The estimated null's bounds and its start.
constexpr double kNullSdMin = 0.1, kRhoMax = 0.95, kDfMin = 2.0, kDfMax = 1000.0, kDfStart = 30.0;
// The factor between the trial degrees of freedom: its start and range.
constexpr double kDfStepStart = 2.0, kDfStepMin = 1.001, kDfStepMax = 16.0;

// Working arrays of one series' E-step; reused from series to series.
struct Workspace {
    std::vector<double> f0, f1, scale, comp, alpha, work, trans, beta, gamma, xi, lfdr, part, d2, lq, tq, tlq;
    // A t null: d2 and lq a block's or a window's d^2 and log q; with a signal state pf its pair
    // factors per step, tqm and tlqm a window's q and log q in the stationary form.
    std::vector<double> pf, tqm, tlqm;
    // Spacing by position: every move's exp(-r d) and 1 - exp(-r d), or with a table of the
    // fit's distinct gaps one window's
    std::vector<double> ge, gm;
};

// Spacing by position with a table of the fit's distinct gaps (GapTable, spacing.cpp): slot[t]
// the table's entry for the gap into step t of the series (t >= 1); under the E-step's rates
// rec[4k] and rec[4k + 1] P00 and P11 of a move over entry k's gap, rec[4k + 2] and rec[4k + 3]
// its decay factors exp(-r d) and 1 - exp(-r d) (P10 and P01 are pi0 m and pi1 m), each entry
// 32 bytes and two to a cache line.
struct GapSlots {
    const std::uint32_t *slot;
    const double *rec;
};

// The reach of the null in a series of n steps under p (L >= 1): z outside [lo, hi] is a value
// that the null's stationary law gives once in a series with a chance below 1 %; for the lfdr
// such a step takes the signal's likelihood ratio at least at its largest between the centre
// and its z (see model.cpp). False when there is no signal state.
struct TailReach {
    double lo = 0, hi = 0;
};
// (farthest: the largest |z - null_mean| of the series; false as well when even it is within)
bool tail_reach(const quorvel_params &p, std::int64_t n, TailReach &out, double farthest);

// One series' E-step under p: statistics (stats_length(p) doubles) and, if lfdr is not NULL,
// the lfdr of every step (lfdr[t], or lfdr[scatter[t]] when scatter is given). Returns the
// log-likelihood (also in the statistics). With no components every lfdr is 1. Steps beyond
// the null's reach (TailReach) have their likelihood ratio held for the lfdr only: a second
// pass, for the lfdr alone. With held_later given, that pass is left to the caller: the lfdr
// written are the model's own, and *held_later says whether the series needs the second pass
// (an E-step whose lfdr may still be superseded need not pay for it).
// Under spaced p, gap[t] (t >= 1) is the distance from step t - 1 to step t (gap[0] is not read).
// With slots as well the decay factors are looked up in the table instead of formed per move:
// the same values, so the same bits.
double estep(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *stats, double *lfdr,
             const std::int64_t *scatter = nullptr, const double *gap = nullptr, const GapSlots *slots = nullptr,
             bool *held_later = nullptr);
// The lfdr alone of estep's held pass (the second pass that held_later leaves to the caller;
// the model's own lfdr where no step is beyond the null's reach).
void held_lfdr(const double *z, std::int64_t n, const quorvel_params &p, Workspace &w, double *lfdr,
               const std::int64_t *scatter = nullptr, const double *gap = nullptr, const GapSlots *slots = nullptr);

// --- spacing by position (spacing.cpp) -------------------------------------------------------
// The rates' bounds: every mean run between the smallest positive gap and kRunSpans times the
// fit's span; the longest Newton step in a log-rate; the halvings of a step that lowered the
// log-likelihood before the step is dropped (the rates kept, a plain EM step of the rest).
constexpr double kRunSpans = 1000.0;
constexpr double kMaxLogStep = 2.0;
constexpr int kMaxHalvings = 30;
// e[t] = exp(-x[t]) and m[t] = 1 - exp(-x[t]) for x[t] >= 0, m without cancellation (its series
// below 0.5, where e is then 1 - m); the same bits on every path. These loops and the two below
// run on the widest vector path this CPU has (kernel_loops.h); the _path forms on the one given
// (false when this CPU or build lacks it).
void decay(const double *x, std::int64_t count, double *e, double *m);
bool decay_path(ExpPath path, const double *x, std::int64_t count, double *e, double *m);
// x = r d for the decay, at most 800: exp(-x) is 0 from 745.2 on, and every term of the rates'
// sums stays finite.
inline double decay_argument(double r, double d) { return std::min(r * d, 800.0); }
// The matrices of `count` moves in the library's layout (0->0, 1->0, 0->1, 1->1 at out + 4t)
// from the rates a (0 -> 1) and b (1 -> 0) and the decay factors of their gaps; a gap of 0
// (m = 0) gives the identity.
void move_matrices(double a, double b, const double *e, const double *m, std::int64_t count, double *out);
bool move_matrices_path(ExpPath path, double a, double b, const double *e, const double *m, std::int64_t count,
                        double *out);
// Both of the above from the gaps: for `count` moves x = decay_argument(a + b, gap[t]), its
// decay factors into e and m and the move's matrix into out, with the bits of decay and
// move_matrices called one after the other.
void decay_moves(double a, double b, const double *gap, std::int64_t count, double *e, double *m, double *out);
bool decay_moves_path(ExpPath path, double a, double b, const double *gap, std::int64_t count, double *e, double *m,
                      double *out);
// The matrix of a move over the gap d (d >= 0).
void transition_at(double a, double b, double d, double (&trans)[2][2]);
// Adds to acc[i][t % 4] the gradient (i = 0, 1: u, v) and Hessian (2, 3, 4: uu, uv, vv) in the
// log-rates of sum over moves t of sum_jk xi_t(j, k) log P_jk(gap[t]), for `moves` moves whose
// gaps, decay factors and pairwise posteriors (library layout) are given.
void rate_sums(double a, double b, const double *gap, const double *e, const double *m, const double *xi,
               std::int64_t moves, double (&acc)[kRateStats][4]);
bool rate_sums_path(ExpPath path, double a, double b, const double *gap, const double *e, const double *m,
                    const double *xi, std::int64_t moves, double (&acc)[kRateStats][4]);
// With a table of the fit's distinct gaps (GapSlots): the matrices of `count` moves from the
// table's entries by slot (the rates a and b as for move_matrices), and with slot_moves their
// decay factors into e and m as well; the bits of decay_moves.
void slot_matrices(double a, double b, const std::uint32_t *slot, const double *rec, std::int64_t count,
                   double *out);
bool slot_matrices_path(ExpPath path, double a, double b, const std::uint32_t *slot, const double *rec,
                        std::int64_t count, double *out);
void slot_moves(double a, double b, const std::uint32_t *slot, const double *rec, std::int64_t count, double *e,
                double *m, double *out);
bool slot_moves_path(ExpPath path, double a, double b, const std::uint32_t *slot, const double *rec,
                     std::int64_t count, double *e, double *m, double *out);
// The positive gaps of a fit: the smallest, the lower median, the sum of all, and the rates'
// bounds from them; false when no gap is positive.
struct GapSummary {
    double smallest = 0, median = 0, span = 0, rate_min = 0, rate_max = 0;
};
bool gap_summary(const double *gap, std::int64_t n, GapSummary &out);
// A fit's distinct gaps (by their bits) and every step's entry among them, built once per fit
// where the gaps repeat (integer positions mostly do), so that each E-step forms the decay
// factors and the matrix once per distinct gap (prepare) rather than once per move, and keeps 4
// bytes a step (the slot) instead of 16 (the factors). The slot of a series' first step is 0
// and not read.
struct GapTable {
    std::vector<double> gap;         // the distinct gaps, in the order they first occur
    std::vector<std::uint32_t> slot; // per step of the fit, the members one after another
    std::vector<double> room;        // per distinct gap its entry (GapSlots) under the rates prepared
    double *rec = nullptr;           // the entries, from the first 64-byte boundary in room
    double prepared[2] = {-1, -1};
    GapTable() = default;
    GapTable(GapTable &&) = default; // (rec stays in room's storage)
    GapTable &operator=(GapTable &&) = default;
    bool empty() const { return gap.empty(); }
    // The decay factors and matrices of every distinct gap under the rates a and b, as
    // decay_moves forms a move's (nothing to do when they are the rates last prepared).
    void prepare(double a, double b);
    // The slots of the member whose first step is step `first` of the fit.
    GapSlots at(std::int64_t first) const { return GapSlots{slot.data() + first, rec}; }
};
// The table of `members` series' gaps (gaps[i] the gap into each step of member i, steps[i] its
// steps; the first step's gap is not read), or false, with the table left empty, when they have
// more than `limit` distinct gaps (the E-step then forms every move's factors).
bool gap_table(const double *const *gaps, const std::int64_t *steps, std::size_t members, std::int64_t limit,
               GapTable &out);
// The most distinct gaps for which a fit of these members uses a table: at most a quarter of its
// moves (below that the table saves most of the decay factors' work), within 2^32 - 1 slots, and
// no more memory than the factors kept per move on `workers` threads (16 bytes a move of the
// longest members, one per thread) against the table's 4 bytes a step and 40 a distinct gap.
// 0: no table.
std::int64_t gap_table_limit(const std::int64_t *steps, std::size_t members, int workers);

// The safeguarded Newton step in the log-rates from the rates' sums (see quorvel_fit.h).
void rate_newton(const double *sums, double (&step)[2]);

struct MstepInfo {
    bool init_bound = false, sd_floor = false, collapsed = false;
};
// The M-step from statistics summed over the fit's series: closed forms for the chain and the
// signal; for a t null the best of the trial degrees of freedom, then the conditional
// maximisations of its centre, its lag-1 dependence, its scale and its degrees of freedom in
// turn (each step raises the expected complete log-likelihood, so that EM never goes down), and
// the next factor between the trials. With joint (accelerated EM), the trials' choice moves df
// and the scale together (model.cpp's null_step says how); plain EM's M-step is the default.
quorvel_params mstep(const quorvel_params &old, const double *stats, MstepInfo *info, bool joint = false);

// The documented deterministic start over all steps of the fit: the null and the sorted far
// values, found once for every candidate number of components, then the parameters for L (0:
// the no-signal model).
struct StartData {
    double null_mean = 0, null_sd = 1;
    bool estimated = false;
    std::vector<double> far;
};
// (its order statistics on `workers` threads: the same bits as on one)
StartData start_data(const double *z, std::int64_t n, bool empirical, int max_components, int workers = 1);
quorvel_params start(const StartData &d, int L);
quorvel_params start(const double *z, std::int64_t n, bool empirical, int L);
// The start of the split check: p with its component of the largest weight * sd^2 split in two
// of half its weight each, at mean -+ sd / 2 and sd sqrt(3) / 2, so that the pair keeps the
// component's mean and variance (the moment-matching split of Richardson & Green 1997, JRSS B
// 59: 731-792). Its other components follow in their order, the two halves at the split one's
// place.
quorvel_params split_start(const quorvel_params &p);
// The split check's budget of EM iterations, and the BIC margin it must beat the result by: 10,
// "very strong" evidence on Kass & Raftery's scale (1995, JASA 90: 773-795).
constexpr int kSplitIterations = 25;
constexpr double kSplitMargin = 10.0;

// Free parameters of the model with L components (0: no signal), and the fewest steps to fit L
// >= 1 alone.
int free_parameters(bool empirical, int L);
std::int64_t min_steps(bool empirical, int L);

bool params_finite(const quorvel_params &p);
unsigned param_notes(const quorvel_params &p);
// Whether the signal has a higher density than the null at the null's centre: the signal has
// taken the null's place (see QUORVEL_NOTE_SIGNAL_AT_CENTRE).
bool signal_at_centre(const quorvel_params &p);
// An estimated null that differs materially from N(0, 1) (see QUORVEL_NOTE_NULL_NOT_STANDARD).
bool null_not_standard(double mean, double sd, double df, double rho);

// --- the EM driver --------------------------------------------------------------------------
struct Candidate {
    quorvel_params params{};
    double loglik = 0, bic = 0;
    int iterations = 0;
    std::int64_t e_steps = 0; // of the whole fit, in the result; 0 in the other candidates
    bool converged = false;
    unsigned notes = 0;
    double no_signal_bic = 0;
    double null_check[4] = {0, 0, 0, 0};
    double null_check_bic = 0;
};
// The fit as the C ABI reports it.
quorvel_series_fit series_fit(const Candidate &c, std::int64_t steps);

// One fit's EM, candidate after candidate: the no-signal model, then every number of
// components asked for (one of them, or 1 .. 5 of automatic components), the lowest BIC of them
// the result (one whose signal took the null's centre does not compete); with one component asked
// for then the split check (see split_start); under the theoretical null then the checks
// of the null (the no-signal model and the result's number of components fitted with the
// empirical null). Each candidate runs plain EM or, with acceleration, cycles of squared
// extrapolation (see feed_accelerated in driver.cpp).
class Driver {
  public:
    // z: every step of the fit (they set the start only). Fails with QUORVEL_E_MODEL when the
    // data are too few for the requested components or have no spread.
    // what names the data in messages ("the series", "the study").
    // gap: with spacing by position, every step's distance from the step before in its series
    // (0 at each series' first step), for the rates' start and bounds.
    // workers: threads for the start's order statistics (the same start on any number).
    static int create(const double *z, std::int64_t n, const quorvel_options &opt, Driver *&out,
                      quorvel_error *err, const char *what = "the series", const double *gap = nullptr,
                      int workers = 1);
    bool done() const { return done_; }
    const quorvel_params &params() const { return cur_; }
    // 1 when done, 0 to go on, or an error code.
    int feed(const double *stats, quorvel_error *err);
    const Candidate &result() const { return result_; }
    // True when the parameters of the last E-step fed are those of the result.
    bool last_estep_is_result() const { return last_fed_ == best_; }
    // False when the next E-step cannot be the last one fed: a later candidate follows it (every
    // candidate has at least one E-step), so that its lfdr cannot be the result's.
    bool next_may_be_last() const { return cand_ + 1 >= slots_.size(); }
    std::int64_t steps() const { return n_; }
    int iterations_done() const { return done_ ? result_.iterations : iter_; }
    // Whether the E-step last fed was at an accepted point (always under plain EM): the points
    // whose log-likelihoods never decrease within a candidate.
    bool last_accepted() const { return !accelerate_ || accepted_; }

  private:
    // Competitors take part in the choice by BIC; the checks only inform the notes: the null's
    // (under the theoretical null) and the split (one more component than a fixed number).
    enum class Kind { Compete, NullCheck, Split };
    struct Slot {
        quorvel_params start;
        bool fixed; // nothing to estimate: done after its first E-step
        Kind kind;
        bool check() const { return kind != Kind::Compete; }
    };
    void begin_candidate();
    void add_checks();
    int feed_accelerated(const double *stats, bool finite, quorvel_error *err);
    void finish_candidate(double ll, bool converged, bool abandoned = false);
    bool cannot_win(double ll);
    void finish_fit();
    bool empirical_ = false;
    double tol_ = 1e-8;
    int max_iter_ = 500;
    std::int64_t n_ = 0;
    bool split_ = false; // one component asked for: the split check
    std::vector<Slot> slots_;
    StartData check_start_; // under the theoretical null: the empirical null's start
    std::vector<Candidate> cands_; // one per slot, in slot order
    std::vector<bool> dropped_;    // per candidate: its signal took the null's centre
    std::size_t cand_ = 0, best_ = 0, last_fed_ = 0;
    Candidate result_;
    quorvel_params cur_{};
    MstepInfo info_;
    int iter_ = 0;
    double prev_ = 0;
    bool done_ = false;
    std::int64_t e_steps_ = 0;
    // Acceleration: the phase of the cycle (0: cur_ is the accepted point theta0, 1: cur_ is
    // theta1 = F(theta0), 2: cur_ is the extrapolated point), whether the EM step that ended at
    // theta0 was within the tolerance, theta0 and theta2 = F(theta1) with the notes of the M-step
    // that made theta2, the log-likelihood at theta1, the step length of the extrapolation and
    // its bound. prev_ holds the log-likelihood at the start of the EM step that made cur_.
    bool accelerate_ = true, automatic_ = false;
    double acc_ll_ = 0, gains_[3] = {0, 0, 0}; // the last accepted point's log-likelihood, the last gains
    int phase_ = 0;
    bool small_ = false, pending_ = false, accepted_ = false, hit_max_ = false;
    int rejected_ = 0; // extrapolations rejected in a row, below the bound
    quorvel_params theta0_{}, theta2_{};
    MstepInfo info2_;
    double ll1_ = 0, step_ = 1, step_max_ = 1;
    // Spacing by position: the rates' start, bounds and reading gap from the gaps; the M-step
    // of the last accepted E-step before its rate step, that step's rates and log-rate step,
    // and how often a step that lowered the log-likelihood has been halved.
    bool spaced_ = false;
    GapSummary gaps_;
    quorvel_params base_{};
    double from_[2] = {0, 0}, rate_dir_[2] = {0, 0};
    int halvings_ = 0;
    void set_rates(quorvel_params &p, double a, double b) const;
    void spaced_start(quorvel_params &p);
    void rate_step(const double *st, quorvel_params &next);
    bool retreat(double ll);
    bool rates_on_bound(const quorvel_params &p) const;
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

} // namespace qfit

#endif
