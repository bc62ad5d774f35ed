// The engine's checks as front ends call them: every option's range as the bounds query states
// it agrees with the checks just inside and just outside each end; the inputs of a pass; the
// diagnosis of a pass that went non-finite; the note bits and the notes that warrant a warning.
#include "quorvel_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The ranges front ends state and enforce.
TEST(EngineOptionBounds, StateTheRanges) {
    // min_open and max_open are 1 where the end itself is refused. The tol row reads 0, 0.01, 1,
    // 0: 0 is out, 0.01 is in. whole is 1 for the options held in int fields.
    struct Want {
        int option;
        const char *name;
        int whole;
        double min, max;
        int min_open, max_open;
        double default_value;
        const char *range;
    } table[] = {
        {QUORVEL_OPTION_NULL_MODEL, "null_model", 1, 0, 1, 0, 0, 1, "QUORVEL_NULL_THEORETICAL or QUORVEL_NULL_EMPIRICAL"},
        {QUORVEL_OPTION_COMPONENTS, "components", 1, 0, 10, 0, 0, 2, "1 .. 10 or 0 (automatic)"},
        {QUORVEL_OPTION_MODEL, "model", 1, 0, 1, 0, 0, 1, "QUORVEL_MODEL_PER_SERIES or QUORVEL_MODEL_SHARED"},
        {QUORVEL_OPTION_Q, "q", 0, 0, 1, 1, 1, 0.1, "(0, 1)"},
        {QUORVEL_OPTION_TOL, "tol", 0, 0, 0.01, 1, 0, 1e-8, "(0, 0.01]"},
        {QUORVEL_OPTION_MAX_ITER, "max_iter", 1, 1, 1000000, 0, 0, 500, "1 .. 1000000"},
        {QUORVEL_OPTION_THREADS, "threads", 1, 0, 1024, 0, 0, 0, "1 .. 1024 or 0 (all cores)"},
        {QUORVEL_OPTION_ACCELERATE, "accelerate", 1, 0, 1, 0, 0, 1, "0 (plain EM) or 1 (accelerated)"},
        {QUORVEL_OPTION_SPACING, "spacing", 1, 0, 1, 0, 0, 0, "QUORVEL_SPACING_STEPS or QUORVEL_SPACING_POSITION"},
    };
    // The table must have one row per option, so raising QUORVEL_OPTION_COUNT without adding a row
    // stops the test here, before the loop could pass with an option left out.
    ASSERT_EQ(sizeof table / sizeof table[0], std::size_t(QUORVEL_OPTION_COUNT));
    for (const Want &w : table) {
        quorvel_option_range r;
        // The fields of r are read below, so a failed query ends the test rather than comparing an
        // unfilled struct.
        ASSERT_EQ(quorvel_option_bounds(w.option, &r), QUORVEL_OK);
        EXPECT_STREQ(r.name, w.name);
        EXPECT_EQ(r.whole, w.whole) << w.name;
        // The ends and defaults are compared as exact doubles. The engine must hold the same
        // double as the literals here, such as 0.01 or 1e-8, not merely a close one.
        EXPECT_EQ(r.min, w.min) << w.name;
        EXPECT_EQ(r.max, w.max) << w.name;
        EXPECT_EQ(r.min_open, w.min_open) << w.name;
        EXPECT_EQ(r.max_open, w.max_open) << w.name;
        EXPECT_EQ(r.default_value, w.default_value) << w.name;
        EXPECT_STREQ(r.range, w.range);
    }
    quorvel_option_range r;
    // The valid option numbers are 0 .. QUORVEL_OPTION_COUNT - 1, so the count itself is the first
    // bad one above and -1 the first below.
    EXPECT_EQ(quorvel_option_bounds(QUORVEL_OPTION_COUNT, &r), QUORVEL_E_INPUT);
    EXPECT_EQ(quorvel_option_bounds(-1, &r), QUORVEL_E_INPUT);
    quorvel_error err;
    EXPECT_EQ(quorvel_option_check(QUORVEL_OPTION_COUNT, 1.0, &err), QUORVEL_E_INPUT);
}

