"""Benchmark of quorvel.dask.fit against quorvel.fit in one process: per-series fits of a study
on LocalClusters of 1, 2 and 4 worker processes (one thread each) against quorvel.fit with as
many threads, and the shared model's cost per EM iteration on the cluster and in process.

The shared model is timed twice on the cluster: with Dask's default worker environment, whose
MALLOC_TRIM_THRESHOLD_ of 64 KiB makes glibc hand the engine's per-call E-step scratch back to
the system after every call (and fault it in again on the next), and with the thresholds of
TUNED below, which keep it in the heap.

    QUORVEL_LIBRARY=build/libquorvel.so.1 QUORVEL_FIT_LIBRARY=build/engine/libquorvel_fit.so.1 \
        /usr/bin/python3 bench/dask_bench.py [--series 2000] [--steps 5000] [--workers 1,2,4]

(or with the package installed). Each pair of timings is taken side by side, the in-process
fit first; the ratios are what to compare on a shared machine. Every cluster result is checked
to be the same bits as the in-process one.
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
import dask  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402


# Worker environment that keeps the E-step's scratch in the heap (see docs/dask.md).
TUNED = {"MALLOC_TRIM_THRESHOLD_": str(16 << 20), "MALLOC_MMAP_THRESHOLD_": str(4 << 20)}
DEFAULT = {k: str(v) for k, v in dask.config.get("distributed.nanny.pre-spawn-environ").items()}


def cluster(workers, environ):
    # A Nanny takes these variables from os.environ before its configuration, and a local one
    # writes its own into os.environ: so both are set, and the variables of the other kind of
    # cluster removed.
    for k in set(TUNED) | set(DEFAULT):
        os.environ.pop(k, None)
    os.environ.update(environ)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": dict(environ)}):
        c = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         dashboard_address=":0", silence_logs=50)
    return c, Client(c)


def simulate(series, steps, seed=1):
    """series two-state chains of steps steps each (N(0, 1) null, N(3, 1) signal), all
    advanced together; returns z and the series code of every step, series after series."""
    rng = np.random.default_rng(seed)
    state = np.zeros(series, dtype=bool)
    z = np.empty((series, steps))
    for t in range(steps):
        u = rng.random(series)
        state = np.where(state, u >= 0.2, u < 0.03)
        z[:, t] = rng.normal(size=series) + 3.0 * state
    return z.reshape(-1), np.repeat(np.arange(series, dtype=np.int32), steps)


def same_bits(a, b):
    return (a.lfdr.tobytes() == b.lfdr.tobytes() and a.qvalue.tobytes() == b.qvalue.tobytes()
            and np.float64(a.loglik).tobytes() == np.float64(b.loglik).tobytes()
            and all(x.params.means.tobytes() == y.params.means.tobytes()
                    and x.iterations == y.iterations for x, y in zip(a.fits, b.fits)))


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return time.perf_counter() - t, r


def shared_times(client, z, codes, k, short, long):
    """Shared fits of exactly `short` and `long` EM iterations, in process (k threads) and on
    the cluster, side by side; returns the cost per iteration of each (the slope, free of the
    fixed costs of a fit) and whether the bits agree."""
    out, ok = [], True
    for it in (short, long):
        kw = {"model": "shared", "max_iter": it, "tol": 1e-12}  # tol never met: `it` iterations
        t_local, want = timed(lambda: quorvel.fit(z, series=codes, threads=k, **kw))
        t_dask, got = timed(lambda: quorvel.dask.fit(client, z, series=codes, **kw))
        ok = ok and same_bits(got, want)
        out.append((t_local, t_dask))
    span = long - short
    return (out[1][0] - out[0][0]) / span, (out[1][1] - out[0][1]) / span, ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--series", type=int, default=2000)
    ap.add_argument("--steps", type=int, default=5000)
    ap.add_argument("--workers", default="1,2,4")
    ap.add_argument("--shared-iterations", default="5,25",
                    help="two iteration counts; the shared model's cost per iteration is the "
                    "difference of their times over the difference of the counts")
    args = ap.parse_args()
    warnings.simplefilter("ignore", quorvel.QuorvelWarning)
    warnings.simplefilter("ignore", DeprecationWarning)
    z, codes = simulate(args.series, args.steps)
    short, long = (int(v) for v in args.shared_iterations.split(","))
    print(f"study: {args.series} series x {args.steps} steps; engine {quorvel.engine_path()}")
    rows = []
    for k in [int(w) for w in args.workers.split(",")]:
        cl, client = cluster(k, DEFAULT)
        try:
            # the workers load the engine and warm up, under both models
            for m in ("per-series", "shared"):
                quorvel.dask.fit(client, z[:20000], series=codes[:20000], model=m, max_iter=3)
            t_local, want = timed(lambda: quorvel.fit(z, series=codes, threads=k))
            t_dask, got = timed(lambda: quorvel.dask.fit(client, z, series=codes))
            ok = same_bits(got, want)
            sl, sd, ok2 = shared_times(client, z, codes, k, short, long)
        finally:
            client.close()
            cl.close()
        cl, client = cluster(k, {**DEFAULT, **TUNED})
        try:
            for m in ("per-series", "shared"):
                quorvel.dask.fit(client, z[:20000], series=codes[:20000], model=m, max_iter=3)
            sl2, st, ok3 = shared_times(client, z, codes, k, short, long)
        finally:
            client.close()
            cl.close()
        ok = ok and ok2 and ok3
        rows.append((k, t_local, t_dask, sl, sd, sl2, st, ok))
        print(f"workers {k}: per-series {t_local:.2f} s in process, {t_dask:.2f} s on the "
              f"cluster; shared, s per iteration: {sl:.3f} in process, {sd:.3f} on the "
              f"cluster; again {sl2:.3f}, {st:.3f} on the tuned cluster; same bits: {ok}",
              flush=True)
    print()
    print("Per-series model:")
    print()
    print("| workers = threads | in process (s) | on the cluster (s) | cluster / in process | "
          "cluster speed-up vs 1 worker |")
    print("|---:|---:|---:|---:|---:|")
    base = rows[0][2]
    for k, tl, td, *_ in rows:
        print(f"| {k} | {tl:.1f} | {td:.1f} | {td / tl:.2f} | {base / td:.2f}x |")
    print()
    print(f"Shared model, ms per EM iteration (fits of {short} and {long} iterations):")
    print()
    print("| workers = threads | in process | cluster, Dask's default environment | overhead "
          "| in process | cluster, tuned environment | overhead |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for k, _, _, sl, sd, sl2, st, _ in rows:
        ms = [1e3 * v for v in (sl, sd, sd - sl, sl2, st, st - sl2)]
        print(f"| {k} | " + " | ".join(f"{v:.0f}" for v in ms) + " |")
    if not all(r[-1] for r in rows):
        print("the cluster's results differ from the in-process ones", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
