#!/usr/bin/env python3
"""Runs the benchmark and prints the table of docs/performance.md: each routine's ns per step beside its
portable scalar kernel and its machine-limit probe, with the ratios (the repetitions of all of
them interleaved at random, so that a burst of load elsewhere does not fall on one of them).
With --against, runs a second build's benchmark (say, before a change) in turns with the first
and prints the two side by side instead: on a shared, noisy machine only such interleaved runs
compare fairly. With --paths, prints the SIMD kernels of calLfdr and calGamma side by side
instead, their repetitions interleaved at random in one run.

usage: bench/table.py BENCH_BINARY [--repetitions N] [--against OTHER_BENCH_BINARY | --paths]
"""
import json
import statistics
import subprocess
import sys

ROUTINES = [
    # routine, scalar kernel, probes (the slower of them is the limit)
    ("calAlpha", "alpha_scalar", ["alpha_chain_probe"]),
    ("calBeta", "beta_scalar", ["beta_chain_probe"]),
    ("calLfdr", "lfdr_scalar", ["lfdr_divide_probe", "lfdr_stream_probe"]),
    ("calGamma", "gamma_scalar", ["gamma_divide_probe", "gamma_stream_probe"]),
]


def run(binary, reps, only=None, interleave=False):
    """Median ns per step of every benchmark, keyed by (name without BM_, size)."""
    args = [binary, "--benchmark_format=json", "--benchmark_repetitions=" + str(reps),
            "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2"]
    if only:
        args.append("--benchmark_filter=" + only)
    if interleave:
        args.append("--benchmark_enable_random_interleaving=true")
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    median = {}
    for b in json.loads(out)["benchmarks"]:
        # One repetition reports no aggregates: its single run is the median.
        wanted = b.get("aggregate_name") == "median" or (reps == 1 and b.get("run_type") == "iteration")
        if wanted and "ns_per_step" in b:
            name, size = b["run_name"].split("/")
            median[(name[3:], int(size))] = b["ns_per_step"] * 1e9
    return median


def table(median):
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


def compare(binary, other, reps):
    # Routines and kernels only (no probes), one repetition of each build in turn.
    only = "BM_(cal[A-Za-z]+|[a-z]+_(scalar|sse2|avx2|avx512))/"
    runs = {binary: [], other: []}
    for _ in range(reps):
        for b in (other, binary):
            runs[b].append(run(b, 1, only))
    keys = sorted(set(runs[binary][0]) & set(runs[other][0]))
    print("| benchmark | n | against ns/step | this ns/step | this / against |")
    print("|---|---:|---:|---:|---:|")
    for name, n in keys:
        a = statistics.median(r[(name, n)] for r in runs[other])
        t = statistics.median(r[(name, n)] for r in runs[binary])
        print(f"| {name} | {n} | {a:.3f} | {t:.3f} | {t / a:.3f} |")


PATHS = ["sse2", "avx2", "avx512"]


def paths(binary, reps):
    # A kernel this CPU lacks reports an error and no figures: its column shows "-".
    median = run(binary, reps, "BM_(cal(Lfdr|Gamma)|(lfdr|gamma)_(sse2|avx2|avx512))/", interleave=True)
    sizes = sorted({s for (_, s) in median})
    print("| routine | n | " + " | ".join(p + " ns/step" for p in PATHS) + " | avx512 / avx2 | exported ns/step |")
    print("|---|---:|" + "---:|" * (len(PATHS) + 2))
    for routine, family in (("calLfdr", "lfdr"), ("calGamma", "gamma")):
        for n in sizes:
            got = [median.get((f"{family}_{p}", n)) for p in PATHS]
            cells = [f"{v:.3f}" if v is not None else "-" for v in got]
            a2, a5 = got[1], got[2]
            ratio = f"{a5 / a2:.2f}" if a2 and a5 else "-"
            r = median.get((routine, n))
            print(f"| {routine} | {n} | " + " | ".join(cells) + f" | {ratio} | {r:.3f} |")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    reps = 5
    if "--repetitions" in sys.argv:
        reps = int(sys.argv[sys.argv.index("--repetitions") + 1])
    if "--against" in sys.argv:
        compare(sys.argv[1], sys.argv[sys.argv.index("--against") + 1], reps)
    elif "--paths" in sys.argv:
        paths(sys.argv[1], reps)
    else:
        table(run(sys.argv[1], reps, interleave=True))


if __name__ == "__main__":
    main()
