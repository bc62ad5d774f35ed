#!/usr/bin/env python3
"""Writes a simulated study as a gzipped table `snp,chrom,pos,z` for quorvel-lfdr's I/O and
whole-run benchmarks (bench/cli_bench.sh). The model follows bench/study.h's: S series of
unequal lengths (shares proportional to 2S - s, longest first), each a two-state chain
(0->1 = 0.02, 1->0 = 0.15) with a N(0,1) null and a 0.6 N(2.5,1) + 0.4 N(-2,0.8^2) signal;
positions 100, 200, ... within a series.

Usage: python3 bench/make_table.py ROWS SERIES OUT.csv.gz [SEED]
"""
import gzip
import random
import sys


def main():
    rows, S, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 2026)
    gauss, rand = rng.gauss, rng.random
    weights = sum(2 * S - s for s in range(S))
    left, snp = rows, 0
    with gzip.open(out, "wt", compresslevel=6, newline="\n") as f:
        f.write("snp,chrom,pos,z\n")
        for s in range(S):
            n = left if s + 1 == S else int(rows * (2 * S - s) / weights)
            left -= n
            chrom = f"chr{s + 1}"
            state, buf = 0, []
            for t in range(n):
                if state == 0:
                    z = gauss(0.0, 1.0)
                else:
                    z = gauss(2.5, 1.0) if rand() < 0.6 else gauss(-2.0, 0.8)
                snp += 1
                buf.append(f"rs{snp},{chrom},{100 * (t + 1)},{z!r}\n")
                if len(buf) >= 100000:
                    f.write("".join(buf))
                    buf.clear()
                state = (1 if rand() < 0.02 else 0) if state == 0 else (0 if rand() < 0.15 else 1)
            f.write("".join(buf))


if __name__ == "__main__":
    main()
