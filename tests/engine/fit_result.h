// The engine tests' holder of one quorvel_fit result: its status, result and error, freed on the
// way out, with a series' fit and the lfdr at hand.
#ifndef QUORVEL_TESTS_ENGINE_FIT_RESULT_H
#define QUORVEL_TESTS_ENGINE_FIT_RESULT_H

#include "quorvel_fit.h"

#include <gtest/gtest.h>

#include <vector>

struct FitResult {
    int rc = -1;
    quorvel_result *r = nullptr;
    quorvel_error err{};
    FitResult() = default;
    FitResult(const FitResult &) = delete;
    FitResult &operator=(const FitResult &) = delete;
    ~FitResult() { quorvel_result_free(r); }
    quorvel_series_fit series(int s = 0) const {
        quorvel_series_fit f{};
        EXPECT_EQ(quorvel_result_series(r, s, &f), QUORVEL_OK);
        return f;
    }
    std::vector<double> lfdr() const {
        const double *p = quorvel_result_lfdr(r);
        return std::vector<double>(p, p + quorvel_result_steps(r));
    }
};

#endif
