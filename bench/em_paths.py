#!/usr/bin/env python3
"""Times one EM iteration of the engine and the library's pass (quorvel_em_bench) on each SIMD
path, in turns: the widest the CPU has, then AVX2 and the baseline, narrowed for the whole
process through glibc's feature table (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,...), which the
library and the engine both ask. Prints the medians of the rounds, in ms.

usage: bench/em_paths.py EM_BENCH_BINARY [--rounds N]
"""
import json
import os
import statistics
import subprocess
import sys

MASKS = [("widest", ""), ("AVX2", "glibc.cpu.hwcaps=-AVX512F"),
         ("baseline", "glibc.cpu.hwcaps=-AVX512F,-AVX2")]


def run(binary, tunables):
    env = dict(os.environ, GLIBC_TUNABLES=tunables)
    out = subprocess.run([binary, "--benchmark_filter=em_iteration|library_pass",
                          "--benchmark_format=json", "--benchmark_min_time=0.5"],
                         check=True, capture_output=True, text=True, env=env).stdout
    return {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    rounds = 5
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
    times = {name: [] for name, _ in MASKS}
    for _ in range(rounds):
        for name, tunables in MASKS:
            times[name].append(run(sys.argv[1], tunables))
    print("| benchmark | " + " | ".join(f"{name} ms" for name, _ in MASKS) + " | widest / AVX2 |")
    print("|---|" + "---:|" * (len(MASKS) + 1))
    for bench in times["widest"][0]:
        med = [statistics.median(r[bench] for r in times[name]) for name, _ in MASKS]
        print(f"| {bench} | " + " | ".join(f"{m:.2f}" for m in med) + f" | {med[0] / med[1]:.3f} |")


if __name__ == "__main__":
    main()
