"""Simulated studies for the validity harness: noise laws, hidden state processes, signal laws and
the scenarios built from them, each with its truth and, where the law is known, the oracle's
inputs (the true per-step densities, transitions and initial probabilities)."""
import math
import zlib
from dataclasses import dataclass, field
from typing import Callable, List, Optional

import numpy as np
from scipy import stats

SEED = 2026  # replicate r of scenario s draws from default_rng([SEED, crc32(s), r])


def rng_for(scenario, replicate):
    return np.random.default_rng([SEED, zlib.crc32(scenario.encode()), replicate])


# ---------------------------------------------------------------------------------------------
# Noise laws: what a step's z-value is made of when nothing (or something) is there.


class Normal:
    """Independent N(mu, sd^2) noise."""
    iid = True

    def __init__(self, mu=0.0, sd=1.0):
        self.mu, self.sd = mu, sd

    def sample(self, rng, n):
        return self.mu + self.sd * rng.standard_normal(n)

    def pdf(self, x):
        return stats.norm.pdf(x, self.mu, self.sd)

    def __str__(self):
        return "N(0, 1)" if (self.mu, self.sd) == (0.0, 1.0) else f"N({self.mu}, {self.sd}^2)"


class StudentT:
    """Independent t noise with df degrees of freedom, scaled to unit variance."""
    iid = True

    def __init__(self, df):
        self.df = df
        self.scale = math.sqrt((df - 2) / df)

    def sample(self, rng, n):
        return self.scale * rng.standard_t(self.df, n)

    def pdf(self, x):
        return stats.t.pdf(x, self.df, scale=self.scale)

    def __str__(self):
        return f"t({self.df}) scaled to unit variance"


class AR1:
    """Stationary Gaussian AR(1) noise with unit variance: e_t = rho e_(t-1) + sqrt(1 - rho^2) u_t.
    Its marginal is N(0, 1); neighbouring steps are dependent without any hidden chain."""
    iid = False

    def __init__(self, rho):
        self.rho = rho

    def sample(self, rng, n):
        u = rng.standard_normal(n)
        e = np.empty(n)
        e[0] = u[0]
        c = math.sqrt(1.0 - self.rho * self.rho)
        for t in range(1, n):
            e[t] = self.rho * e[t - 1] + c * u[t]
        return e

    def pdf(self, x):
        return stats.norm.pdf(x)

    def __str__(self):
        return f"AR(1), rho = {self.rho}, N(0, 1) margins"


# ---------------------------------------------------------------------------------------------
# Signal laws. A signal step of component k is z = m_k + s_k * e, with e the series' noise at
# that step: with N(0, 1) noise that is N(m_k, s_k^2), the engine's own family.


class Mixture:
    def __init__(self, *components):
        self.w = np.array([c[0] for c in components], float)
        self.m = np.array([c[1] for c in components], float)
        self.s = np.array([c[2] for c in components], float)
        assert abs(self.w.sum() - 1.0) < 1e-12

    def shift(self, rng, noise_values):
        """Signal z-values built on the given noise values, one component drawn per step."""
        k = rng.choice(self.w.size, size=noise_values.size, p=self.w)
        return self.m[k] + self.s[k] * noise_values

    def pdf(self, x, noise):
        out = np.zeros_like(x)
        for w, m, s in zip(self.w, self.m, self.s):
            out += w * noise.pdf((x - m) / s) / s
        return out

    def __str__(self):
        return " + ".join(f"{w:g} N({m:g}, {s:g}^2)" for w, m, s in zip(self.w, self.m, self.s))


STRONG = Mixture((0.5, 2.5, 1.0), (0.5, -2.5, 1.0))
WEAK = Mixture((0.5, 1.3, 1.0), (0.5, -1.3, 1.0))
DENSE = Mixture((0.6, 2.5, 1.0), (0.4, -2.0, 0.8))      # bench/make_table.py's signal


# ---------------------------------------------------------------------------------------------
# Hidden states along a series.


