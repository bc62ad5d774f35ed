// z-values from summary statistics: the refusals (each with its element, nothing written), the
// quantile at fixed points against 300-bit references, the signs and zeros, and the same bits
// in place, on any number of threads and for mirrored signs. The accuracy over the whole range of
// p against high-precision arithmetic is python/tests/test_zvalues.py's.
#include "quorvel_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kSentinel = -12345.0;

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Units in the last place between got and want.
double ulps(double got, double want) { return std::fabs(got - want) / (std::nextafter(std::fabs(want), kInf) - std::fabs(want)); }

enum Call { kEffect, kP };

int convert(Call call, const std::vector<double> &a, const std::vector<double> &b, int scale, int threads,
            std::vector<double> &z, quorvel_error *err) {
    z.assign(a.size(), kSentinel);
    const int64_t n = int64_t(a.size());
    return call == kEffect ? quorvel_z_from_effect(a.data(), b.data(), n, scale, threads, z.data(), err)
                           : quorvel_z_from_p(a.data(), b.data(), n, scale, threads, z.data(), err);
}

// Every refusal names the first bad element, in index order, and writes nothing.
TEST(EngineConvert, RefusesWithTheElement) {
    const int B = QUORVEL_EFFECT_BETA, R = QUORVEL_EFFECT_RATIO;
    struct Case {
        Call call;
        int scale;
        std::vector<double> a, b;
        int64_t index;
        const char *message;
    } cases[] = {
        {kEffect, B, {1, kNaN}, {1, 1}, 1, "beta 1 is NaN: an effect must be a finite number"},
        {kEffect, B, {1, -kInf}, {1, 1}, 1, "beta 1 is -inf: an effect must be a finite number"},
        {kEffect, B, {1, 2}, {0.5, 0}, 1, "se 1 is 0: a standard error must be positive and finite"},
        {kEffect, B, {1, 2}, {-0.0, 1}, 0, "se 0 is -0: a standard error must be positive and finite"},
        {kEffect, B, {1, 2}, {1, -1}, 1, "se 1 is -1: a standard error"},
        {kEffect, B, {1, 2}, {kInf, 1}, 0, "se 0 is inf: a standard error"},
        {kEffect, B, {1, 2}, {1, kNaN}, 1, "se 1 is NaN: a standard error"},
        {kEffect, B, {1, 1e300}, {1, 1e-300}, 1, "z-value 1 = beta / se is inf, beyond the bound 1e100 on |z|"},
        {kEffect, B, {1, -2e100}, {1, 1}, 1, "z-value 1 = beta / se is -2e+100, beyond the bound 1e100 on |z|"},
        {kEffect, R, {2, 0}, {1, 1}, 1, "odds ratio 1 is 0: a ratio must be positive (its log is the effect)"},
        {kEffect, R, {-3, 2}, {1, 1}, 0, "odds ratio 0 is -3: a ratio must be positive"},
        {kEffect, R, {2, kInf}, {1, 1}, 1, "odds ratio 1 is inf: an effect must be a finite number"},
        {kEffect, R, {2, 5e-324}, {1, 1e-98}, 1, "z-value 1 = log(odds ratio) / se is -7.444400719213812e+100, beyond"},
        {kP, B, {0.5, kNaN}, {1, 1}, 1, "p-value 1 is NaN"},
        {kP, B, {0.5, 0}, {1, 1}, 1, "p-value 1 is 0: p-values lie in (0, 1], and one that underflowed to 0"},
        {kP, B, {-0.0}, {1}, 0, "p-value 0 is 0: "},
        {kP, B, {0.5, 1.0000000000000002}, {1, 1}, 1, "p-value 1 is 1.0000000000000002: p-values lie in (0, 1]"},
        {kP, B, {0.5, -0.25}, {1, 1}, 1, "p-value 1 is -0.25: p-values lie in (0, 1]"},
        {kP, B, {kInf}, {1}, 0, "p-value 0 is inf: p-values lie in (0, 1]"},
        {kP, B, {0.5, 0.5}, {1, kNaN}, 1, "sign 1 is NaN: an effect must be a finite number"},
        {kP, B, {0.5, 0.5}, {kInf, 1}, 0, "sign 0 is inf: an effect must be a finite number"},
        {kP, B, {0.5, 0.03}, {1, 0}, 1, "sign 1 is 0 while the p-value is 0.03 < 1: the sign of the z-value is unknown"},
        {kP, B, {0.5, 0.03}, {1, -0.0}, 1, "sign 1 is -0 while the p-value is 0.03 < 1"},
        {kP, R, {0.5, 0.03}, {2, 1}, 1, "odds ratio 1 is 1 while the p-value is 0.03 < 1"},
        {kP, R, {0.5, 0.03}, {2, 0}, 1, "odds ratio 1 is 0: a ratio must be positive"},
        {kP, R, {1.0, 0.03}, {kNaN, 2}, 0, "odds ratio 0 is NaN: an effect must be a finite number"},
        // The first fault in index order, whichever array holds it.
        {kP, B, {0.5, 2, 0.5}, {1, 1, kNaN}, 1, "p-value 1 is 2"},
        {kEffect, B, {1, kNaN, 1}, {1, 1, 0}, 1, "beta 1 is NaN"},
    };
    for (const Case &c : cases) {
        quorvel_error err;
        std::vector<double> z;
        EXPECT_EQ(convert(c.call, c.a, c.b, c.scale, 1, z, &err), QUORVEL_E_INPUT) << c.message;
        EXPECT_EQ(err.code, QUORVEL_E_INPUT);
        EXPECT_EQ(err.index, c.index) << c.message;
        EXPECT_EQ(err.series, -1);
        EXPECT_EQ(std::string(err.message).rfind(c.message, 0), 0u) << "got: " << err.message;
        for (double v : z)
            EXPECT_EQ(v, kSentinel) << "a refused call wrote z: " << c.message;
    }
}

