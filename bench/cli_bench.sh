#!/usr/bin/env bash
# quorvel-lfdr at study scale: a gzipped table of ROWS rows in 22 series (bench/make_table.py),
# run with 8 threads and with 1, output to /dev/null and to a file; prints the program's phase
# times, wall time and peak memory (/usr/bin/time -v) of each run. BGZF=1 makes and reads the
# table as blocked gzip (bgzip's form) instead of one gzip member, PLAIN=1 as plain text.
# Usage: [BGZF=1 | PLAIN=1] bench/cli_bench.sh path/to/quorvel-lfdr [ROWS] [WORKDIR]
set -euo pipefail
exe=$1
rows=${2:-10000000}
work=${3:-build-bench-cli}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if [ "${PLAIN:-0}" = 1 ]; then
  table="$work/study$rows.csv"
  gz="$work/study$rows.csv.gz"
  [ -f "$gz" ] || /usr/bin/python3 "$here/make_table.py" "$rows" 22 "$gz"
  [ -f "$table" ] || gzip -dc "$gz" > "$table"
elif [ "${BGZF:-0}" = 1 ]; then
  table="$work/study$rows.bgzf.csv.gz"
  [ -f "$table" ] || /usr/bin/python3 "$here/make_table.py" --bgzf "$rows" 22 "$table"
else
  table="$work/study$rows.csv.gz"
  [ -f "$table" ] || /usr/bin/python3 "$here/make_table.py" "$rows" 22 "$table"
fi
run() {
  local label=$1; shift
  /usr/bin/time -v "$exe" "$table" --series chrom --keep snp,pos "$@" 2> "$work/run.log" || { cat "$work/run.log"; exit 1; }
  local phases wall rss
  phases=$(grep -E '^  time:' "$work/run.log" | sed 's/^  time: //')
  wall=$(grep 'Elapsed (wall clock)' "$work/run.log" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/run.log" | awk '{print $NF}')
  printf '%-34s wall %s  %s  peak %d MB (%d bytes/row)\n' "$label" "$wall" "$phases" \
    $((rss / 1024)) $((rss * 1024 / rows))
}
run "--threads 8, output /dev/null" --threads 8 --output /dev/null
run "--threads 1, output /dev/null" --threads 1 --output /dev/null
run "--threads 8, output to a file" --threads 8 --output "$work/out.csv"
run "--threads 8, output gzip" --threads 8 --output "$work/out.csv.gz"
run "all cores, output /dev/null" --output /dev/null
rm -f "$work/out.csv" "$work/out.csv.gz"