def markov_states(rng, n, p01, p10):
    """A homogeneous two-state chain started from its stationary law (all null when p01 = 0),
    drawn as alternating geometric runs."""
    if p01 == 0.0:
        return np.zeros(n, bool)
    state = rng.random() < p01 / (p01 + p10)
    out = np.empty(n, bool)
    t = 0
    while t < n:
        run = int(rng.geometric(p10 if state else p01))
        out[t:t + run] = state
        t += run
        state = not state
    return out


def chain_oracle(p01, p10, n):
    """The true transitions and initial law of markov_states."""
    trans = np.array([[1.0 - p01, p01], [p10, 1.0 - p10]])
    init = np.array([1.0, 0.0]) if p01 == 0.0 else np.array([p10, p01]) / (p01 + p10)
    return trans, init


def continuous_positions(rng, n, median_gap, sigma, stretch_prob, stretch_bp):
    """Positions with log-normal gaps (median median_gap, log-sd sigma); each gap is, with
    probability stretch_prob, an unassayed stretch of uniform length in stretch_bp."""
    gaps = median_gap * np.exp(sigma * rng.standard_normal(n - 1))
    long = rng.random(n - 1) < stretch_prob
    gaps[long] = rng.uniform(*stretch_bp, size=int(long.sum()))
    pos = np.empty(n)
    pos[0] = rng.uniform(1.0, 1e5)
    pos[1:] = pos[0] + np.cumsum(gaps)
    return np.round(pos), gaps


def ctmc_transitions(gaps, rate01, rate10):
    """(n-1, 2, 2) transitions of a two-state continuous-time chain over the given distances:
    P01(d) = pi1 (1 - exp(-lambda d)), P10(d) = pi0 (1 - exp(-lambda d)), lambda = r01 + r10."""
    lam = rate01 + rate10
    mix = -np.expm1(-lam * gaps)
    p01, p10 = rate01 / lam * mix, rate10 / lam * mix
    trans = np.empty((gaps.size, 2, 2))
    trans[:, 0, 0], trans[:, 0, 1] = 1.0 - p01, p01
    trans[:, 1, 0], trans[:, 1, 1] = p10, 1.0 - p10
    return trans


def ctmc_states(rng, trans, init):
    n = trans.shape[0] + 1
    u = rng.random(n)
    out = np.empty(n, bool)
    s = u[0] < init[1]
    for t in range(n):
        out[t] = s
        if t + 1 < n:
            s = u[t + 1] < trans[t, 1 if s else 0, 1]
    return out


# ---------------------------------------------------------------------------------------------
# Studies.


@dataclass
class Series:
    label: str
    z: np.ndarray
    position: np.ndarray
    state: np.ndarray                 # bool: True where the step carries signal
    oracle: Optional[tuple] = None    # (f0, f1, trans, init) for quorvel.forward_backward
    signal_free: bool = False         # the series' law has no signal at all


@dataclass
class Study:
    series: List[Series]

    def arrays(self):
        z = np.concatenate([s.z for s in self.series])
        labels = np.concatenate([np.full(s.z.size, s.label) for s in self.series])
        pos = np.concatenate([s.position for s in self.series])
        state = np.concatenate([s.state for s in self.series])
        free = np.concatenate([np.full(s.z.size, s.signal_free) for s in self.series])
        return z, labels, pos, state, free


def chain_series(rng, label, n, p01, p10, noise, signal, oracle=True):
    """A series from the two-state chain: noise everywhere, the signal built on it."""
    state = markov_states(rng, n, p01, p10)
    z = noise.sample(rng, n)
    if state.any():
        z[state] = signal.shift(rng, z[state])
    orc = None
    if oracle:
        trans, init = chain_oracle(p01, p10, n)
        orc = (noise.pdf(z), signal.pdf(z, noise), trans, init)
    return Series(label, z, 100.0 * np.arange(1, n + 1), state, orc, signal_free=p01 == 0.0)


