#!/usr/bin/env bash
# Two builds of quorvel-lfdr in turns on the tables that bench/cli_bench.sh makes in WORKDIR
# (run it once first, plain, BGZF=1 and PLAIN=1): each round, each input, each program, with
# --threads 8 and --threads 1, output to /dev/null; one line a run with the program's phase
# times, the wall time and the peak memory (/usr/bin/time -v).
# Usage: bench/cli_turns.sh OLD/quorvel-lfdr NEW/quorvel-lfdr [WORKDIR] [ROUNDS] [ROWS]
set -euo pipefail
old=$1 new=$2 work=${3:-build-bench-cli} rounds=${4:-3} rows=${5:-10000000}
for round in $(seq 1 "$rounds"); do
  for input in "study$rows.csv.gz" "study$rows.bgzf.csv.gz" "study$rows.csv"; do
    for exe in "$old" "$new"; do
      for t in 8 1; do
        /usr/bin/time -v "$exe" "$work/$input" --series chrom --keep snp,pos --threads $t --output /dev/null \
          2> "$work/turns.log" || { cat "$work/turns.log"; exit 1; }
        phases=$(grep -E '^  time:' "$work/turns.log" | sed 's/^  time: //')
        wall=$(grep 'Elapsed (wall clock)' "$work/turns.log" | awk '{print $NF}')
        rss=$(grep 'Maximum resident set size' "$work/turns.log" | awk '{print $NF}')
        echo "$round $input $exe --threads $t wall $wall | $phases | peak $((rss / 1024)) MB ($((rss * 1024 / rows)) bytes/row)"
      done
    done
  done
done
