#!/usr/bin/env python3
"""Where a run's wall time goes across its threads: samples the command with `perf record` (CPU
clock, every thread) and prints, per slice of the wall, how many CPUs its threads kept busy,
then the stretches where at most one was, with the functions they were in. Serial stretches
are what bounds the ratio of a run on many threads to one on a single thread.

usage: bench/utilization.py [--slice MS] [--hz HZ] -- COMMAND [ARG ...]
  e.g. bench/utilization.py -- taskset -c 4-11 build/apps/quorvel-lfdr study.csv.gz \\
           --series chrom --keep snp,pos --threads 8 --output /dev/null
(perf from Debian's linux-perf; as root, or with kernel.perf_event_paranoid at most 1)
"""
import collections
import os
import subprocess
import sys
import tempfile


def main():
    args = sys.argv[1:]
    slice_ms, hz = 50.0, 2000
    while args and args[0] != "--":
        flag = args.pop(0)
        if flag == "--slice":
            slice_ms = float(args.pop(0))
        elif flag == "--hz":
            hz = int(args.pop(0))
        else:
            sys.exit(__doc__)
    if not args or len(args) < 2:
        sys.exit(__doc__)
    command = args[1:]
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        subprocess.run(["perf", "record", "-q", "-F", str(hz), "-e", "cpu-clock", "-o", data, "--"] + command,
                       check=True, stdout=subprocess.DEVNULL)
        out = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,ip,sym"], check=True,
                             capture_output=True, text=True).stdout
    samples = []
    for line in out.splitlines():
        parts = line.split(None, 3)  # tid, time:, ip, symbol
        if len(parts) < 3 or not parts[1].endswith(":"):
            continue
        samples.append((float(parts[1][:-1]), parts[0], parts[3].strip() if len(parts) > 3 else "?"))
    if not samples:
        sys.exit("no samples")
    t0 = samples[0][0]
    width = slice_ms / 1000.0
    busy = collections.Counter()
    where = collections.defaultdict(collections.Counter)
    for t, _, sym in samples:
        b = int((t - t0) / width)
        busy[b] += 1
        where[b][sym or "?"] += 1
    full = hz * width  # samples of one CPU busy for a whole slice
    last = max(busy)
    print(f"{'from s':>7} {'CPUs busy':>9}")
    for b in range(last + 1):
        print(f"{b * width:7.2f} {busy[b] / full:9.2f}")
    print(f"\nstretches with at most one CPU busy ({slice_ms:g} ms slices):")
    b = 0
    while b <= last:
        if busy[b] / full <= 1.05:
            e = b
            top = collections.Counter()
            while e <= last and busy[e] / full <= 1.05:
                top.update(where[e])
                e += 1
            names = ", ".join(f"{s} {n * 100 // max(1, sum(top.values()))} %" for s, n in top.most_common(3))
            print(f"  {b * width:6.2f} .. {e * width:6.2f} s: {names}")
            b = e
        else:
            b += 1


if __name__ == "__main__":
    main()