// Sets option i of o to v (whole options through their int field).
void set(quorvel_options &o, int i, double v) {
    // int(v) drops a fraction and is undefined for NaN, so callers pass whole options whole values
    // only. Spacing sits in the default branch: an option added without its own case would
    // silently write spacing instead.
    switch (i) {
    case QUORVEL_OPTION_NULL_MODEL: o.null_model = int(v); break;
    case QUORVEL_OPTION_COMPONENTS: o.components = int(v); break;
    case QUORVEL_OPTION_MODEL: o.model = int(v); break;
    case QUORVEL_OPTION_Q: o.q = v; break;
    case QUORVEL_OPTION_TOL: o.tol = v; break;
    case QUORVEL_OPTION_MAX_ITER: o.max_iter = int(v); break;
    case QUORVEL_OPTION_THREADS: o.threads = int(v); break;
    case QUORVEL_OPTION_ACCELERATE: o.accelerate = int(v); break;
    default: o.spacing = int(v); break;
    }
}

// Just inside and just outside both ends of every range, from the bounds query alone: the
// single-value check, the check of a whole quorvel_options, the defaults, and the message.
TEST(EngineOptionBounds, AgreeWithTheChecks) {
    // The option constants must run without gaps from 0, since the loop counter itself is passed
    // as the option number.
    for (int i = 0; i < QUORVEL_OPTION_COUNT; ++i) {
        quorvel_option_range r;
        ASSERT_EQ(quorvel_option_bounds(i, &r), QUORVEL_OK);
        SCOPED_TRACE(r.name);
        // The nearest representable value beside an end: one unit away for a whole option, the
        // adjacent double otherwise. For max_iter, stepping from 1 toward -INFINITY gives 0; for
        // q, stepping from 0 toward 1 gives the smallest positive double.
        auto step_in = [&](double end, double toward) { return r.whole ? end + (toward > end ? 1 : -1) : std::nextafter(end, toward); };
        struct Probe {
            double v;
            bool ok;
        };
        // Each end yields an accepted and a refused value, and openness decides which of the two
        // is the end itself. For tol, 0 is refused and the next double up accepted, while 0.01 is
        // accepted and the next double up refused.
        std::vector<Probe> probes{
            {r.min_open ? step_in(r.min, r.max) : r.min, true},
            {r.min_open ? r.min : step_in(r.min, -INFINITY), false},
            {r.max_open ? step_in(r.max, r.min) : r.max, true},
            {r.max_open ? r.max : step_in(r.max, INFINITY), false},
            {r.default_value, true},
            {NAN, false},
        };
        // A fraction between two allowed whole numbers must be refused too: 1.5 for max_iter lies
        // inside 1 .. 1000000 but is no count.
        if (r.whole)
            probes.push_back({r.min + 0.5, false});
        for (const Probe &p : probes) {
            quorvel_error err;
            const int rc = quorvel_option_check(i, p.v, &err);
            EXPECT_EQ(rc, p.ok ? QUORVEL_OK : QUORVEL_E_INPUT) << p.v;
            if (!p.ok) { // "<name> must lie in <range>, got <value>" (or "must be")
                char v[64];
                // 17 significant digits tell neighbouring doubles apart, so the value just beyond
                // 0.01 does not print as 0.01 in the expected message.
                std::snprintf(v, sizeof v, "%.17g", p.v);
                // printf spells this value in its own way, while the engine's messages write NaN.
                if (std::isnan(p.v))
                    std::snprintf(v, sizeof v, "NaN");
                // Only the start and the end of the message are compared, which leaves the words
                // between "must" and the range free. For q = 1 the tail is "(0, 1), got 1".
                const std::string m = err.message, tail = std::string(r.range) + ", got " + v;
                EXPECT_EQ(m.rfind(std::string(r.name) + " must ", 0), 0u) << m;
                EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) << m;
            }
            if (r.whole && std::isnan(p.v))
                continue; // an int field cannot hold it
            // set() would cut 0.5 down to 0, a legal value for most whole options, and the
            // whole-struct check would then rightly disagree with rc.
            if (r.whole && p.v != std::floor(p.v))
                continue;
            // Starting from the defaults leaves option i as the only one that can be out of range,
            // so the whole-struct check has to give the same status and message as the
            // single-value check.
            quorvel_options o;
            quorvel_options_init(&o);
            set(o, i, p.v);
            quorvel_error whole;
            EXPECT_EQ(quorvel_options_check(&o, &whole), rc) << p.v;
            if (rc != QUORVEL_OK)
                EXPECT_STREQ(whole.message, err.message);
        }
    }
    quorvel_options o;
    quorvel_options_init(&o);
    quorvel_error err;
    EXPECT_EQ(quorvel_options_check(&o, &err), QUORVEL_OK);
    // A null options pointer is accepted.
    EXPECT_EQ(quorvel_options_check(nullptr, &err), QUORVEL_OK);
    // several out of range: the first in option order is reported
    o.threads = -4;
    o.q = 2;
    EXPECT_EQ(quorvel_options_check(&o, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "q must lie in (0, 1), got 2");
}