def block_series(rng, label, n, count, length, mean_range, p_positive, noise):
    """count blocks of uniform length in `length` (inclusive), placed without overlap at random,
    each with one mean +-U(mean_range) (positive with probability p_positive) over the noise."""
    lengths = rng.integers(length[0], length[1] + 1, size=count)
    free = n - int(lengths.sum())
    cuts = np.sort(rng.integers(0, free + 1, size=count))
    state = np.zeros(n, bool)
    z = noise.sample(rng, n)
    for i, (c, L) in enumerate(zip(cuts, lengths)):
        a = int(c) + int(lengths[:i].sum())
        sign = 1.0 if rng.random() < p_positive else -1.0
        z[a:a + L] += sign * rng.uniform(*mean_range)
        state[a:a + L] = True
    return Series(label, z, 100.0 * np.arange(1, n + 1), state, None)


def continuous_series(rng, label, n, noise, signal, mean_null_bp, mean_signal_bp, gap):
    pos, gaps = continuous_positions(rng, n, **gap)
    r01, r10 = 1.0 / mean_null_bp, 1.0 / mean_signal_bp
    trans = ctmc_transitions(gaps, r01, r10)
    init = np.array([r10, r01]) / (r01 + r10)
    state = ctmc_states(rng, trans, init)
    z = noise.sample(rng, n)
    if state.any():
        z[state] = signal.shift(rng, z[state])
    return Series(label, z, pos, state, (noise.pdf(z), signal.pdf(z, noise), trans, init))


def study_lengths(rows, S):
    """bench/study.h's lengths: series s gets a share proportional to 2S - s, longest first."""
    weights = sum(2 * S - s for s in range(S))
    out, left = [], rows
    for s in range(S):
        n = left if s + 1 == S else int(rows * (2 * S - s) / weights)
        out.append(n)
        left -= n
    return out


def chroms(S):
    return [f"chr{c + 1}" for c in range(S)]


# ---------------------------------------------------------------------------------------------
# The scenarios.

# The defaults and each option a user would change (the other null, the other model, one or
# automatic components); "shared", "empirical" and the other combinations stay in methods.py
# for --methods (on today's defaults they are the default).
STANDARD = ["default", "theoretical", "per-series", "L1", "auto", "BH", "oracle"]
NULL_OPTIONS = STANDARD + ["theoretical-L1"]

BLOCKS = (0.005, 0.05)   # chain: ~7 blocks of mean length 20 per 1500 steps, 9.1 % signal
SPARSE = (0.002, 0.05)   # ~3 blocks of mean length 20 per 1500 steps, 3.8 % signal
DENSE_CHAIN = (0.02, 0.15)   # bench/make_table.py's chain, 11.8 % signal
WEAK_CHAIN = (0.01, 0.05)    # blocks of mean length 20, 16.7 % signal
GAPS = dict(median_gap=2000.0, sigma=1.0, stretch_prob=0.002, stretch_bp=(5e5, 3e6))


@dataclass
class Scenario:
    name: str
    title: str
    make: Callable              # rng -> Study
    pure_null: bool = False
    oracle: Optional[str] = "exact"   # "exact", "marginal" or None
    replicates: int = 150
    quick: int = 4
    methods: list = field(default_factory=lambda: list(STANDARD))
    about: str = ""


def _chain_study(labels_lengths, chain, noise, signal, null_labels=(), oracle=True):
    def make(rng):
        out = []
        for label, n in labels_lengths:
            p01, p10 = (0.0, chain[1]) if label in null_labels else chain
            out.append(chain_series(rng, label, n, p01, p10, noise, signal, oracle))
        return Study(out)
    return make


def _pure_null(labels_lengths, noise):
    def make(rng):
        return Study([Series(label, noise.sample(rng, n), 100.0 * np.arange(1, n + 1),
                             np.zeros(n, bool), None, True) for label, n in labels_lengths])
    return make


def _fixed_blocks(S, n, count, length, mean_range, p_positive):
    def make(rng):
        return Study([block_series(rng, label, n, count, length, mean_range, p_positive,
                                   Normal()) for label in chroms(S)])
    return make


def hetero_law(s, S, effects):
    """Series s of S: 0->1 on a geometric grid from 0.001 to 0.02 (1->0 = 0.05: 2 % to 29 %
    signal); with effects, the signal w N(m, 1) + (1 - w) N(-m, 1) with m from 1.5 to 3.5 and
    w from 0.2 to 0.8, both spread over the series in orders of their own."""
    p01 = 0.001 * 20.0 ** (s / (S - 1))
    if not effects:
        return p01, STRONG
    m = 1.5 + 2.0 * ((7 * s) % S) / (S - 1)
    w = 0.2 + 0.6 * ((13 * s) % S) / (S - 1)
    return p01, Mixture((w, m, 1.0), (1.0 - w, -m, 1.0))


