#!/bin/sh
# ctest bindings.r.native: the package built the R way with CFLAGS, CXXFLAGS and CXX17FLAGS
# = -O3 -march=native (a temporary Makevars through R_MAKEVARS_USER, as a user's ~/.R/Makevars
# would say), with R's compilers and again with clang where it is installed, must contain no
# fused multiply-add, must give the CMake build's digest of the four routines (host_digest loads
# the package's shared object by path and calls them by name), and its quorvel_fit must give
# the CLI's lfdr and q-values bit for bit on a two-series table.
# Usage: native.sh R_HOME_BIN SOURCE_DIR WORK_DIR HOST_DIGEST LIBQUORVEL CLI OBJDUMP
set -eu
rbin=$1 src=$2 work=$3 digest=$4 libq=$5 cli=$6 objdump=$7
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
rm -rf "$work" && mkdir -p "$work"
cd "$work"

# The test has teeth only where -march=native fuses: a plain a*b+c must become an FMA here.
cxx=$("$rbin/R" CMD config CXX17)
printf 'double f(double a, double b, double c) { return a * b + c; }\n' > control.cpp
$cxx -O3 -march=native -c control.cpp -o control.o
if ! "$objdump" -d control.o | grep -q vfmadd; then
  echo "skipped: -O3 -march=native makes no fused multiply-adds on this CPU, so there is nothing to catch"
  exit 77
fi
if [ ! -x "$cli" ] || ! "$cli" --help 2>&1 | grep -q -- '--series'; then
  cli=
fi
python=$(command -v python3 || true)
if [ -n "$cli" ] && [ -z "$python" ]; then
  echo "the fit comparison needs python3 to read the CLI's decimals exactly; only the routines are checked"
  cli=
fi

"$rbin/R" CMD build --no-build-vignettes "$src/r" >build.log 2>&1 || { cat build.log; exit 1; }
want=$("$digest" "$libq")

# The CLI's results on a two-series table, read once: every build below must give them.
if [ -n "$cli" ]; then
  "$rbin/Rscript" - "$work" <<'RS'
work <- commandArgs(trailingOnly = TRUE)[1]
set.seed(7)
n <- 1500
chrom <- sample(c("chr2", "chr1"), n, replace = TRUE, prob = c(0.45, 0.55))
pos <- sample(n)
state <- rbinom(n, 1, 0.12)
z <- rnorm(n) + state * rnorm(n, 3, 0.7)
# 17 significant digits: the CLI reads back these very doubles; R reads them from z.bin (its own
# reading of decimals is not correctly rounded)
write.csv(data.frame(chrom = chrom, pos = pos, z = sprintf("%.17g", z)), file.path(work, "table.csv"),
          row.names = FALSE, quote = FALSE)
writeBin(z, file.path(work, "z.bin"), size = 8, endian = "little")
RS
  for cf in "per-series theoretical 2" "shared theoretical 2" "per-series empirical auto" "shared empirical 2"; do
    set -- $cf
    "$cli" --series chrom --position pos --model "$1" --null "$2" --components "$3" --threads 3 \
      --quiet --output "cli-$1-$2-$3.csv" table.csv
  done
fi

