#!/usr/bin/env bash
# Installs what is needed, checks that the generated files (RcppExports,
# man/*.Rd, NAMESPACE) are current, checks the package as CRAN would, runs the
# test suite, then runs it again under AddressSanitizer/UndefinedBehaviorSanitizer
# (tools/sanitize.sh) and a representative part of it under valgrind's
# memcheck (tools/valgrind.sh). Ends with one line "tests: N passed, M failed"
# adding up the three runs; any failure, sanitizer report or memcheck error in
# the package's code makes it exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/counts.sh
bash tools/setup.sh
# Generated files that lag behind their sources fail the run before anything
# is built from them.
if ! bash tools/dev.sh generated; then
  echo "tests: 0 passed, 1 failed"; exit 1
fi
# Compile on every core: the check's install and the sanitizer build.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# R CMD check --as-cran, offline: an empty local repository stands in for CRAN.
mkdir -p "$out/repo/src/contrib" "$out/lib"
: > "$out/repo/src/contrib/PACKAGES"
echo "options(repos = c(CRAN = 'file://$out/repo'))" > "$out/Rprofile"
# The tarball of this version, built in $out: other tarballs lying in the
# tree, of this or other versions, play no part.
version=$(sed -n 's/^Version: *//p' DESCRIPTION)
tarball=tavo_$version.tar.gz
root=$(pwd)
( cd "$out" && R CMD build --no-manual "$root" ) > "$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
[ -f "$out/$tarball" ] || { cat "$out/build.log"; echo "R CMD build made no $tarball"; exit 1; }
( cd "$out" && R_PROFILE_USER="$out/Rprofile" _R_CHECK_CRAN_INCOMING_REMOTE_=false \
    _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_FORCE_SUGGESTS_=false \
    R CMD check --as-cran --no-manual "$tarball" > check.log 2>&1 ) || true
tail -n 15 "$out/check.log"
if grep -Eq "^Status: .*(ERROR|WARNING)" "$out/check.log" || ! grep -q "^Status:" "$out/check.log"; then
  echo "R CMD check failed"; cat "$out"/tavo.Rcheck/00check.log | tail -n 60
  echo "tests: 0 passed, 1 failed"; exit 1
fi

# R CMD check has installed the package into tavo.Rcheck: test that install.
lib="$out/tavo.Rcheck"
if [ ! -f "$lib/tavo/DESCRIPTION" ]; then
  lib="$out/lib"
  R CMD INSTALL -l "$lib" "$out/$tarball" > "$out/install.log" 2>&1 || { cat "$out/install.log"; exit 1; }
fi

# Each run prints its own "tests: N passed, M failed" line; keep them and add
# them up at the end.
total_passed=0; total_failed=0
run() {
  local name=$1; shift
  echo "==== $name ===="
  local status line passed failed
  set +e
  "$@" 2>&1 | tee "$out/$name.log"
  status=${PIPESTATUS[0]}
  set -e
  read_count "$out/$name.log"
  # A run that failed without counting the failure, or that printed no count
  # at all, still counts as one failure.
  if ended_abnormally "$status"; then
    echo "$name: no test count or exit status $status"
    failed=$((failed + 1))
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}
# The plain run also starts workers on other "hosts" (network and mount
# namespaces) and on MPI ranks: TAVO_SYSTEM_TESTS lets those tests run.
run plain env R_LIBS="$lib" TAVO_SYSTEM_TESTS=true Rscript tools/run-tests.R
run sanitizers bash tools/sanitize.sh
run valgrind bash tools/valgrind.sh "$lib"

echo "tests: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