// Faults of the call itself, with no element to name.
TEST(EngineConvert, RefusesTheCall) {
    const double one = 1;
    double z = kSentinel;
    struct Case {
        Call call;
        const double *a, *b;
        int64_t n;
        int scale, threads;
        double *out;
        const char *message;
    } cases[] = {
        {kEffect, &one, &one, -1, QUORVEL_EFFECT_BETA, 1, &z, "n must be >= 0, got -1"},
        {kP, &one, &one, 1, 2, 1, &z, "scale must be QUORVEL_EFFECT_BETA or QUORVEL_EFFECT_RATIO, got 2"},
        {kP, &one, &one, 1, QUORVEL_EFFECT_BETA, -1, &z, "threads must be 1 .. 1024 or 0 (all cores), got -1"},
        {kEffect, &one, &one, 1, QUORVEL_EFFECT_BETA, 1025, &z, "threads must be 1 .. 1024 or 0 (all cores), got 1025"},
        {kP, nullptr, &one, 1, QUORVEL_EFFECT_BETA, 1, &z, "the input and output arrays must be given"},
        {kEffect, &one, &one, 1, QUORVEL_EFFECT_BETA, 1, nullptr, "the input and output arrays must be given"},
    };
    for (const Case &c : cases) {
        quorvel_error err;
        const int rc = c.call == kEffect ? quorvel_z_from_effect(c.a, c.b, c.n, c.scale, c.threads, c.out, &err)
                                         : quorvel_z_from_p(c.a, c.b, c.n, c.scale, c.threads, c.out, &err);
        EXPECT_EQ(rc, QUORVEL_E_INPUT) << c.message;
        EXPECT_EQ(err.index, -1);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_EQ(z, kSentinel);
    }
    // No elements: nothing to check or write, and no arrays needed.
    EXPECT_EQ(quorvel_z_from_p(nullptr, nullptr, 0, QUORVEL_EFFECT_BETA, 0, nullptr, nullptr), QUORVEL_OK);
    EXPECT_EQ(quorvel_z_from_effect(nullptr, nullptr, 0, QUORVEL_EFFECT_RATIO, 0, nullptr, nullptr), QUORVEL_OK);
}

