#!/usr/bin/python3
"""The same whole-study fit from the libraries that `pip install ./python` builds and from those
of a CMake build, side by side: each round runs one process per build in turn (the two copies
share a soname, so they cannot both be loaded in one process), each timing the fit on one
thread after a warm-up fit; prints every build's median and best time, their ratio, and whether
the two gave the same lfdr bits.

Run: /usr/bin/python3 bench/package_fit.py [--build build] [--venv DIR] [--rows 200000]
                                           [--series 4] [--rounds 5] [--reps 3]
Without --venv the package is pip-installed into a temporary venv first (about 10 s)."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"

# Runs in each child: a simulated study (two-state chains, a normal null and a two-normal
# signal, series of unequal lengths), one warm-up fit, then `reps` timed fits on one thread.
CHILD = r"""
import hashlib, json, sys, time, warnings
import numpy as np
import quorvel
rows, series, reps = map(int, sys.argv[1:4])
rng = np.random.default_rng(2026)
lengths = np.array([2 * series - s for s in range(series)], float)
lengths = np.floor(rows * lengths / lengths.sum()).astype(int)
lengths[-1] += rows - lengths.sum()
label = np.repeat(np.arange(series), lengths)
u = rng.random(rows)
state = np.empty(rows, np.int8)
s = 0
for t in range(rows):
    state[t] = s
    s = (u[t] < 0.02) if s == 0 else not (u[t] < 0.15)
signal = np.where(rng.random(rows) < 0.6, 2.5 + rng.standard_normal(rows),
                  -2.0 + 0.8 * rng.standard_normal(rows))
z = np.where(state == 1, signal, rng.standard_normal(rows))
warnings.simplefilter("ignore", quorvel.QuorvelWarning)
f = quorvel.fit(z, series=label, threads=1)
times = []
for _ in range(reps):
    t0 = time.perf_counter()
    f = quorvel.fit(z, series=label, threads=1)
    times.append(time.perf_counter() - t0)
print(json.dumps({"engine": quorvel.engine_path(), "times": times,
                  "iterations": f.iterations,
                  "lfdr": hashlib.sha256(f.lfdr.tobytes()).hexdigest()}))
"""


def clean_env():
    return {k: v for k, v in os.environ.items()
            if not k.startswith("QUORVEL_") and k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}


def pip_install(venv):
    env = clean_env()
    subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", venv], check=True, env=env)
    subprocess.run([os.path.join(venv, "bin", "pip"), "install", "-q", "--no-build-isolation",
                    "--no-index", os.path.join(ROOT, "python")], check=True, env=env, cwd=venv)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the CMake build folder")
    ap.add_argument("--venv", help="a venv where the package is pip-installed already")
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--series", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reps", type=int, default=3, help="timed fits per process")
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    core = os.path.join(build, "libquorvel.so.1")
    engine = os.path.join(build, "engine", "libquorvel_fit.so.1")
    for p in (core, engine):
        if not os.path.exists(p):
            sys.exit(f"{p}: no such file; build the CMake project first "
                     "(cmake --workflow --preset default)")
    with tempfile.TemporaryDirectory() as tmp:
        venv = a.venv
        if not venv:
            venv = os.path.join(tmp, "venv")
            print(f"pip install ./python into {venv} ...", flush=True)
            pip_install(venv)
        elif not os.path.exists(os.path.join(venv, "bin", "python")):
            sys.exit(f"{venv}: no bin/python; give a venv where the package is pip-installed")
        env = clean_env()
        cmake_env = dict(env, PYTHONPATH=os.path.join(ROOT, "python"), QUORVEL_LIBRARY=core,
                         QUORVEL_FIT_LIBRARY=engine)
        builds = {"pip": ([os.path.join(venv, "bin", "python")], env, tmp),
                  "cmake": ([PYTHON], cmake_env, tmp)}
        runs = {name: [] for name in builds}
        for r in range(a.rounds):
            for name, (cmd, e, cwd) in builds.items():
                out = subprocess.run(cmd + ["-c", CHILD, str(a.rows), str(a.series), str(a.reps)],
                                     env=e, cwd=cwd, capture_output=True, text=True)
                if out.returncode != 0:
                    sys.exit(f"{name}: the fit failed:\n{out.stderr}")
                runs[name].append(json.loads(out.stdout))

    print(f"{a.rows} rows in {a.series} series, one thread, {a.rounds} rounds of {a.reps} fits "
          f"per build, the builds in turn")
    med = {}
    for name, rs in runs.items():
        times = [t for r in rs for t in r["times"]]
        med[name] = statistics.median(times)
        print(f"  {name:6} {rs[0]['engine']}\n         median {med[name]:.3f} s, "
              f"best {min(times):.3f} s, at most {rs[0]['iterations']} EM iterations a series")
    same = len({r["lfdr"] for rs in runs.values() for r in rs}) == 1
    print(f"pip / cmake: {med['pip'] / med['cmake']:.3f} (medians); "
          f"lfdr bits {'the same' if same else 'DIFFER'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
