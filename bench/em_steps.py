#!/usr/bin/env python3
"""E-steps and log-likelihoods of plain and accelerated EM, side by side in one run: quorvel-lfdr
with --accelerate off and on over three simulated studies of 22 series (an ordinary one, one
with weak effects, one with sparse signal), per-series and shared. E-steps are summed over the
study's fits (a pooled fit counted once); the log-likelihood is the study's.

usage: bench/em_steps.py QUORVEL_LFDR [--rows N] [--extra ARG ...]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

S = 22


def lengths(rows):
    w = np.array([2.0 * S - s for s in range(S)])
    n = np.floor(rows * w / w.sum()).astype(np.int64)
    n[-1] = rows - n[:-1].sum()
    return n


def chain(rng, n, p01, p10):
    state = np.zeros(n, dtype=np.int8)
    u = rng.random(n)
    s = 0
    for t in range(n):
        state[t] = s
        s = int(u[t] < p01) if s == 0 else int(not (u[t] < p10))
    return state


def study(kind, rows, seed):
    rng = np.random.default_rng(seed)
    zs, names = [], []
    for s, n in enumerate(lengths(rows)):
        if kind == "ordinary":    # 12 % signal, effects 2.5 and -2 (as the engine's benchmarks)
            st = chain(rng, n, 0.02, 0.15)
            sig = np.where(rng.random(n) < 0.6, 2.5 + rng.standard_normal(n), -2.0 + 0.8 * rng.standard_normal(n))
        elif kind == "weak":      # 12 % signal, effect 1 with sd 1
            st = chain(rng, n, 0.02, 0.15)
            sig = 1.0 + rng.standard_normal(n)
        else:                     # sparse: 1 % signal in long blocks, effects +-2.5
            st = chain(rng, n, 0.0005, 0.05)
            sig = np.where(rng.random(n) < 0.5, 2.5, -2.5) + rng.standard_normal(n)
        z = np.where(st == 1, sig, rng.standard_normal(n))
        zs.append(z)
        names.append(np.full(n, s + 1))
    return np.concatenate(names), np.concatenate(zs)


def fit(prog, csv, model, accelerate, extra, tmp):
    params = os.path.join(tmp, "p.json")
    t0 = time.perf_counter()
    subprocess.run([prog, csv, "--series", "chrom", "--model", model, "--accelerate", accelerate, "--quiet",
                    "--output", os.path.join(tmp, "o.csv"), "--params", params] + extra, check=True)
    wall = time.perf_counter() - t0
    j = json.load(open(params))
    fits = {}
    for f in j["series"]:
        pooled = any("pooled" in n or "shared" in n for n in f["notes"])
        fits[(f["bic"], f["e_steps"], f["iterations"]) if pooled or model == "shared" else f["label"]] = f
    return sum(f["e_steps"] for f in fits.values()), j["loglik"], wall


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    prog, rows, extra = sys.argv[1], 200000, []
    args = sys.argv[2:]
    while args:
        a = args.pop(0)
        if a == "--rows":
            rows = int(float(args.pop(0)))
        elif a == "--extra":
            extra.append(args.pop(0))
    print(f"{S} series, {rows} rows; E-steps summed over the fits, log-likelihood of the study")
    print(f"{'study':9} {'model':10} {'E plain':>8} {'E accel':>8} {'ratio':>6} {'loglik plain':>16} "
          f"{'accel - plain':>13} {'wall ratio':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        for k, kind in enumerate(["ordinary", "weak", "sparse"]):
            chrom, z = study(kind, rows, 2026 + k)
            csv = os.path.join(tmp, kind + ".csv")
            np.savetxt(csv, np.column_stack([chrom, z]), delimiter=",", header="chrom,z", comments="",
                       fmt=["%d", "%.17g"])
            for model in ["per-series", "shared"]:
                e0, l0, w0 = fit(prog, csv, model, "off", extra, tmp)
                e1, l1, w1 = fit(prog, csv, model, "on", extra, tmp)
                print(f"{kind:9} {model:10} {e0:8d} {e1:8d} {e1 / e0:6.2f} {l0:16.6f} {l1 - l0:13.3e} "
                      f"{w1 / w0:10.2f}", flush=True)


if __name__ == "__main__":
    main()