// The quantile at fixed points, against the exact value rounded to double (mpmath, 300 bits):
// each region of the algorithm, its boundaries, and the far tail to the smallest subnormal.
TEST(EngineConvert, QuantileAgainstReferences) {
    struct Case {
        double p, z;
    } cases[] = {
        {0.05, 0x1.f5c0331eeff85p+0},                     // 1.959963984540054
        {0.5, 0x1.5956b87528a49p-1},                      // the middle region
        {0.9, 0x1.015abc78e92d0p-3},
        {0.15, 0x1.7085226d3e524p+0},                     // at its edge
        {0x1.fffffffffffffp-1, 0x1.40d931ff62706p-53},    // the p just below 1
        {5e-8, 0x1.5ce2452cb8f20p+2},                     // the tail, r below 5
        {1e-8, 0x1.6ec44303d4597p+2},                     // r above 5
        {1e-100, 0x1.54e5216a0669ap+4},
        {1e-300, 0x1.2886bbcbe31d9p+5},
        {0x1p-1022, 0x1.2c4d7d02c8dc2p+5},                // the smallest normal
        {0x1p-1074, 0x1.33e21dc3f3bd8p+5},                // the smallest subnormal, 5e-324
    };
    for (const Case &c : cases) {
        const std::vector<double> p{c.p, c.p}, sign{1.0, -2.5};
        std::vector<double> z;
        quorvel_error err;
        ASSERT_EQ(convert(kP, p, sign, QUORVEL_EFFECT_BETA, 1, z, &err), QUORVEL_OK) << err.message;
        EXPECT_LE(ulps(z[0], c.z), 8.0) << "p = " << c.p << ": z = " << z[0] << ", exactly " << c.z;
        EXPECT_EQ(bits(z[1]), bits(-z[0])) << "p = " << c.p << ": the sign does not mirror z";
    }
}

// p = 1 is z = +0 whatever the sign, an effect of 0 included; a zero quotient is +0 too.
TEST(EngineConvert, ZerosArePositive) {
    std::vector<double> z;
    quorvel_error err;
    ASSERT_EQ(convert(kP, {1, 1, 1, 1}, {-3, 0, -0.0, 2}, QUORVEL_EFFECT_BETA, 1, z, &err), QUORVEL_OK);
    for (double v : z)
        EXPECT_EQ(bits(v), bits(0.0));
    ASSERT_EQ(convert(kP, {1, 1}, {0.5, 1}, QUORVEL_EFFECT_RATIO, 1, z, &err), QUORVEL_OK);
    for (double v : z)
        EXPECT_EQ(bits(v), bits(0.0));
    ASSERT_EQ(convert(kEffect, {-0.0, 0.0}, {2, 3}, QUORVEL_EFFECT_BETA, 1, z, &err), QUORVEL_OK);
    for (double v : z)
        EXPECT_EQ(bits(v), bits(0.0));
    ASSERT_EQ(convert(kEffect, {1.0}, {0.1}, QUORVEL_EFFECT_RATIO, 1, z, &err), QUORVEL_OK);
    EXPECT_EQ(bits(z[0]), bits(0.0));
}

// Signs: beta, a +/-1 column and z itself by their sign; a ratio by its side of 1.
TEST(EngineConvert, Signs) {
    std::vector<double> z;
    quorvel_error err;
    const std::vector<double> p(6, 0.01);
    ASSERT_EQ(convert(kP, p, {0.3, -0.3, 1, -1, 1e-300, -5e-324}, QUORVEL_EFFECT_BETA, 1, z, &err), QUORVEL_OK);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bits(z[std::size_t(i)]), bits(i % 2 ? -z[0] : z[0])) << i;
    ASSERT_EQ(convert(kP, p, {1.5, 0.5, 1.0000000000000002, 0.9999999999999999, 1e300, 5e-324}, QUORVEL_EFFECT_RATIO,
                      1, z, &err),
              QUORVEL_OK);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(bits(z[std::size_t(i)]), bits(i % 2 ? -z[0] : z[0])) << i;
    EXPECT_GT(z[0], 2.5);
}