check_build() { # label, then Makevars lines
  label=$1
  shift
  dir="$work/$label"
  mkdir -p "$dir/lib"
  printf '%s\n' "$@" > "$dir/Makevars"
  R_MAKEVARS_USER="$dir/Makevars" "$rbin/R" CMD INSTALL -l "$dir/lib" "$work"/quorvel_*.tar.gz \
    >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; exit 1; }
  # Every compile command in the log (configure's CMake build of the routines and the engine,
  # then R's of the glue) must carry the flags.
  compiled=$(grep -c -E -- ' -c [^ ]+\.(c|cpp)( |$)' "$dir/install.log" || true)
  native=$(grep -E -- ' -c [^ ]+\.(c|cpp)( |$)' "$dir/install.log" | grep -c -- '-O3 -march=native' || true)
  if [ "$compiled" -eq 0 ] || [ "$native" -ne "$compiled" ]; then
    cat "$dir/install.log"
    echo "$label: $native of $compiled sources compiled with -O3 -march=native"; exit 1
  fi
  so="$dir/lib/quorvel/libs/quorvel.so"
  fused=$("$objdump" -d "$so" | grep -c vfmadd || true)
  if [ "$fused" -ne 0 ]; then
    "$objdump" -d "$so" | grep -B40 vfmadd | grep -E '^[0-9a-f]+ <|vfmadd' | head -40
    echo "$label: the package built at -O3 -march=native holds $fused fused multiply-adds"; exit 1
  fi
  echo "$label: $compiled sources compiled with -O3 -march=native, no fused multiply-add in the package"
  got=$("$digest" "$so")
  if [ "$want" != "$got" ]; then
    echo "$label: digest of the four routines: $got in the R package, $want in the CMake build"; exit 1
  fi
  echo "$label: the four routines give the CMake build's digest $want"
  [ -n "$cli" ] || return 0
  # R writes its z, lfdr and q-values as hexadecimal doubles (sprintf's %a is exact); Python
  # compares them with the CLI's shortest round-trip decimals. (R's own reading of decimals is
  # not correctly rounded: as.numeric("0.1555858576043989") is one ulp off.)
  R_LIBS="$dir/lib" "$rbin/Rscript" - "$work" "$label" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
work <- args[1]
library(quorvel)
t <- read.csv(file.path(work, "table.csv"), colClasses = c("character", "numeric", "character"))
z <- readBin(file.path(work, "z.bin"), "double", nrow(t), size = 8, endian = "little")
for (cf in list(c("per-series", "theoretical", "2"), c("shared", "theoretical", "2"),
                c("per-series", "empirical", "auto"), c("shared", "empirical", "2"))) {
  comp <- if (cf[3] == "auto") "auto" else as.integer(cf[3])
  r <- suppressWarnings(quorvel_fit(z, series = t$chrom, position = t$pos, model = cf[1], null = cf[2],
                                    components = comp, threads = 2))
  writeLines(sprintf("%a,%a,%a,%d", z, r$lfdr, r$qvalue, as.integer(r$reject)),
             file.path(work, args[2], sprintf("r-%s-%s-%s.txt", cf[1], cf[2], cf[3])))
}
RS
  "$python" - "$work" "$label" <<'PY'
import csv, os, sys
work, label = sys.argv[1], sys.argv[2]
for cf in (("per-series", "theoretical", "2"), ("shared", "theoretical", "2"),
           ("per-series", "empirical", "auto"), ("shared", "empirical", "2")):
    name = "-".join(cf)
    with open(os.path.join(work, f"cli-{name}.csv")) as f:
        cli = list(csv.DictReader(f))
    with open(os.path.join(work, label, f"r-{name}.txt")) as f:
        r = [line.strip().split(",") for line in f]
    if len(cli) != len(r):
        sys.exit(f"{label}: {' '.join(cf)}: {len(r)} steps in R, {len(cli)} in the CLI")
    for k, col in enumerate(("z", "lfdr", "qvalue")):
        for i, (c, x) in enumerate(zip(cli, r)):
            if float(c[col]) != float.fromhex(x[k]):
                bad = sum(float(c2[col]) != float.fromhex(x2[k]) for c2, x2 in zip(cli, r))
                sys.exit(f"{label}: {' '.join(cf)}, {col}: step {i + 1} is {x[k]} in R, "
                         f"{float(c[col]).hex()} in the CLI ({bad} of {len(r)} steps differ)")
    if [c["reject"] for c in cli] != [x[3] for x in r]:
        sys.exit(f"{label}: {' '.join(cf)}: the decisions differ")
    print(f"{label}: {' '.join(cf)}: z, lfdr and q-values of {len(r)} steps in 2 series are the CLI's bits")
PY
}

check_build r-compilers "CFLAGS = -O3 -march=native" "CXXFLAGS = -O3 -march=native" \
  "CXX17FLAGS = -O3 -march=native"
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  check_build clang "CC = clang" "CXX17 = clang++" "CFLAGS = -O3 -march=native" \
    "CXXFLAGS = -O3 -march=native" "CXX17FLAGS = -O3 -march=native"
else
  echo "clang: not installed, only R's compilers checked"
fi
if [ -z "$cli" ]; then
  echo "skipped: the fit comparison needs quorvel-lfdr with --series (not built, or an older one); the routines passed"
  exit 77
fi
