#!/usr/bin/env python3
"""Round trips of a quorvel.dask.fit shared fit with plain and accelerated EM, side by side in
one run: the rounds of E-steps the fit's driver asked for (its e_steps; one more round gives the
final posteriors) and the wall time, on a local cluster of worker processes, each result checked
to be the same bits as quorvel.fit in this process.

    QUORVEL_LIBRARY=build/libquorvel.so.1 QUORVEL_FIT_LIBRARY=build/engine/libquorvel_fit.so.1 \\
        /usr/bin/python3 bench/dask_accel.py [--workers 2]
"""
import argparse
import os
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import quorvel  # noqa: E402
import quorvel.dask  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402


def chain(rng, n, p01, p10):
    u = rng.random(n)
    s, out = 0, np.zeros(n, dtype=bool)
    for t in range(n):
        out[t] = s
        s = (u[t] < p01) if s == 0 else not (u[t] < p10)
    return out


def studies():
    rng = np.random.default_rng(7)
    noise = rng.standard_normal(20000)
    yield "pure noise, 8 x 2500", noise, np.repeat(np.arange(8), 2500)
    parts = []
    for _ in range(8):
        st = chain(rng, 4000, 0.02, 0.15)
        parts.append(np.where(st, 1.0 + rng.standard_normal(4000), rng.standard_normal(4000)))
    yield "weak signal, 8 x 4000", np.concatenate(parts), np.repeat(np.arange(8), 4000)
    parts = []
    for _ in range(8):
        st = chain(rng, 4000, 0.02, 0.15)
        sig = np.where(rng.random(4000) < 0.6, 2.5 + rng.standard_normal(4000),
                       -2.0 + 0.8 * rng.standard_normal(4000))
        parts.append(np.where(st, sig, rng.standard_normal(4000)))
    yield "ordinary, 8 x 4000", np.concatenate(parts), np.repeat(np.arange(8), 4000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=2)
    a = ap.parse_args()
    warnings.simplefilter("ignore")
    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client:
        print(f"{'study':24} {'rounds plain':>12} {'rounds accel':>12} {'ratio':>6} "
              f"{'s plain':>8} {'s accel':>8}")
        for name, z, lab in studies():
            got = {}
            for acc in (False, True):
                want = quorvel.fit(z, series=lab, model="shared", accelerate=acc)
                t0 = time.perf_counter()
                r = quorvel.dask.fit(client, z, series=lab, model="shared", accelerate=acc,
                                     task_steps=5000)
                wall = time.perf_counter() - t0
                assert r.lfdr.tobytes() == want.lfdr.tobytes(), (name, acc)
                got[acc] = (r.fits[0].e_steps + 1, wall)
            (r0, w0), (r1, w1) = got[False], got[True]
            print(f"{name:24} {r0:12d} {r1:12d} {r1 / r0:6.2f} {w0:8.2f} {w1:8.2f}", flush=True)


if __name__ == "__main__":
    main()