// beta / se is one IEEE division; log(OR) / se the engine's log, within 1 ulp of the exact log.
TEST(EngineConvert, EffectOverSe) {
    const std::vector<double> beta{0.1, -0.37, 3e-5, 123.0}, se{0.3, 0.07, 1e-6, 7.0};
    std::vector<double> z;
    quorvel_error err;
    ASSERT_EQ(convert(kEffect, beta, se, QUORVEL_EFFECT_BETA, 1, z, &err), QUORVEL_OK);
    for (std::size_t i = 0; i < beta.size(); ++i) {
        const volatile double q = beta[i] / se[i];
        EXPECT_EQ(bits(z[i]), bits(q)) << i;
    }
    struct Log {
        double x, log; // the exact log rounded to double (mpmath)
    } logs[] = {{2.0, 0.6931471805599453}, {10.0, 2.302585092994046}, {0.5, -0.6931471805599453},
                {1.5, 0.4054651081081644}, {1e-300, -690.7755278982137}, {5e-324, -744.4400719213812}};
    for (const Log &l : logs) {
        ASSERT_EQ(convert(kEffect, {l.x}, {1.0}, QUORVEL_EFFECT_RATIO, 1, z, &err), QUORVEL_OK);
        EXPECT_LE(ulps(z[0], l.log), 1.0) << "log(" << l.x << ") = " << z[0];
    }
}

// The same bits in place (z over an input) and on any number of threads, over enough elements to
// be split; and a p-value column that ends in a fault is refused on every thread count.
TEST(EngineConvert, SameBitsInPlaceAndOnThreads) {
    const std::size_t n = 200003;
    std::vector<double> p(n), sign(n), se(n);
    std::uint64_t s = 88172645463325252ull;
    for (std::size_t i = 0; i < n; ++i) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        const double u = double(s >> 11) * 0x1p-53;
        p[i] = i % 3 == 0 ? std::ldexp(1.0 - 0.5 * u, -int(s % 1074)) : 1.0 - u; // log-spread, and uniform
        sign[i] = (s >> 7) % 2 ? 1.0 - u : -u - 1e-3;
        se[i] = 0.01 + u;
    }
    for (Call call : {kP, kEffect}) {
        const std::vector<double> &b = call == kP ? sign : se;
        std::vector<double> z1, zt, in_place;
        quorvel_error err;
        ASSERT_EQ(convert(call, call == kP ? p : sign, b, QUORVEL_EFFECT_BETA, 1, z1, &err), QUORVEL_OK) << err.message;
        for (int threads : {0, 3, 16}) {
            ASSERT_EQ(convert(call, call == kP ? p : sign, b, QUORVEL_EFFECT_BETA, threads, zt, &err), QUORVEL_OK);
            EXPECT_EQ(std::memcmp(z1.data(), zt.data(), n * sizeof(double)), 0) << threads << " threads";
        }
        in_place = call == kP ? p : sign;
        const int rc = call == kP ? quorvel_z_from_p(in_place.data(), b.data(), int64_t(n), QUORVEL_EFFECT_BETA, 4,
                                                     in_place.data(), &err)
                                  : quorvel_z_from_effect(in_place.data(), b.data(), int64_t(n), QUORVEL_EFFECT_BETA, 4,
                                                          in_place.data(), &err);
        ASSERT_EQ(rc, QUORVEL_OK);
        EXPECT_EQ(std::memcmp(z1.data(), in_place.data(), n * sizeof(double)), 0);
    }
    // A fault in the last element: nothing written, in place or not, on several threads.
    std::vector<double> bad = p;
    bad[n - 1] = 1.5;
    quorvel_error err;
    const std::vector<double> copy = bad;
    EXPECT_EQ(quorvel_z_from_p(bad.data(), sign.data(), int64_t(n), QUORVEL_EFFECT_BETA, 8, bad.data(), &err),
              QUORVEL_E_INPUT);
    EXPECT_EQ(err.index, int64_t(n - 1));
    EXPECT_EQ(std::memcmp(copy.data(), bad.data(), n * sizeof(double)), 0);
}

// The test front ends warn with: every z-value in [0, 1].
TEST(EngineConvert, LookLikeP) {
    struct Case {
        std::vector<double> z;
        int like;
    } cases[] = {
        {{0.2, 1.0, 0.0, 0.73}, 1},
        {{1e-300, 5e-324}, 1},
        {{0.2, 1.0000000000000002}, 0},
        {{0.2, -0.0}, 1},
        {{0.2, -1e-300}, 0},
        {{0.2, kNaN}, 0},
        {{0.5, 2.7, 0.1}, 0},
        {{}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quorvel_z_look_like_p(c.z.data(), int64_t(c.z.size())), c.like) << c.z.size();
    EXPECT_EQ(quorvel_z_look_like_p(nullptr, 3), 0);
}

} // namespace
