#!/bin/sh
# ctest bindings.r.check: R CMD check --no-manual of the tarball that bindings.r.install built,
# over the install it made (--install=check: its log is checked as R CMD check checks its own).
# Fails on any ERROR or WARNING; NOTEs are printed (docs/r.md says which ones to expect).
# Usage: rcheck.sh R_HOME_BIN PACKAGE_DIR (bindings.r.install's WORK_DIR)
set -eu
rbin=$1 pkg=$2
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
if [ ! -f "$pkg/lib/quorvel/DESCRIPTION" ] || [ ! -f "$pkg/install.log" ]; then
  echo "no package in $pkg/lib: bindings.r.install builds it (ctest runs it first)"; exit 1
fi
work=$pkg/check
rm -rf "$work" && mkdir -p "$work"
cd "$work"
# The package depends on nothing: an empty local repository keeps the dependency check from
# looking for CRAN on the network.
mkdir -p repo/src/contrib && : > repo/src/contrib/PACKAGES
echo "options(repos = c(local = 'file://$work/repo'))" > profile.R
status=0
R_PROFILE_USER="$work/profile.R" _R_CHECK_FORCE_SUGGESTS_=false "$rbin/R" CMD check --no-manual \
  --install="check:$pkg/install.log" --library="$pkg/lib" "$pkg"/quorvel_*.tar.gz >check.log 2>&1 || status=$?
grep -v '\.\.\. OK$' check.log
if [ "$status" -ne 0 ] || grep -q '^Status:.*\(ERROR\|WARNING\)' check.log; then
  echo "R CMD check found errors or warnings (log: $work/quorvel.Rcheck/00check.log)"
  exit 1
fi
grep -q '^Status: ' check.log || { echo "R CMD check gave no status line"; exit 1; }
