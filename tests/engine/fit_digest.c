/* A host that loads the fit engine by path (dlopen, or LoadLibrary on Windows), runs fixed fits
 * of a multi-series study (per-series with pooled short series, shared, automatic components,
 * the empirical null, positions) and fixed conversions of summary statistics to z-values, and
 * prints one digest of every bit of their results. Builds that must agree print equal digests. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "quorvel_fit.h"

typedef void (*init_fn)(quorvel_options *);
typedef int (*fit_fn)(const double *, int64_t, const int32_t *, const double *, const quorvel_options *,
                      quorvel_result **, quorvel_error *);
typedef const double *(*darr_fn)(const quorvel_result *);
typedef const uint8_t *(*barr_fn)(const quorvel_result *);
typedef int32_t (*count_fn)(const quorvel_result *);
typedef int (*series_fn)(const quorvel_result *, int32_t, quorvel_series_fit *);
typedef double (*ll_fn)(const quorvel_result *);
typedef void (*free_fn)(quorvel_result *);

static uint64_t digest = 1469598103934665603ull; /* FNV-1a over bytes */
static void mix(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i) {
        digest ^= b[i];
        digest *= 1099511628211ull;
    }
}

static uint64_t rng = 88172645463325252ull;
static double uniform(void) { /* xorshift64*, 53 bits */
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return (double)((rng * 2685821657736338717ull) >> 11) * 0x1p-53;
}
/* A normal deviate from the sum of twelve uniforms: no libm call, so every host build makes
 * the same study. */
static double normal(void) {
    double s = 0;
    for (int i = 0; i < 12; ++i)
        s += uniform();
    return s - 6.0;
}

static void *sym(void *lib, const char *name) {
#if defined(_WIN32)
    void *f = (void *)GetProcAddress((HMODULE)lib, name);
#else
    void *f = dlsym(lib, name);
#endif
    if (!f) {
        fprintf(stderr, "fit_digest: %s not exported\n", name);
        exit(1);
    }
    return f;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fit_digest PATH-TO-LIBQUORVEL_FIT\n");
        return 2;
    }
#if defined(_WIN32)
    void *lib = (void *)LoadLibraryA(argv[1]);
