#!/usr/bin/env bash
# Installs what is needed, checks the package as CRAN would, then runs the
# test suite and prints "tests: N passed, M failed".
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# R CMD check --as-cran, offline: an empty local repository stands in for CRAN.
mkdir -p "$out/repo/src/contrib" "$out/lib"
: > "$out/repo/src/contrib/PACKAGES"
echo "options(repos = c(CRAN = 'file://$out/repo'))" > "$out/Rprofile"
R CMD build --no-manual . > "$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
tarball=$(ls tavo_*.tar.gz | tail -n 1)
mv "$tarball" "$out/"
( cd "$out" && R_PROFILE_USER="$out/Rprofile" _R_CHECK_CRAN_INCOMING_REMOTE_=false \
    _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_FORCE_SUGGESTS_=false \
    R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 ) || true
tail -n 15 "$out/check.log"
if grep -Eq "^Status: .*(ERROR|WARNING)" "$out/check.log" || ! grep -q "^Status:" "$out/check.log"; then
  echo "R CMD check failed"; cat "$out"/tavo.Rcheck/00check.log | tail -n 60
  echo "tests: 0 passed, 1 failed"; exit 1
fi

R CMD INSTALL -l "$out/lib" "$out/$tarball" > "$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
R_LIBS="$out/lib" Rscript tools/run-tests.R
