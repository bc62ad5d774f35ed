#!/bin/sh
# ctest bindings.r: builds the R package from the source tree the R way (R CMD build, R CMD
# INSTALL into a temporary library), runs its tests against it, then loads it as a new user
# would: from a folder outside the tree, with no Quorvel or R library variable set.
# Usage: bindings.sh R_HOME_BIN SOURCE_DIR WORK_DIR
set -eu
rbin=$1 src=$2 work=$3
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
rm -rf "$work" && mkdir -p "$work/lib" "$work/elsewhere"
cd "$work"
"$rbin/R" CMD build --no-build-vignettes "$src/r" >build.log 2>&1 || { cat build.log; exit 1; }
"$rbin/R" CMD INSTALL -l "$work/lib" quorvel_*.tar.gz >install.log 2>&1 || { cat install.log; exit 1; }
R_LIBS="$work/lib" "$rbin/Rscript" "$src/r/tests/test_quorvel.R"

cd "$work/elsewhere"
env -u QUORVEL_LIBRARY -u R_LIBS -u R_LIBS_USER -u R_LIBS_SITE -u LD_LIBRARY_PATH \
  "$rbin/Rscript" -e "
    library(quorvel, lib.loc = '$work/lib')
    r <- quorvel_forward_backward(c(.4, .3, .05, .1), c(.1, .2, .35, .3), matrix(c(.9, .2, .1, .8), 2), c(.5, .5))
    stopifnot(length(r\$lfdr) == 4L, is.finite(r\$loglik))
    dll <- getLoadedDLLs()[['quorvel']][['path']]
    stopifnot(startsWith(normalizePath(dll), normalizePath('$work/lib')))
    cat('installed package loads from', dll, '\n')"
