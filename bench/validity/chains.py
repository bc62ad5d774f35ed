#!/usr/bin/env python3
"""Would a chain per series help? The signal's density shared by the study and each series' own
transitions and start (a model the engine does not offer), fitted by a plain EM written here in
NumPy over the engine's forward-backward pass, against the engine's shared fit and the oracle,
on the harness's own studies (the same replicates as run.py's). The null is N(0, 1) throughout
(every scenario here has that noise), so the comparison is of the chain alone. Two variants:

  chains      the signal (two normal components) fitted with the chains, as such a model would;
  true+chains the true signal density, only the chains fitted: what estimating a chain per
              series costs, even with the densities known.

With --prior K each chain is the posterior mode under a prior of K pseudo-moves drawn from the
chains pooled over the series (spread over the states by their stationary law; a MAP EM as in
Gauvain & Lee 1994, IEEE Trans. Speech Audio Process. 2: 291-298): between a chain per series
(K = 0) and one for the study (K large).

With --classes K the chains are instead a mixture of K chains shared by the study, each series
following one of them (not known which): fewer chains to estimate than one a series, and more
than one.

usage: bench/validity/chains.py [--replicates N] [--jobs J] [--scenarios a,b,...] [--prior K]
                                [--classes K]
       (100 replicates; hetero-chain, null-chrom, null-chrom4, sparse, weak, hetero-effects; K 0)
Prints one Markdown table: mean FDP +- its standard error and power at q = 0.1.
"""
import argparse
import multiprocessing
import os
import sys
import warnings

import numpy as np
from scipy import stats

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
import methods  # noqa: E402
import scenarios as SC  # noqa: E402
import quorvel  # noqa: E402

Q = 0.1
START_CHAIN = (np.array([[0.99, 0.01], [0.05, 0.95]]), np.array([0.9, 0.1]))
BOUND = 1e-6  # transition and start probabilities kept inside [BOUND, 1 - BOUND]


def chain_from(counts):
    """M-step of one chain from its expected counts: start share of state 1, then moves
    0->0, 0->1, 1->0, 1->1."""
    s1, n00, n01, n10, n11 = counts
    clip = lambda p: min(max(p, BOUND), 1.0 - BOUND)  # noqa: E731
    p01 = clip(n01 / (n00 + n01))
    p10 = clip(n10 / (n10 + n11)) if n10 + n11 > 0 else 0.5
    s1 = clip(s1)
    return np.array([[1.0 - p01, p01], [p10, 1.0 - p10]]), np.array([1.0 - s1, s1])


def counts_of(r):
    xi = np.asarray(r.xi).sum(0)  # expected moves, [from][to]
    return np.array([1.0 - r.lfdr[0], xi[0, 0], xi[0, 1], xi[1, 0], xi[1, 1]])


def shrunk(counts, pooled, k):
    """The chain from one series' expected counts with k pseudo-moves of the pooled chain."""
    p01 = pooled[2] / (pooled[1] + pooled[2])
    p10 = pooled[3] / (pooled[3] + pooled[4])
    k1 = k * p01 / (p01 + p10)
    k0 = k - k1
    return chain_from(counts + np.array([0.0, k0 * (1 - p01), k0 * p01, k1 * p10, k1 * (1 - p10)]))


class Signal:
    """The signal's density: two normal components fitted by the EM (from a symmetric guess),
    or, given `fixed`, each series' true density, left as it is."""

    def __init__(self, fixed=None):
        self.fixed = fixed
        self.w, self.m, self.s = np.array([0.5, 0.5]), np.array([2.0, -2.0]), np.array([1.0, 1.0])
        self.acc = np.zeros((3, 2))

    def density(self, i, z):
        """Series i's components (None when fixed) and their sum."""
        if self.fixed is not None:
            return None, self.fixed[i]
        comp = np.array([wl * stats.norm.pdf(z, ml, sl) for wl, ml, sl in zip(self.w, self.m, self.s)])
        return comp, comp.sum(0)

    def add(self, comp, f1, post, z):
        """A series' weighted moments, from its posterior probabilities of signal."""
        if comp is not None:
            resp = comp / np.maximum(f1, 1e-300) * post
            self.acc += [resp.sum(1), (resp * z).sum(1), (resp * z * z).sum(1)]

    def step(self):
        """The M-step of the components (the engine's floor on a component's sd: half the
        null's), the moments cleared for the next E-step."""
        if self.fixed is None:
            W, M1, M2 = self.acc
            self.w, self.m = W / W.sum(), M1 / W
            self.s = np.sqrt(np.maximum(M2 / W - self.m * self.m, 0.25))
        self.acc = np.zeros((3, 2))


def em_chains(zs, signal=None, prior=0.0, iters=500, tol=1e-9):
    """EM over the series with a chain each. signal None: two normal components fitted with the
    chains; else the given per-series signal densities, fixed."""
    sig = Signal(signal)
    chains = [START_CHAIN] * len(zs)
    f0 = [stats.norm.pdf(z) for z in zs]
    old = -np.inf
    for _ in range(iters):
        ll, new = 0.0, []
        for i, z in enumerate(zs):
            comp, f1 = sig.density(i, z)
            r = quorvel.forward_backward(f0[i], f1, *chains[i])
            ll += r.loglik
            new.append(counts_of(r))
            sig.add(comp, f1, 1.0 - r.lfdr, z)
        pooled = np.sum(new, 0)
        chains = [shrunk(c, pooled, prior) for c in new]
        sig.step()
        if abs(ll - old) <= tol * abs(ll):
            break
        old = ll
    lfdr = [np.asarray(quorvel.forward_backward(f0[i], sig.density(i, z)[1], *chains[i]).lfdr)
            for i, z in enumerate(zs)]
    return np.concatenate(lfdr)


