"""Round trips of quorvel.dask.fit's shared model per EM iteration: the messages this process
(the client) writes to and reads from the cluster per iteration, and the milliseconds per
iteration, on a study small enough that its E-steps cost little beside the messages. The
scheduler and the workers run in processes of their own (dask scheduler, dask worker), so every
message counted here is the client's.

    QUORVEL_LIBRARY=build/libquorvel.so.1 QUORVEL_FIT_LIBRARY=build/engine/libquorvel_fit.so.1 \
        /usr/bin/python3 bench/dask_rounds.py [--workers 2] [--series 8] [--steps 4000] \
        [--iterations 5,45] [--kw task_steps=4000 ...]

Each figure is the slope between fits of the two iteration counts (tol 1e-12 is never met, so
each fit runs exactly that many iterations), free of a fit's fixed costs. --kw passes further
keyword arguments to quorvel.dask.fit (numbers are read as numbers). Every result is checked
to be the same bits as quorvel.fit in this process.
"""
import argparse
import os
import subprocess
import sys
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import quorvel  # noqa: E402
import quorvel.dask  # noqa: E402
from distributed import Client  # noqa: E402
from distributed.comm import tcp  # noqa: E402

COUNTS = {"write": 0, "read": 0}


def _counting(name, fn):
    async def wrapped(self, *args, **kwargs):
        COUNTS[name] += 1
        return await fn(self, *args, **kwargs)
    return wrapped


tcp.TCP.write = _counting("write", tcp.TCP.write)
tcp.TCP.read = _counting("read", tcp.TCP.read)


def start_cluster(workers):
    """A scheduler and `workers` single-threaded workers as processes of their own."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    sched = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                              "--host", "127.0.0.1", "--port", "0", "--dashboard-address", ":0",
                              "--scheduler-file", f"/tmp/quorvel-rounds-{os.getpid()}.json"],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = f"/tmp/quorvel-rounds-{os.getpid()}.json"
    deadline = time.monotonic() + 60
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.1)
    procs = [sched]
    for _ in range(workers):
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       "--scheduler-file", path, "--nthreads", "1",
                                       "--nworkers", "1", "--dashboard-address", ":0"],
                                      env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    client = Client(scheduler_file=path)
    client.wait_for_workers(workers, timeout=60)
    return procs, client, path


def value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return None if text == "None" else text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--series", type=int, default=8)
    ap.add_argument("--steps", type=int, default=4000)
    ap.add_argument("--iterations", default="5,45")
    ap.add_argument("--kw", nargs="*", default=[])
    args = ap.parse_args()
    kw = {k: value(v) for k, v in (item.split("=", 1) for item in args.kw)}
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)
    z = rng.normal(size=args.series * args.steps)
    z[rng.random(z.size) < 0.1] += 3
    lab = np.repeat(np.arange(args.series), args.steps)
    short, long = (int(v) for v in args.iterations.split(","))
    procs, client, path = start_cluster(args.workers)
    try:
        quorvel.dask.fit(client, z, series=lab, model="shared", max_iter=2, **kw)  # warm up
        rows = []
        for it in (short, long):
            opts = {"model": "shared", "max_iter": it, "tol": 1e-12}
            want = quorvel.fit(z, series=lab, threads=1, **opts)
            before = dict(COUNTS)
            t = time.perf_counter()
            got = quorvel.dask.fit(client, z, series=lab, **opts, **kw)
            dt = time.perf_counter() - t
            if got.lfdr.tobytes() != want.lfdr.tobytes() or got.iterations != it:
                print("the cluster's result differs from quorvel.fit's", file=sys.stderr)
                return 1
            rows.append((COUNTS["write"] - before["write"], COUNTS["read"] - before["read"], dt))
        span = long - short
        w = (rows[1][0] - rows[0][0]) / span
        r = (rows[1][1] - rows[0][1]) / span
        ms = 1e3 * (rows[1][2] - rows[0][2]) / span
        print(f"{args.workers} workers, {args.series} series x {args.steps} steps, "
              f"kw {kw or '{}'}: per EM iteration the client writes {w:.2f} and reads {r:.2f} "
              f"messages, {ms:.2f} ms; a fit of {short} iterations: {rows[0][0]} writes, "
              f"{rows[0][1]} reads, {rows[0][2]:.2f} s")
    finally:
        client.close()
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            p.wait()
        if os.path.exists(path):
            os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