#else
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
    if (!lib) {
        fprintf(stderr, "fit_digest: cannot load %s\n", argv[1]);
        return 1;
    }
    init_fn options_init = (init_fn)sym(lib, "quorvel_options_init");
    fit_fn fit = (fit_fn)sym(lib, "quorvel_fit");
    darr_fn lfdr = (darr_fn)sym(lib, "quorvel_result_lfdr"), qvalue = (darr_fn)sym(lib, "quorvel_result_qvalue");
    barr_fn reject = (barr_fn)sym(lib, "quorvel_result_reject");
    count_fn count = (count_fn)sym(lib, "quorvel_result_series_count");
    series_fn series_fit = (series_fn)sym(lib, "quorvel_result_series");
    ll_fn loglik = (ll_fn)sym(lib, "quorvel_result_loglik");
    free_fn result_free = (free_fn)sym(lib, "quorvel_result_free");

    /* Six series, two of them short (pooled), interleaved; positions run backwards in series 2. */
    enum { S = 6 };
    const int len[S] = {5000, 60, 3000, 45, 7000, 2500};
    int64_t n = 0;
    for (int s = 0; s < S; ++s)
        n += len[s];
    double *z = malloc(sizeof(double) * (size_t)n), *pos = malloc(sizeof(double) * (size_t)n);
    double *uneven = malloc(sizeof(double) * (size_t)n), at[S] = {0};
    int32_t *code = malloc(sizeof(int32_t) * (size_t)n);
    int taken[S] = {0}, state[S] = {0};
    if (!z || !pos || !uneven || !code)
        return 1;
    for (int64_t i = 0; i < n; ++i) {
        int s;
        do
            s = (int)(uniform() * S);
        while (taken[s] == len[s]);
        const double u = uniform();
        state[s] = state[s] == 0 ? u < 0.03 : !(u < 0.15);
        double v = state[s] ? (uniform() < 0.6 ? 2.5 + normal() : -2.0 + 0.8 * normal()) : normal();
        if (i == 777)
            v = 1e100; /* extremes the checks allow */
        if (i == 778)
            v = -1e100;
        z[i] = v;
        code[i] = s;
        pos[i] = s == 2 ? -(double)taken[s] : (double)taken[s];
        /* uneven gaps for the chain along the positions: 0 (ties) to about 10^4, some long */
        const double w = uniform();
        at[s] += w < 0.05 ? 0.0 : w > 0.99 ? 1e6 : (double)(int)(1e4 * w * uniform());
        uneven[i] = at[s];
        ++taken[s];
    }
    struct {
        int model, components, null_model, with_position, accelerate; /* 2: uneven, spacing by position */
    } runs[] = {
        {QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, 0, 1},
        {QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_THEORETICAL, 1, 1},
        {QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_EMPIRICAL, 1, 1},
        {QUORVEL_MODEL_SHARED, 3, QUORVEL_NULL_EMPIRICAL, 0, 1},
        {QUORVEL_MODEL_PER_SERIES, QUORVEL_AUTO_COMPONENTS, QUORVEL_NULL_EMPIRICAL, 1, 0},
        {QUORVEL_MODEL_SHARED, 3, QUORVEL_NULL_EMPIRICAL, 0, 0},
        {QUORVEL_MODEL_PER_SERIES, 2, QUORVEL_NULL_THEORETICAL, 2, 0},
        {QUORVEL_MODEL_SHARED, 2, QUORVEL_NULL_EMPIRICAL, 2, 0},
    };
    for (size_t k = 0; k < sizeof runs / sizeof runs[0]; ++k) {
        quorvel_options o;
        options_init(&o);
        o.model = runs[k].model;
        o.components = runs[k].components;
        o.null_model = runs[k].null_model;
        o.accelerate = runs[k].accelerate;
        o.threads = 3;
        if (runs[k].with_position == 2)
            o.spacing = QUORVEL_SPACING_POSITION;
        quorvel_result *r = NULL;
        quorvel_error err;
        const double *where = runs[k].with_position == 2 ? uneven : runs[k].with_position ? pos : NULL;
        if (fit(z, n, code, where, &o, &r, &err) != QUORVEL_OK) {
            fprintf(stderr, "fit_digest: fit %u failed: %s\n", (unsigned)k, err.message);
            return 1;
        }
        mix(lfdr(r), sizeof(double) * (size_t)n);
        mix(qvalue(r), sizeof(double) * (size_t)n);
        mix(reject(r), (size_t)n);
        const double ll = loglik(r);
        mix(&ll, sizeof ll);
        for (int32_t s = 0; s < count(r); ++s) {
            quorvel_series_fit f;
            memset(&f, 0, sizeof f);
            series_fit(r, s, &f);
            mix(&f.steps, sizeof f.steps);
            mix(&f.params, sizeof f.params);
            mix(&f.loglik, sizeof f.loglik);
            mix(&f.bic, sizeof f.bic);
            mix(&f.iterations, sizeof f.iterations);
            mix(&f.e_steps, sizeof f.e_steps);
            mix(&f.notes, sizeof f.notes);
        }
        result_free(r);
    }
    /* z-values from summary statistics (engine/convert.cpp): p-values in every binade down to
     * 5e-324 and uniform on (0, 1], with signed effects and with ratios on either side of 1;
     * effects and log ratios over standard errors. */
    typedef int (*convert_fn)(const double *, const double *, int64_t, int, int, double *, quorvel_error *);
    convert_fn from_p = (convert_fn)sym(lib, "quorvel_z_from_p");
    convert_fn from_effect = (convert_fn)sym(lib, "quorvel_z_from_effect");
    enum { M = 60000 };
    double *p = malloc(sizeof(double) * M), *effect = malloc(sizeof(double) * M);
    double *ratio = malloc(sizeof(double) * M), *se = malloc(sizeof(double) * M), *zc = malloc(sizeof(double) * M);
    if (!p || !effect || !ratio || !se || !zc)
        return 1;
    for (int i = 0; i < M; ++i) {
        const double u = uniform();
        /* 1 - u is in (0, 1]; scaled by 2^-k (exact, to the subnormals) for the tail */
        p[i] = i % 2 ? ldexp(1.0 - 0.5 * u, -(int)(uniform() * 1074.0)) : 1.0 - u;
        effect[i] = (uniform() < 0.5 ? -1.0 : 1.0) * (0x1p-40 + uniform());
        ratio[i] = (i % 3 ? 1.0 : 0.5) * (1.0 + 0x1p-50 + 0.5 * uniform());
        se[i] = 0.001 + uniform();
    }
    for (int k = 0; k < 4; ++k) {
        const int scale = k % 2; /* QUORVEL_EFFECT_BETA, QUORVEL_EFFECT_RATIO */
        const double *e = scale ? ratio : effect;
        quorvel_error err;
        const int rc = k < 2 ? from_p(p, e, M, scale, 3, zc, &err) : from_effect(e, se, M, scale, 3, zc, &err);
        if (rc != QUORVEL_OK) {
            fprintf(stderr, "fit_digest: conversion %d failed: %s\n", k, err.message);
            return 1;
        }
        mix(zc, sizeof(double) * M);
    }
    free(p);
    free(effect);
    free(ratio);
    free(se);
    free(zc);

    printf("%016llx\n", (unsigned long long)digest);
    free(z);
    free(pos);
    free(uneven);
    free(code);
    return 0;
}
