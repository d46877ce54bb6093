#!/usr/bin/env bash
# Builds tavo with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library (from a copy of the sources, never in the repository) and
# runs the test suite with the sanitizer runtime preloaded.
#
# Prints the suite's "tests: N passed, M failed" line; a sanitizer report, or
# an R process that dies before printing that line, counts as one more failure
# and makes the script exit non-zero.
#
# Usage: bash tools/sanitize.sh [testthat filter]
# TAVO_SAN_DIR=dir keeps the build and logs in dir instead of a temporary one.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
filter=${1:-}

if [ -n "${TAVO_SAN_DIR:-}" ]; then
  work=$TAVO_SAN_DIR; mkdir -p "$work"
else
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work/pkg" "$work/lib"
mkdir -p "$work/pkg" "$work/lib"
tar --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C "$work/pkg"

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
# detect_leaks=0: R's own start-up allocations are reported as leaks otherwise.
# The reports go to stderr and to a log file per process, so that a report
# made by a child R process (a cluster worker) is found as well.
rm -f "$work"/san.*
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:log_path=$work/san" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/san" \
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  Rscript "$root/tools/run-tests.R" $filter 2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}

line=$(grep -E '^tests: [0-9]+ passed, [0-9]+ failed' "$work/tests.log" | tail -n 1)
passed=$(sed -E 's/^tests: ([0-9]+) passed.*/\1/' <<< "${line:-tests: 0 passed, 0 failed}")
failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "${line:-tests: 0 passed, 0 failed}")
reports=$(cat "$work"/san.* 2>/dev/null; grep -E 'ERROR: AddressSanitizer|runtime error:' "$work/tests.log")
if [ -n "$reports" ]; then
  echo "---- sanitizer report ----"
  printf '%s\n' "$reports" | head -n 80
  failed=$((failed + 1))
elif [ -z "$line" ] || { [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; }; then
  echo "the R process ended abnormally (status $status)"
  failed=$((failed + 1))
fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