// --- the pass's inputs ---------------------------------------------------------------------------

struct PassInput {
    // f0 and f1 hold one density per step. trans holds four numbers per matrix, ordered by target
    // state and then by source state: 0 to 0, 1 to 0, 0 to 1, 1 to 1.
    std::vector<double> f0, f1, trans;
    double init[2];
    // Kept apart from trans.size() so that a case can state a wrong count without touching the
    // array.
    int64_t matrices;
};

// n steps of ordinary densities, per-move transitions when per_move, else one matrix.
PassInput ordinary(std::size_t n, bool per_move) {
    // With per_move, n must be at least 1, because n - 1 is unsigned and would wrap at 0.
    PassInput in;
    for (std::size_t t = 0; t < n; ++t) {
        in.f0.push_back(0.3 + 0.01 * double(t % 7));
        in.f1.push_back(0.05 + 0.02 * double(t % 5));
    }
    // Twelve steps have eleven moves between them, hence eleven matrices, or a single one shared
    // by all moves.
    const std::size_t m = per_move ? n - 1 : 1;
    for (std::size_t t = 0; t < m; ++t) {
        const double stay0 = 0.9 + 0.001 * double(t % 3), stay1 = 0.7;
        // Probabilities that leave the same state are two entries apart: entries 0 and 2 sum to 1,
        // as do entries 1 and 3.
        in.trans.insert(in.trans.end(), {stay0, 1 - stay1, 1 - stay0, stay1});
    }
    in.init[0] = 0.6;
    in.init[1] = 0.4;
    in.matrices = int64_t(m);
    return in;
}

