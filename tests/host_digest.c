/* A host that loads the library by path (dlopen, or LoadLibrary on Windows), resolves the four
 * routines by name, checks a worked example and prints one digest of every output bit of full
 * passes over fixed series laced with special values. Builds that must agree print equal digests. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef void (*alpha_fn)(double *, double *, const double *, const double *, const double *, const int *);
typedef void (*beta_fn)(double *, const double *, const double *, const double *, const double *, const int *);
typedef void (*lfdr_fn)(const double *, const double *, double *, const int *);
typedef void (*gamma_fn)(const double *, const double *, const double *, const double *, const double *,
                         double *, double *, const int *);

#if defined(__x86_64__)
/* The floating-point control state of the calling thread: SSE (MXCSR) and x87 control word.
 * Loading, calling and unloading the library must leave both as they were. */
static unsigned fp_state(void) {
    unsigned mxcsr;
    unsigned short cw;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return (mxcsr & 0xffc0u) << 16 | cw; /* MXCSR less its sticky exception flags */
}
#else
static unsigned fp_state(void) { return 0; }
#endif

#if defined(_WIN32)
/* The control state a new thread starts with. A DLL's thread-attach entry runs in every new
 * thread first, so it shows there whether that entry touched the floating-point settings. */
static DWORD WINAPI record_fp_state(LPVOID out) {
    *(unsigned *)out = fp_state();
    return 0;
}
static unsigned new_thread_fp_state(void) {
    unsigned state = 0;
    HANDLE th = CreateThread(NULL, 0, record_fp_state, &state, 0, NULL);
    if (!th) {
        fprintf(stderr, "host_digest: CreateThread failed\n");
        exit(1);
    }
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    return state;
}
#endif

static alpha_fn cal_alpha;
static beta_fn cal_beta;
static lfdr_fn cal_lfdr;
static gamma_fn cal_gamma;

static void *resolve(void *lib, const char *name) {
#if defined(_WIN32)
    void *p = (void *)GetProcAddress((HMODULE)lib, name);
#else
    void *p = dlsym(lib, name);
#endif
    if (!p) {
        fprintf(stderr, "host_digest: the library exports no '%s'\n", name);
        exit(1);
    }
    return p;
}

/* splitmix64, and inputs made from its bits alone (no libm), so that every platform feeds the
 * library the very same doubles. */
