#!/usr/bin/env python3
"""The cost of spacing by position: one E-step with per-move transitions over one with a single
matrix (quorvel_em_bench's BM_estep/1/x over BM_estep/0/x, x the null: 0 theoretical, 1 the t),
on each SIMD path (narrowed through GLIBC_TUNABLES as in em_paths.py), for one or more builds
run in turns on one pinned core. Prints per path and build the medians of the one-matrix and
the spaced times (ms) and of the rounds' ratios, with their range.

usage: bench/estep_ratios.py EM_BENCH[,EM_BENCH...] [ROUNDS] [CORE] [PATHS]
       (ROUNDS 5, CORE 3, PATHS a comma-separated subset of widest,AVX2,baseline)
"""
import json
import os
import statistics
import subprocess
import sys

MASKS = [("widest", ""), ("AVX2", "glibc.cpu.hwcaps=-AVX512F"),
         ("baseline", "glibc.cpu.hwcaps=-AVX512F,-AVX2")]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bins = sys.argv[1].split(",")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    core = sys.argv[3] if len(sys.argv) > 3 else "3"
    wanted = sys.argv[4].split(",") if len(sys.argv) > 4 else [m[0] for m in MASKS]
    masks = [m for m in MASKS if m[0] in wanted]
    res = {}
    for _ in range(rounds):
        for name, tunables in masks:
            for b in bins:
                env = dict(os.environ, GLIBC_TUNABLES=tunables)
                out = subprocess.run(["taskset", "-c", core, b, "--benchmark_filter=estep",
                                      "--benchmark_format=json", "--benchmark_min_time=0.3"],
                                     check=True, capture_output=True, text=True, env=env).stdout
                times = {x["run_name"]: x["real_time"] for x in json.loads(out)["benchmarks"]}
                res.setdefault((b, name), []).append(times)
    for name, _ in masks:
        for b in bins:
            rs = res[(b, name)]
            line = f"{name:8s} {b}"
            for null in "01":
                one = [x[f"BM_estep/0/{null}"] for x in rs]
                spaced = [x[f"BM_estep/1/{null}"] for x in rs]
                q = [s / h for s, h in zip(spaced, one)]
                line += (f" | null {null}: one {statistics.median(one):6.2f} spaced "
                         f"{statistics.median(spaced):6.2f} ratio {statistics.median(q):.3f} "
                         f"[{min(q):.3f}, {max(q):.3f}]")
            print(line)


if __name__ == "__main__":
    main()
