#!/bin/sh
# ctest bindings.r.check: R CMD check --no-manual of the package built from this tree. Fails on
# any ERROR or WARNING; NOTEs are printed (the README says which ones to expect and why).
# Usage: rcheck.sh R_HOME_BIN SOURCE_DIR WORK_DIR
set -eu
rbin=$1 src=$2 work=$3
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$rbin/R" CMD build --no-build-vignettes "$src/r" >build.log 2>&1 || { cat build.log; exit 1; }
# The package depends on nothing: an empty local repository keeps the dependency check from
# looking for CRAN on the network.
mkdir -p repo/src/contrib && : > repo/src/contrib/PACKAGES
echo "options(repos = c(local = 'file://$work/repo'))" > profile.R
status=0
R_PROFILE_USER="$work/profile.R" _R_CHECK_FORCE_SUGGESTS_=false "$rbin/R" CMD check --no-manual quorvel_*.tar.gz >check.log 2>&1 || status=$?
grep -v '\.\.\. OK$' check.log
if [ "$status" -ne 0 ] || grep -q '^Status:.*\(ERROR\|WARNING\)' check.log; then
  echo "R CMD check found errors or warnings (log: $work/quorvel.Rcheck/00check.log)"
  exit 1
fi
grep -q '^Status: ' check.log || { echo "R CMD check gave no status line"; exit 1; }