static uint64_t rng_state;
static uint64_t next_u64(void) {
    uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
static double uniform(void) { return (double)(next_u64() >> 11) * (1.0 / 9007199254740992.0); }
static double from_bits(uint64_t u) {
    double x;
    memcpy(&x, &u, sizeof x);
    return x;
}
static double special(void) {
    static const uint64_t s[] = {
        0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0x7ff0000000000000ULL, 0xfff0000000000000ULL,
        0x0000000000000000ULL, 0x8000000000000000ULL, 0x0000000000000001ULL, 0x8000000000000001ULL,
        0x0010000000000000ULL, 0x000fffffffffffffULL, 0x7fefffffffffffffULL, 0xbff0000000000000ULL,
        0x3ff0000000000000ULL, 0x3e70000000000000ULL, 0x0170000000000000ULL, 0x7e30000000000000ULL};
    return from_bits(s[next_u64() % (sizeof s / sizeof s[0])]);
}
/* A probability-like value, or one time in `rare` a special value. */
static double value(unsigned rare) { return rare && next_u64() % rare == 0 ? special() : uniform(); }

/* FNV-1a over the bits; every NaN counts as one pattern (IEEE 754 leaves sign and payload open). */
static uint64_t digest = 0xcbf29ce484222325ULL;
static void absorb(const double *x, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        uint64_t u;
        memcpy(&u, &x[i], sizeof u);
        if ((u & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (u & 0x000fffffffffffffULL))
            u = 0x7ff8000000000000ULL;
        for (int b = 0; b < 8; ++b) {
            digest ^= (u >> (8 * b)) & 0xff;
            digest *= 0x100000001b3ULL;
        }
    }
}

/* One pass over n steps. With consistent = 1 the host inputs are made as a host makes them
 * (normalised transitions, first row from initial probabilities); otherwise every array is
 * raw values, to drive each routine through its special cases. */
static void run_pass(int n, unsigned rare, int consistent) {
    const int64_t N = n, M = n > 1 ? 4 * (N - 1) : 0;
    double *f0 = malloc(sizeof(double) * N), *f1 = malloc(sizeof(double) * N);
    double *trans = malloc(sizeof(double) * (M ? M : 1)), *xi = malloc(sizeof(double) * (M ? M : 1));
    double *alpha = malloc(sizeof(double) * 2 * N), *beta = malloc(sizeof(double) * 2 * N);
    double *gamma = malloc(sizeof(double) * 2 * N), *scale = malloc(sizeof(double) * N);
    double *lfdr = malloc(sizeof(double) * N);
    if (!f0 || !f1 || !trans || !xi || !alpha || !beta || !gamma || !scale || !lfdr) {
        fprintf(stderr, "host_digest: out of memory\n");
        exit(1);
    }
    for (int64_t t = 0; t < N; ++t) {
        f0[t] = value(rare);
        f1[t] = value(rare);
        alpha[t] = alpha[N + t] = beta[t] = beta[N + t] = gamma[t] = gamma[N + t] = 0.0;
    }
    for (int64_t t = 0; t + 1 < N; ++t) {
        if (consistent) {
            const double u = value(rare), v = value(rare);
            trans[4 * t] = 1.0 - u;
            trans[4 * t + 1] = v;
            trans[4 * t + 2] = u;
            trans[4 * t + 3] = 1.0 - v;
        } else {
            for (int k = 0; k < 4; ++k)
                trans[4 * t + k] = value(rare);
        }
    }
    if (consistent) {
        const double u0 = 0.7 * f0[0], u1 = 0.3 * f1[0];
        scale[0] = 1.0 / (u0 + u1);
        alpha[0] = u0 * scale[0];
        alpha[N] = u1 * scale[0];
        beta[N - 1] = beta[2 * N - 1] = 1.0;
    } else {
        scale[0] = value(rare);
        alpha[0] = value(rare);
        alpha[N] = value(rare);
        beta[N - 1] = value(rare);
        beta[2 * N - 1] = value(rare);
    }
    cal_alpha(alpha, scale, trans, f0, f1, &n);
    if (!consistent)
        for (int64_t t = 1; t < N; ++t) /* keep the backward pass away from the forward NaNs */
            scale[t] = value(rare);
    cal_beta(beta, scale, trans, f0, f1, &n);
    if (!consistent)
        for (int64_t t = 0; t < N; ++t) {
            alpha[t] = value(rare);
            alpha[N + t] = value(rare);
            beta[t] = value(rare);
            beta[N + t] = value(rare);
        }
    cal_lfdr(alpha, beta, lfdr, &n);
    cal_gamma(alpha, beta, trans, f0, f1, gamma, xi, &n);
    absorb(alpha, 2 * N);
    absorb(scale, N);
    absorb(beta, 2 * N);
    absorb(lfdr, N);
    absorb(gamma, 2 * N);
    absorb(xi, M);
    free(f0); free(f1); free(trans); free(xi); free(alpha); free(beta); free(gamma); free(scale); free(lfdr);
}

static int check_example(void) {
    /* lfdr of alpha = (1, 1, 1, 3), beta = (1, 2, 1, 2) in storage order is (0.5, 0.25). */
    const double alpha[] = {1, 1, 1, 3}, beta[] = {1, 2, 1, 2};
    double lfdr[2] = {-1, -1};
    const int n = 2;
    cal_lfdr(alpha, beta, lfdr, &n);
    if (lfdr[0] != 0.5 || lfdr[1] != 0.25) {
        fprintf(stderr, "host_digest: calLfdr gave (%.17g, %.17g), expected (0.5, 0.25)\n", lfdr[0], lfdr[1]);
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host_digest LIBRARY\n");
        return 2;
    }
    const unsigned fp_before = fp_state();
#if defined(_WIN32)
    const unsigned thread_fp_before = new_thread_fp_state();
    void *lib = (void *)LoadLibraryA(argv[1]);
    if (!lib) {
        fprintf(stderr, "host_digest: cannot load '%s' (error %lu)\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
#else
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "host_digest: cannot load '%s': %s\n", argv[1], dlerror());
        return 1;
    }
#endif
    cal_alpha = (alpha_fn)resolve(lib, "calAlpha");
    cal_beta = (beta_fn)resolve(lib, "calBeta");
    cal_lfdr = (lfdr_fn)resolve(lib, "calLfdr");
    cal_gamma = (gamma_fn)resolve(lib, "calGamma");
    if (!check_example())
        return 1;

    rng_state = 20261222;
    /* every tail length of the vector kernels, both sides of their length thresholds */
    for (int n = 1; n <= 40; ++n) {
        run_pass(n, 0, 1);
        run_pass(n, 5, 0);
    }
    /* 16384 and above: where builds that ask CPUID (Windows) switch to AVX2 too */
    const int lengths[] = {63, 64, 65, 127, 128, 129, 1000, 4099, 16383, 16384, 20011};
    for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
        run_pass(lengths[i], 0, 1);
        run_pass(lengths[i], 997, 1);
        run_pass(lengths[i], 7, 0);
    }
#if defined(_WIN32)
    if (new_thread_fp_state() != thread_fp_before) {
        fprintf(stderr, "host_digest: a new thread starts with other floating-point settings once the library is loaded (%08x -> %08x)\n",
                thread_fp_before, new_thread_fp_state());
        return 1;
    }
    FreeLibrary((HMODULE)lib);
#else
    dlclose(lib);
#endif
    if (fp_state() != fp_before) {
        fprintf(stderr, "host_digest: the library changed the floating-point control state (%08x -> %08x)\n",
                fp_before, fp_state());
        return 1;
    }
    printf("%016llx\n", (unsigned long long)digest);
    return 0;
}