def _hetero(S, n, effects):
    def make(rng):
        out = []
        for s, label in enumerate(chroms(S)):
            p01, signal = hetero_law(s, S, effects)
            out.append(chain_series(rng, label, n, p01, 0.05, Normal(), signal))
        return Study(out)
    return make


def _continuous(S, n, signal, mean_null_bp, mean_signal_bp):
    def make(rng):
        return Study([continuous_series(rng, label, n, Normal(), signal, mean_null_bp,
                                        mean_signal_bp, GAPS) for label in chroms(S)])
    return make


def _steps_at_gaps(S, n, chain, signal):
    """The chain over steps, its steps placed at the uneven positions of the gaps scenarios: the
    positions tell nothing about the dependence."""
    def make(rng):
        out = []
        for label in chroms(S):
            s = chain_series(rng, label, n, chain[0], chain[1], Normal(), signal)
            s.position = continuous_positions(rng, n, **GAPS)[0]
            out.append(s)
        return Study(out)
    return make


ONE = [("s1", 3000)]
NULL_STUDY = list(zip(chroms(22), study_lengths(50_000, 22)))
C22 = [(c, 1500) for c in chroms(22)]
SHORT = ([(f"long{i + 1}", 3000) for i in range(6)] + [(f"mid{i + 1}", 600) for i in range(6)]
         + [(f"short{i + 1}", n) for i, n in enumerate((20, 27, 34, 41, 48, 55, 62, 75))])
SHORT_FEW = [(f"long{i + 1}", 1500) for i in range(10)] + [("short1", 30), ("short2", 30)]

