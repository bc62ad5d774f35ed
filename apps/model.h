// The two-state model of quorvel-lfdr: a homogeneous chain over null (0) and signal (1) steps,
// a normal null and a normal-mixture signal, fitted by EM around the library's four routines.
#ifndef QUORVEL_APPS_MODEL_H
#define QUORVEL_APPS_MODEL_H

#include <cstdint>
#include <functional>
#include <vector>

namespace qapp {

struct Normal {
    double mean, sd;
};

struct Params {
    double init[2];         // initial state probabilities
    double trans[2][2];     // trans[j][k]: from state j to state k
    Normal null;            // N(0, 1) unless the null is estimated
    std::vector<double> weight; // signal mixture weights, summing to 1
    std::vector<Normal> comp;   // signal mixture components
};

struct Options {
    bool empirical_null = false;
    int components = 2;
    double tol = 1e-8;     // stop when |change of log-likelihood| <= tol * |log-likelihood|
    int max_iter = 500;
    // Variances below this floor (in squared z units) are raised to it: a component that
    // shrinks onto a single value would otherwise make the likelihood unbounded.
    double var_floor = 0.01;
};

struct Fit {
    Params params;
    int iterations = 0;
    bool converged = false;
    double loglik = 0;
    std::vector<double> loglik_trace; // after each E-step, the first one for the start
    std::vector<double> lfdr;         // of every step, under the final parameters
};

// The documented deterministic start: see model.cpp.
Params start(const std::vector<double> &z, const Options &opt);

// One E-step under p: the library's pass over the series. Fills lfdr (n), gamma (2n, state
// columns), xi (4(n-1), transition layout) and returns the log-likelihood.
struct Estep {
    std::vector<double> f0, f1, shift; // per-step densities, scaled by exp(-shift[t])
    std::vector<double> alpha, beta, scale, lfdr, gamma, xi, trans;
    std::vector<std::vector<double>> comp_terms; // each signal component's share of f1
    std::vector<double> work; // per-block scratch for the log densities
    double loglik = 0;
};
void e_step(const std::vector<double> &z, const Params &p, Estep &e);

// The closed-form M-step (with the variance floor and the collapse guard).
Params m_step(const std::vector<double> &z, const Params &old, const Estep &e, const Options &opt);

// EM from the start until the relative change of the log-likelihood is <= tol, or max_iter.
// progress(iteration, loglik) is called after every iteration if given.
Fit fit(const std::vector<double> &z, const Options &opt,
        const std::function<void(int, double)> &progress = nullptr);

// Discoveries of the LIS procedure at level q (sort ascending, reject the k smallest with
// k the largest index whose running mean is <= q). Returns 0/1 per step.
std::vector<int> lis(const std::vector<double> &lfdr, double q);

// Benjamini-Hochberg at level q on two-sided p-values of N(0,1) z-values (for comparisons).
std::vector<int> benjamini_hochberg(const std::vector<double> &z, double q);

// exp(x) for x <= 0, in a branch-free form that compilers vectorise; 0 below -745.2.
// Within 3 ulp of the correctly rounded value, and the same bits on every CPU. x and out must
// not overlap.
void exp_nonpositive(const double *__restrict x, double *__restrict out, std::int64_t n);

} // namespace qapp

#endif
