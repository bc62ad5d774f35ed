#!/bin/sh
# ctest bindings.r.native: the package built the R way with CFLAGS, CXXFLAGS and CXX17FLAGS
# = -O3 -march=native (a temporary Makevars through R_MAKEVARS_USER, as a user's ~/.R/Makevars
# would say) must contain no fused multiply-add, must give the CMake build's digest of the four
# routines (host_digest loads the package's shared object by path and calls them by name), and
# its quorvel_fit must give the CLI's lfdr and q-values bit for bit on a two-series table.
# Usage: native.sh R_HOME_BIN SOURCE_DIR WORK_DIR HOST_DIGEST LIBQUORVEL CLI OBJDUMP
set -eu
rbin=$1 src=$2 work=$3 digest=$4 libq=$5 cli=$6 objdump=$7
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
rm -rf "$work" && mkdir -p "$work/lib"
cd "$work"

# The test has teeth only where -march=native fuses: a plain a*b+c must become an FMA here.
cxx=$("$rbin/R" CMD config CXX17)
printf 'double f(double a, double b, double c) { return a * b + c; }\n' > control.cpp
$cxx -O3 -march=native -c control.cpp -o control.o
if ! "$objdump" -d control.o | grep -q vfmadd; then
  echo "skipped: -O3 -march=native makes no fused multiply-adds on this CPU, so there is nothing to catch"
  exit 77
fi

cat > Makevars.native <<'MK'
CFLAGS = -O3 -march=native
CXXFLAGS = -O3 -march=native
CXX17FLAGS = -O3 -march=native
MK
"$rbin/R" CMD build --no-build-vignettes "$src/r" >build.log 2>&1 || { cat build.log; exit 1; }
R_MAKEVARS_USER="$work/Makevars.native" "$rbin/R" CMD INSTALL -l "$work/lib" quorvel_*.tar.gz \
  >install.log 2>&1 || { cat install.log; exit 1; }
compiled=$(grep -c -- '-O3 -march=native.* -c q_' install.log || true)
if [ "$compiled" -eq 0 ]; then
  cat install.log; echo "the package was not compiled with -O3 -march=native"; exit 1
fi
so="$work/lib/quorvel/libs/quorvel.so"
fused=$("$objdump" -d "$so" | grep -c vfmadd || true)
if [ "$fused" -ne 0 ]; then
  "$objdump" -d "$so" | grep -B40 vfmadd | grep -E '^[0-9a-f]+ <|vfmadd' | head -40
  echo "the package built at -O3 -march=native holds $fused fused multiply-adds"; exit 1
fi
echo "$compiled sources compiled with -O3 -march=native; no fused multiply-add in $so"

want=$("$digest" "$libq")
got=$("$digest" "$so")
if [ "$want" != "$got" ]; then
  echo "digest of the four routines: $got in the R package, $want in the CMake build"; exit 1
fi
echo "the four routines give the CMake build's digest $want"

if [ ! -x "$cli" ] || ! "$cli" --help 2>&1 | grep -q -- '--series'; then
  echo "skipped: the fit comparison needs quorvel-lfdr with --series (not built, or an older one); the routines passed"
  exit 77
fi
R_LIBS="$work/lib" "$rbin/Rscript" - "$cli" "$work" <<'RS'
args <- commandArgs(trailingOnly = TRUE)
cli <- args[1]; work <- args[2]
library(quorvel)
set.seed(7)
n <- 1500
chrom <- sample(c("chr2", "chr1"), n, replace = TRUE, prob = c(0.45, 0.55))
pos <- sample(n)
state <- rbinom(n, 1, 0.12)
z <- rnorm(n) + state * rnorm(n, 3, 0.7)
# written with 17 significant digits: read back by the CLI as these very doubles
write.csv(data.frame(chrom = chrom, pos = pos, z = sprintf("%.17g", z)), file.path(work, "table.csv"),
          row.names = FALSE, quote = FALSE)
configs <- list(list(model = "per-series", null = "theoretical", components = "2"),
                list(model = "shared", null = "theoretical", components = "2"),
                list(model = "per-series", null = "empirical", components = "auto"))
for (cf in configs) {
  model <- paste(cf$model, cf$null, cf$components)
  out <- file.path(work, paste0("cli-", gsub(" ", "-", model), ".csv"))
  st <- system2(cli, c("--series", "chrom", "--position", "pos", "--model", cf$model, "--null", cf$null,
                       "--components", cf$components, "--threads", "3",
                       "--quiet", "--output", out, file.path(work, "table.csv")))
  if (st != 0) stop("quorvel-lfdr failed with status ", st)
  c1 <- read.csv(out, colClasses = "character")
  comp <- if (cf$components == "auto") "auto" else as.integer(cf$components)
  r <- suppressWarnings(quorvel_fit(z, series = chrom, position = pos, model = cf$model, null = cf$null,
                                    components = comp, threads = 2))
  # R reads 17-digit and shortest round-trip decimals to the nearest double
  same <- function(a, b) identical(a, b, num.eq = FALSE)
  if (!same(as.numeric(c1$z), z)) stop("the CLI read other z-values")
  for (col in c("lfdr", "qvalue")) {
    cv <- as.numeric(c1[[col]])
    if (!same(cv, r$steps[[col]])) {
      i <- which(cv != r$steps[[col]])[1]
      stop(sprintf("%s, %s: step %d is %a in R, %a in the CLI (%d steps differ)", model, col, i,
                   r$steps[[col]][i], cv[i], sum(cv != r$steps[[col]])))
    }
  }
  if (!identical(c1$reject == "1", r$steps$reject)) stop(model, ": the decisions differ")
  cat(model, ": lfdr and q-values of", n, "steps in 2 series are the CLI's bits\n")
}
RS
