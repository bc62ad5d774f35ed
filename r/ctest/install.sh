#!/bin/sh
# ctest bindings.r.install: builds the R package from the source tree the R way (R CMD build,
# then R CMD INSTALL of the tarball into a library of its own, its log kept), once for the tests
# of the package as R's default flags build it: bindings.r and bindings.r.check.
# Usage: install.sh R_HOME_BIN SOURCE_DIR WORK_DIR
set -eu
rbin=$1 src=$2 work=$3
if [ ! -x "$rbin/R" ]; then echo "skipped: needs R (Debian: r-base-core)"; exit 77; fi
rm -rf "$work" && mkdir -p "$work/lib"
cd "$work"
"$rbin/R" CMD build --no-build-vignettes "$src/r" >build.log 2>&1 || { cat build.log; exit 1; }
# The objects' symbol tables, which R CMD check's own install would keep for its look at the
# compiled code.
_R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=TRUE "$rbin/R" CMD INSTALL -l "$work/lib" quorvel_*.tar.gz \
  >install.log 2>&1 || { cat install.log; exit 1; }
echo "$(ls quorvel_*.tar.gz) installed into $work/lib"
