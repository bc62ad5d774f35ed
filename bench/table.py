#!/usr/bin/env python3
"""Runs the benchmark and prints the README's table: each routine's ns per step beside its
portable scalar kernel and its machine-limit probe, with the ratios.

usage: bench/table.py BENCH_BINARY [--repetitions N]
"""
import json
import subprocess
import sys

ROUTINES = [
    # routine, scalar kernel, probes (the slower of them is the limit)
    ("calAlpha", "alpha_scalar", ["alpha_chain_probe"]),
    ("calBeta", "beta_scalar", ["beta_chain_probe"]),
    ("calLfdr", "lfdr_scalar", ["lfdr_divide_probe", "lfdr_stream_probe"]),
    ("calGamma", "gamma_scalar", ["gamma_divide_probe", "gamma_stream_probe"]),
]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    reps = "5"
    if "--repetitions" in sys.argv:
        reps = sys.argv[sys.argv.index("--repetitions") + 1]
    out = subprocess.run(
        [sys.argv[1], "--benchmark_format=json", "--benchmark_repetitions=" + reps,
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"],
        check=True, capture_output=True, text=True).stdout
    median = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median" and "ns_per_step" in b:
            name, size = b["run_name"].split("/")
            median[(name[3:], int(size))] = b["ns_per_step"] * 1e9
    sizes = sorted({s for (_, s) in median})
    print("| routine | n | ns/step | scalar ns/step | scalar / routine | limit ns/step (probe) | routine / limit |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for routine, scalar, probes in ROUTINES:
        for n in sizes:
            r, s = median.get((routine, n)), median.get((scalar, n))
            lim = [(median[(p, n)], p) for p in probes if (p, n) in median]
            if r is None or s is None or not lim:
                continue
            limit, probe = max(lim)
            print(f"| {routine} | {n} | {r:.2f} | {s:.2f} | {s / r:.2f}x | {limit:.2f} ({probe.split('_')[1]}) | {r / limit:.2f} |")


if __name__ == "__main__":
    main()
