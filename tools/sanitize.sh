#!/usr/bin/env bash
# Builds tavo with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library (from a copy of the sources, never in the repository) and
# runs the test suite with the sanitizer runtime preloaded; then, with leak
# detection on, the fuzz and robustness tests once more.
#
# Prints "tests: N passed, M failed" adding up both runs; a sanitizer report,
# or an R process that dies before printing its count, counts as one more
# failure and makes the script exit non-zero. With a testthat filter given,
# only the suite run is made, on the tests it selects.
#
# Usage: bash tools/sanitize.sh [testthat filter]
# TAVO_SAN_DIR=dir keeps the build and logs in dir instead of a temporary one.
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/counts.sh
. tools/sources.sh
root=$(pwd)
filter=${1:-}

if [ -n "${TAVO_SAN_DIR:-}" ]; then
  work=$TAVO_SAN_DIR; mkdir -p "$work"
else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work/pkg" "$work/lib"
mkdir -p "$work/lib"
copy_sources "$work/pkg"

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<EOF
CFLAGS = -g -O1 -fno-omit-frame-pointer $san
CXXFLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX11FLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX14FLAGS = -g -O1 -fno-omit-frame-pointer $san
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer $san
LDFLAGS = $san
EOF

# --no-test-load: loading the instrumented library into an R without the
# preloaded runtime aborts ("ASan runtime does not come first").
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$work/lib" "$work/pkg" \
    > "$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log"
  echo "sanitizer build failed"
  echo "tests: 0 passed, 1 failed"
  exit 1
fi

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
total_passed=0; total_failed=0

# Runs one R process under the sanitizers with its reports going to
# $work/<name>.<pid> (one file per process, so that a report made by a child
# R process, a cluster worker, is found as well), then adds its test count
# and one failure for any report or an abnormal end.
san_run() {
  local name=$1; shift
  local status line passed failed reports
  rm -f "$work/$name".*
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/$name" \
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" "$@" 2>&1 | tee "$work/$name.log"
  status=${PIPESTATUS[0]}
  read_count "$work/$name.log"
  reports=$(cat "$work/$name".[0-9]* 2>/dev/null
            grep -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/$name.log")
  if [ -n "$reports" ]; then
    echo "---- sanitizer report ($name) ----"
    printf '%s\n' "$reports" | head -n 80
    failed=$((failed + 1))
  elif ended_abnormally "$status"; then
    echo "the R process ended abnormally ($name, status $status)"
    failed=$((failed + 1))
  fi
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# The suite. detect_leaks=0: R's front-end scripts (and the tools they run)
# report leaks of their own.
LD_PRELOAD="$asan $ubsan" ASAN_OPTIONS="detect_leaks=0:log_path=$work/suite" \
  san_run suite Rscript "$root/tools/run-tests.R" $filter

# Leaks: R's executable started directly (R CMD env supplies its environment)
# with the runtime preloaded into it alone, on the fuzz and robustness tests,
# which start no other process. Every call, failed or not, must free what it
# allocated.
if [ -z "$filter" ]; then
  R_HOME_DIR=$(R RHOME)
  san_run leaks R CMD env env LD_PRELOAD="$asan $ubsan" \
    ASAN_OPTIONS="detect_leaks=1:log_path=$work/leaks" \
    TAVO_FUZZ_CALLS="${TAVO_FUZZ_CALLS:-2000}" \
    "$R_HOME_DIR/bin/exec/R" --vanilla --no-echo -f "$root/tools/run-tests.R" \
    --args "fuzz|robustness"
fi
echo "tests: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
