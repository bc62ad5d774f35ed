#!/bin/sh
# ctest bindings.r: the package that bindings.r.install built and installed: its tests (every
# test_*.R of r/tests), then loading it as a new user would, from a folder outside the tree with no
# Quorvel or R library variable set.
# Usage: bindings.sh R_HOME_BIN SOURCE_DIR PACKAGE_DIR (bindings.r.install's WORK_DIR)
set -eu
rbin=$1 src=$2 pkg=$3
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
if [ ! -f "$pkg/lib/quorvel/DESCRIPTION" ]; then
  echo "no package in $pkg/lib: bindings.r.install builds it (ctest runs it first)"; exit 1
fi
# From the tests folder, as R CMD check runs them: each file sources helpers.R from there.
cd "$src/r/tests"
for t in test_*.R; do
  R_LIBS="$pkg/lib" "$rbin/Rscript" "$t"
done

rm -rf "$pkg/elsewhere" && mkdir -p "$pkg/elsewhere"
cd "$pkg/elsewhere"
env -u QUORVEL_LIBRARY -u R_LIBS -u R_LIBS_USER -u R_LIBS_SITE -u LD_LIBRARY_PATH \
  "$rbin/Rscript" -e "
    library(quorvel, lib.loc = '$pkg/lib')
    r <- quorvel_forward_backward(c(.4, .3, .05, .1), c(.1, .2, .35, .3), matrix(c(.9, .2, .1, .8), 2), c(.5, .5))
    stopifnot(length(r\$lfdr) == 4L, is.finite(r\$loglik))
    dll <- getLoadedDLLs()[['quorvel']][['path']]
    stopifnot(startsWith(normalizePath(dll), normalizePath('$pkg/lib')))
    cat('installed package loads from', dll, '\n')"