def class_starts(k):
    """K chains to start the classes from: signal shares spread on a log scale around the
    single start's, the same mean stay in the signal state."""
    out = []
    for c in range(k):
        p01 = 0.01 * 4.0 ** (c - (k - 1) / 2)
        out.append((np.array([[1 - p01, p01], [0.05, 0.95]]), np.array([0.9, 0.1])))
    return out


def em_classes(zs, k, signal=None, iters=500, tol=1e-9):
    """EM of a mixture of K chains (Smyth 1997, NIPS 9: 648-654): each series follows one of K
    chains, not known which; the signal density shared (fitted, or the given true one). A
    series' lfdr is the mixture's posterior: its lfdr under each chain weighted by the chain's
    posterior probability for the series."""
    sig = Signal(signal)
    chains, share = class_starts(k), np.full(k, 1.0 / k)
    f0 = [stats.norm.pdf(z) for z in zs]
    old = -np.inf
    for _ in range(iters):
        ll, counts, taus, lfdrs = 0.0, np.zeros((k, 5)), [], []
        for i, z in enumerate(zs):
            comp, f1 = sig.density(i, z)
            rs = [quorvel.forward_backward(f0[i], f1, *ch) for ch in chains]
            lls = np.array([r.loglik for r in rs]) + np.log(share)
            top = lls.max()
            tau = np.exp(lls - top)
            ll += top + np.log(tau.sum())
            tau /= tau.sum()
            taus.append(tau)
            for c, r in enumerate(rs):
                counts[c] += tau[c] * counts_of(r)
            post = sum(t * (1.0 - np.asarray(r.lfdr)) for t, r in zip(tau, rs))
            lfdrs.append(1.0 - post)
            sig.add(comp, f1, post, z)
        if abs(ll - old) <= tol * abs(ll):
            break
        old = ll
        share = np.maximum(np.mean(taus, 0), 1e-12)
        # (the start's share of state 1 is a mean over the class's series; a class that no series
        # takes keeps its chain)
        counts[:, 0] /= np.maximum(np.sum(taus, 0), 1e-300)
        chains = [chain_from(c) if c[1] + c[2] > 0 and c[3] + c[4] > 0 else ch for c, ch in zip(counts, chains)]
        sig.step()
    return np.concatenate(lfdrs)


def outcome(reject, state):
    """FDP and power, as the harness counts them (every scenario here has signal)."""
    o = methods.outcome(reject, state, np.zeros_like(state))
    return o["fdp"], o["power"]


def replicate(job):
    name, r, prior, classes = job
    warnings.simplefilter("ignore")
    sc = next(s for s in SC.SCENARIOS if s.name == name)
    study = sc.make(SC.rng_for(name, r))
    zs = [x.z for x in study.series]
    state = np.concatenate([x.state for x in study.series])
    z = np.concatenate(zs)
    codes = np.concatenate([np.full(x.z.size, i) for i, x in enumerate(study.series)])
    shared = quorvel.fit(z, series=codes, null="theoretical", q=Q, threads=1)
    orc = np.concatenate([np.asarray(quorvel.forward_backward(*x.oracle).lfdr) for x in study.series])
    truth = [x.oracle[1] for x in study.series]
    if classes:
        fitted = em_classes(zs, classes)
        known = em_classes(zs, classes, truth)
        label = f"{classes} classes"
    else:
        fitted = em_chains(zs, prior=prior)
        known = em_chains(zs, truth, prior)
        label = "chains"
    return {
        "shared (engine)": outcome(np.asarray(shared.reject, bool), state),
        label: outcome(quorvel.lis(fitted, Q), state),
        "true+" + label: outcome(quorvel.lis(known, Q), state),
        "oracle": outcome(quorvel.lis(orc, Q), state),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--replicates", type=int, default=100)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--scenarios", default="hetero-chain,null-chrom,null-chrom4,sparse,weak,hetero-effects")
    ap.add_argument("--prior", type=float, default=0.0)
    ap.add_argument("--classes", type=int, default=0)
    a = ap.parse_args()
    names = a.scenarios.split(",")
    jobs = [(n, r, a.prior, a.classes) for n in names for r in range(a.replicates)]
    with multiprocessing.Pool(a.jobs) as pool:
        res = pool.map(replicate, jobs, chunksize=1)
    methods = list(res[0])
    print(f"{a.replicates} replicates, q = {Q}, theoretical null, prior {a.prior:g} pseudo-moves; "
          "mean FDP +- se (power)\n")
    print("| scenario | " + " | ".join(methods) + " |")
    print("|---|" + "---:|" * len(methods))
    for n in names:
        rows = [x for (name, *_), x in zip(jobs, res) if name == n]
        cells = []
        for meth in methods:
            v = np.array([x[meth] for x in rows])
            se = v[:, 0].std(ddof=1) / np.sqrt(len(v))
            cells.append(f"{v[:, 0].mean():.4f} ± {se:.4f} ({v[:, 1].mean():.3f})")
        print(f"| {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