TEST(EnginePassCheck, RefusesWhatThePassCannotTake) {
    struct Case {
        const char *name;
        bool per_move;
        void (*spoil)(PassInput &);
        // The place of the fault in its own array: the step for a density, the state for init, the
        // flat entry for trans. Move 5, state 0 to 0 is 4 * 5 + 0 = 20. A bad sum at move 4 from
        // state 1 points to that state's first entry, 4 * 4 + 1 = 17. It is -1 where no single
        // entry is to blame.
        int64_t index;
        const char *message; // nullptr: accepted
    } cases[] = {
        {"per_move", true, [](PassInput &) {}, -1, nullptr},
        {"one_matrix", false, [](PassInput &) {}, -1, nullptr},
        {"row_within_tolerance", true, [](PassInput &in) { in.trans[4 * 3 + 0] += 5e-10; }, -1, nullptr},
        {"zero_density", true, [](PassInput &in) { in.f0[2] = 0; in.f1[2] = 0; }, -1, nullptr},
        {"negative_density", true, [](PassInput &in) { in.f1[6] = -0.5; }, 6,
         "f1 of step 6 is -0.5: densities must be finite and >= 0"},
        {"nan_density", true, [](PassInput &in) { in.f0[9] = NAN; }, 9,
         "f0 of step 9 is NaN: densities must be finite and >= 0"},
        {"infinite_density", false, [](PassInput &in) { in.f0[0] = INFINITY; }, 0,
         "f0 of step 0 is inf: densities must be finite and >= 0"},
        {"f0_before_f1", true, [](PassInput &in) { in.f1[1] = -1; in.f0[8] = -1; }, 8,
         "f0 of step 8 is -1: densities must be finite and >= 0"},
        {"transition_above_one", true, [](PassInput &in) { in.trans[4 * 5 + 2] = 1.25; in.trans[4 * 5 + 0] = -0.25; },
         20, "the probability of moving from state 0 to state 0 at move 5 is -0.25: transition probabilities must lie in [0, 1]"},
        {"transition_nan", false, [](PassInput &in) { in.trans[3] = NAN; }, 3,
         "the probability of moving from state 1 to state 1 is NaN: transition probabilities must lie in [0, 1]"},
        {"row_sum", true, [](PassInput &in) { in.trans[4 * 4 + 1] += 2e-9; }, 17,
         "the probabilities of moving from state 1 at move 4 sum to 1.000000002: they must sum to 1 (within 1e-9)"},
        {"row_sum_one_matrix", false, [](PassInput &in) { in.trans[0] = 0.5; }, 0,
         "the probabilities of moving from state 0 sum to 0.6: they must sum to 1 (within 1e-9)"},
        {"init_out_of_range", true, [](PassInput &in) { in.init[1] = 1.5; }, 1,
         "the initial probability of state 1 is 1.5: initial probabilities must lie in [0, 1]"},
        {"init_sum", true, [](PassInput &in) { in.init[0] = 0.5; }, -1,
         "the initial probabilities sum to 0.9: they must sum to 1 (within 1e-9)"},
        {"matrices", true, [](PassInput &in) { in.matrices = 5; }, -1,
         "trans holds 5 matrices for 12 steps; give 1 (the same for every move) or 11 (one per move)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh input, so one case's damage cannot reach the next. Where two
        // values are bad, the expected message fixes the order of the checks: all of f0 is checked
        // before f1, so f0 at step 8 wins over f1 at step 1.
        PassInput in = ordinary(12, c.per_move);
        c.spoil(in);
        quorvel_error err;
        const int rc = quorvel_pass_check(in.f0.data(), in.f1.data(), in.trans.data(), in.matrices, in.init, 12, &err);
        // The accepted cases include a row off by 5e-10, within the 1e-9 tolerance, and a step
        // whose densities are both zero.
        if (!c.message) {
            EXPECT_EQ(rc, QUORVEL_OK) << err.message;
            continue;
        }
        EXPECT_EQ(rc, QUORVEL_E_INPUT);
        EXPECT_EQ(err.index, c.index);
        EXPECT_STREQ(err.message, c.message);
    }
    // one step: no move, no transitions needed
    const double f[1] = {0.2}, init[2] = {0.5, 0.5};
    quorvel_error err;
    EXPECT_EQ(quorvel_pass_check(f, f, nullptr, 0, init, 1, &err), QUORVEL_OK) << err.message;
    EXPECT_EQ(quorvel_pass_check(f, f, nullptr, 0, init, 0, &err), QUORVEL_E_INPUT);
    EXPECT_STREQ(err.message, "n must lie in 1 .. 2^31 - 1, got 0");
}

// A checked pass that goes non-finite names the input, the step or the value at fault.
TEST(EnginePassCheck, ACheckedPassSaysWhatWentWrong) {
    // In the forbidden-state case f1 is 0.3 at step 2, but the move into that step goes from 0 to
    // 1 with probability 0 and from 1 to 0 with probability 1. Only state 0 can be reached, and
    // its density is 0.
    struct Case {
        const char *name;
        std::vector<double> f0, f1;
        std::vector<double> stay; // per move: from state 0 to 1, from state 1 to 0
        int64_t index;
        const char *message;
    } cases[] = {
        {"nan density", {0.5, 0.5, NAN, 0.5}, {0.2, 0.2, 0.2, 0.2}, {0.05, 0.2, 0.05, 0.2, 0.05, 0.2}, 2,
         "f0 of step 2 is NaN: densities must be finite and >= 0"},
        {"no state can produce a step", {0.5, 0.5, 0, 0.5}, {0.2, 0.2, 0, 0.2}, {0.05, 0.2, 0.05, 0.2, 0.05, 0.2}, 2,
         "the series has probability zero at step 2 (the densities of the states that can be reached there are "
         "zero, or underflow)"},
        {"the state that could is forbidden", {0.5, 0.5, 0, 0.5}, {0.2, 0.2, 0.3, 0.2}, {0.05, 1, 0, 1, 0.05, 0.2}, 2,
         "the series has probability zero at step 2 (the densities of the states that can be reached there are "
         "zero, or underflow)"},
        {"backward overflow",
         {1e-249, 1e+212, 1e-15, 1e+273, 1e+91, 1e+228, 1e+111, 0},
         {1e-156, 1e-101, 1e-110, 1e+119, 0, 1e+215, 1e+113, 1e+263},
         {0.3, 1, 0.3, 0, 0.3, 0, 0, 0.6, 1, 0.6, 1, 1, 0.3, 0.6}, 0,
         "the pass gave inf in beta at step 0, state 0: the densities are too extreme for double arithmetic there "
         "(products underflow or overflow); rescale them (a common factor per step leaves the posteriors unchanged)"},
        {"lfdr of 0/0",
         {1e+64, 1e+218, 1e+59, 1e+104, 1e+117, 1e+305, 1e+24, 0},
         {1e-63, 0, 1e-133, 1e+101, 1e+293, 1e+70, 1e-206, 1e+07},
         {0.3, 0.6, 0.3, 1, 0.3, 0.6, 0.3, 0, 0.3, 0.6, 0.3, 0.6, 0, 0.6}, 0,
         "the pass gave NaN in lfdr at step 0: the densities are too extreme for double arithmetic there (products "
         "underflow or overflow); rescale them (a common factor per step leaves the posteriors unchanged)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.f0.size();
        std::vector<double> trans;
        for (std::size_t t = 0; t + 1 < n; ++t) {
            // Despite the field's name, a and b are the chances of leaving states 0 and 1. The
            // pair 0.05, 0.2 becomes the matrix 0.95, 0.2, 0.05, 0.8 in the pass's order.
            const double a = c.stay[2 * t], b = c.stay[2 * t + 1];
            trans.insert(trans.end(), {1 - a, b, a, 1 - b});
        }
        const double init[2] = {0.5, 0.5};
        quorvel_error err;
        // with the caller's arrays and with every output left to scratch
        std::vector<double> out(12 * n);
        double *p = out.data(), ll;
        // The outputs share one buffer of 12 * n doubles, with 2n, 2n, n, n, 2n and 4n set aside
        // in argument order. The status is QUORVEL_E_NUMERIC even for a NaN density, which
        // quorvel_pass_check reports as QUORVEL_E_INPUT with the same words.
        EXPECT_EQ(quorvel_pass_checked(c.f0.data(), c.f1.data(), trans.data(), init, int64_t(n), p, p + 2 * n,
                                       p + 4 * n, p + 5 * n, p + 6 * n, p + 8 * n, &ll, &err),
                  QUORVEL_E_NUMERIC);
        EXPECT_EQ(err.index, c.index);
        EXPECT_STREQ(err.message, c.message);
        quorvel_error bare;
        // A second error record keeps the first message intact for the comparison, which shows
        // that the diagnosis does not depend on the caller supplying arrays.
        EXPECT_EQ(quorvel_pass_checked(c.f0.data(), c.f1.data(), trans.data(), init, int64_t(n), nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, &bare),
                  QUORVEL_E_NUMERIC);
        EXPECT_STREQ(bare.message, err.message);
    }
}

// --- notes ------------------------------------------------------------------------------------

TEST(EngineNotes, BitsAndWarningsAreTheEngines) {
    EXPECT_EQ(quorvel_note_bits(), QUORVEL_NOTE_BITS);
    EXPECT_EQ(quorvel_notes_warned(), unsigned(QUORVEL_NOTES_WARNED));
    // The text for no bit at all serves as the fallback text. Every defined bit must differ from
    // it, and the first bit past the defined ones must give it again.
    const std::string unknown = quorvel_note_text(0);
    for (int b = 0; b < QUORVEL_NOTE_BITS; ++b)
        EXPECT_NE(quorvel_note_text(1u << b), unknown) << "bit " << b;
    EXPECT_EQ(quorvel_note_text(1u << QUORVEL_NOTE_BITS), unknown);
    // every warned note is a note; the facts of a fit are not warned about
    EXPECT_EQ(quorvel_notes_warned() & ~((1u << QUORVEL_NOTE_BITS) - 1), 0u);
    EXPECT_EQ(quorvel_notes_warned() & (QUORVEL_NOTE_INIT_BOUND | QUORVEL_NOTE_POOLED), 0u);
}

} // namespace
