#!/usr/bin/env python3
"""--components auto beside a fixed number of components: quorvel-lfdr's wall time on one study
(median of rounds taken in turns, so that the machine's load falls alike on both), and a check
that the automatic choice is the full search's, i.e. bit for bit the fit with the fixed number of
components (1 .. 5) that has the lowest BIC, for each series under the per-series model.

usage: bench/auto_components.py QUORVEL_LFDR STUDY.csv [--rounds N] [--threads T] [ARG ...]
  STUDY.csv: e.g. quorvel_make_study --rows 1e6 --series 22 > study.csv (columns series,
  position, z); further ARGs go to every run (e.g. --null theoretical).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(prog, csv, model, comps, threads, extra, tmp):
    params = os.path.join(tmp, "p.json")
    t0 = time.perf_counter()
    subprocess.run([prog, csv, "--series", "series", "--position", "position", "--model", model,
                    "--components", str(comps), "--threads", str(threads), "--quiet",
                    "--output", os.path.join(tmp, "o.csv"), "--params", params] + extra, check=True)
    wall = time.perf_counter() - t0
    with open(os.path.join(tmp, "o.csv"), "rb") as f:
        table = f.read()
    return wall, json.load(open(params)), table


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    prog, csv, rounds, threads, extra = args[0], args[1], 3, 8, []
    rest = args[2:]
    while rest:
        a = rest.pop(0)
        if a == "--rounds":
            rounds = int(rest.pop(0))
        elif a == "--threads":
            threads = int(rest.pop(0))
        else:
            extra.append(a)
    with tempfile.TemporaryDirectory() as tmp:
        for model in ["shared", "per-series"]:
            times = {2: [], "auto": []}
            for _ in range(rounds):
                for comps in (2, "auto"):
                    times[comps].append(run(prog, csv, model, comps, threads, extra, tmp)[0])
            t2, ta = statistics.median(times[2]), statistics.median(times["auto"])
            # the full search: every fixed L, the lowest BIC per series
            _, auto, auto_table = run(prog, csv, model, "auto", threads, extra, tmp)
            fixed = {L: run(prog, csv, model, L, threads, extra, tmp) for L in range(1, 6)}
            same = True
            for i, s in enumerate(auto["series"]):
                best = min(range(1, 6), key=lambda L: (fixed[L][1]["series"][i]["bic"], L))
                b = fixed[best][1]["series"][i]
                same &= (s["bic"], s["loglik"]) == (b["bic"], b["loglik"])
            if model == "shared":
                best = min(range(1, 6), key=lambda L: (fixed[L][1]["series"][0]["bic"], L))
                same &= fixed[best][2] == auto_table
            chosen = sorted(set(s["params"]["components"] for s in auto["series"]))
            print(f"{model:10}  L = 2 {t2:6.2f} s  auto {ta:6.2f} s  ratio {ta / t2:5.2f}   "
                  f"E-steps auto {sum(s['e_steps'] for s in auto['series'][:1 if model == 'shared' else None])}"
                  f"  same choice as the full search: {same}  (chosen: {chosen})", flush=True)


if __name__ == "__main__":
    main()