SCENARIOS = [
    Scenario("null-one", "pure null, one series of 3000 N(0,1) steps",
             _pure_null(ONE, Normal()), pure_null=True, oracle=None, replicates=1500, quick=20,
             methods=NULL_OPTIONS,
             about="The FDR of a study without signal is P(any rejection): it must be <= q."),
    Scenario("null-study", "pure null, 22 series, 5*10^4 N(0,1) steps",
             _pure_null(NULL_STUDY, Normal()), pure_null=True, oracle=None, replicates=400,
             quick=4, methods=NULL_OPTIONS,
             about="The same at study scale: every series gets its own chance to invent signal."),
    Scenario("null-chrom", "22 x 1500 steps, signal blocks on 21, none on chr21",
             _chain_study(C22, BLOCKS, Normal(), STRONG, null_labels=("chr21",)),
             about="A chromosome without signal among chromosomes with it: the study-wide cut "
                   "admits large lfdr when most rejections have lfdr near 0."),
    Scenario("null-chrom4", "22 x 1500 steps, signal blocks on 18, none on chr5/10/15/21",
             _chain_study(C22, BLOCKS, Normal(), STRONG,
                          null_labels=("chr5", "chr10", "chr15", "chr21"))),
    Scenario("sparse", "22 x 1500 steps, a few signal blocks (3.8 % signal), effects +-2.5",
             _chain_study(C22, SPARSE, Normal(), STRONG)),
    Scenario("sparse-fixed", "22 x 1500 steps, 3 blocks of 10-50 steps each, means +-U(2, 3.5)",
             _fixed_blocks(22, 1500, 3, (10, 50), (2.0, 3.5), 0.5), oracle=None,
             about="Blocks that are not a Markov chain: fixed count, uniform lengths, one mean "
                   "per block."),
    Scenario("hetero-chain", "22 x 1500 steps, signal share from 2 % to 29 % by series, "
             "effects +-2.5", _hetero(22, 1500, False),
             about="Series that differ in how much signal they carry: one shared chain is "
                   "wrong, shared densities are right."),
    Scenario("hetero-effects", "as hetero-chain, and per series effects +-1.5 to +-3.5 with "
             "0.2 to 0.8 of them positive", _hetero(22, 1500, True),
             about="Series that differ in their signal too: no shared parameter is right."),
    Scenario("weak", "22 x 1500 steps, signal blocks (16.7 %), effects +-1.3",
             _chain_study(C22, WEAK_CHAIN, Normal(), WEAK)),
    Scenario("dense", "22 series, 5*10^4 steps, the chain of bench/make_table.py",
             _chain_study(NULL_STUDY, DENSE_CHAIN, Normal(), DENSE),
             about="The model holds exactly: the case where the defaults should reach the "
                   "oracle."),
    Scenario("short", "20 series: 6 x 3000, 6 x 600, 8 of 20-75 steps (pooled), dense chain",
             _chain_study(SHORT, DENSE_CHAIN, Normal(), DENSE)),
    Scenario("short-few", "10 x 1500 steps and 2 of 30 (too few to pool), dense chain",
             _chain_study(SHORT_FEW, DENSE_CHAIN, Normal(), DENSE)),
    Scenario("ar1-null-one", "pure null, one series of 3000 AR(1) steps, rho 0.5",
             _pure_null(ONE, AR1(0.5)), pure_null=True, oracle=None, replicates=1500, quick=20,
             methods=NULL_OPTIONS),
    Scenario("ar1-null-study", "pure null, 22 series, 5*10^4 AR(1) steps, rho 0.5",
             _pure_null(NULL_STUDY, AR1(0.5)), pure_null=True, oracle=None, replicates=200,
             quick=4),
    Scenario("ar1-blocks", "22 x 1500 AR(1) noise (rho 0.5), signal blocks, effects +-2.5",
             _chain_study(C22, BLOCKS, AR1(0.5), STRONG), oracle="marginal",
             about="The oracle column uses the true chain and the true margins but treats the "
                   "noise as independent: what a perfect fit of this model would give."),
    Scenario("t5-null-one", "pure null, one series of 3000 t(5) steps, unit variance",
             _pure_null(ONE, StudentT(5)), pure_null=True, oracle=None, replicates=1500,
             quick=20, methods=NULL_OPTIONS),
    Scenario("t5-blocks", "22 x 1500 t(5) noise (unit variance), signal blocks, effects +-2.5",
             _chain_study(C22, BLOCKS, StudentT(5), STRONG), methods=NULL_OPTIONS),
    Scenario("shifted-null-one", "pure null, one series of 3000 N(0.3, 1.25^2) steps",
             _pure_null(ONE, Normal(0.3, 1.25)), pure_null=True, oracle=None, replicates=1500,
             quick=20, methods=NULL_OPTIONS),
    Scenario("shifted-blocks", "22 x 1500 N(0.3, 1.25^2) noise, signal blocks, effects +-2.5",
             _chain_study(C22, BLOCKS, Normal(0.3, 1.25), STRONG),
             methods=NULL_OPTIONS),
    Scenario("gaps-strong", "22 x 1500 steps at log-normal gaps (median 2 kb) with 0.5-3 Mb "
             "stretches, continuous-time chain, effects +-2.5",
             _continuous(22, 1500, STRONG, 4e5, 4e4), methods=STANDARD + ["spacing"],
             about="Transitions that depend on the distance between steps; the positions are "
                   "passed to every method."),
    Scenario("gaps-weak", "as gaps-strong with effects +-1.3",
             _continuous(22, 1500, WEAK, 4e5, 4e4), methods=STANDARD + ["spacing"]),
    Scenario("steps-at-gaps", "22 x 1500 steps, signal blocks of the chain over steps, at the "
             "uneven positions of gaps-strong, effects +-2.5",
             _steps_at_gaps(22, 1500, BLOCKS, STRONG), methods=STANDARD + ["spacing"],
             about="The opposite of gaps-strong: the positions are uneven but the dependence "
                   "follows the steps, which a chain along the positions misdescribes."),
    Scenario("steps-at-gaps-weak", "as steps-at-gaps with the weak chain and effects +-1.3",
             _steps_at_gaps(22, 1500, WEAK_CHAIN, WEAK), methods=STANDARD + ["spacing"]),
]

BY_NAME = {s.name: s for s in SCENARIOS}
