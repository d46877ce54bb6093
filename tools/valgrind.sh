#!/usr/bin/env bash
# Runs a representative part of the test suite (the fuzz test with fewer
# calls and the robustness tests) under
# valgrind's memcheck and fails on any invalid read or write, invalid free or
# use of an uninitialised value whose stack passes through the package's code:
# a frame in one of the files of src/ (the list is read from src/ when the
# script runs) or, without line information, in the package's shared object.
#
# Prints the suite's "tests: N passed, M failed" line; each such memcheck
# error, or an R process that dies before printing that line, counts as one
# more failure and makes the script exit non-zero. Errors whose stacks stay
# inside R or its libraries are listed but do not fail the run.
#
# Usage: bash tools/valgrind.sh [library]
#   library: an R library holding an installed tavo; without it, tavo is
#   installed from a copy of the sources into a temporary library.
# TAVO_VALGRIND_FILTER: testthat filter (default fuzz|robustness; the whole
#   suite takes the better part of an hour under memcheck)
# TAVO_FUZZ_CALLS: fuzz calls under valgrind (default 300)
set -uo pipefail
cd "$(dirname "$0")/.."
. tools/counts.sh
. tools/sources.sh
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lib=${1:-}
if [ -z "$lib" ]; then
  mkdir -p "$work/lib"
  copy_sources "$work/pkg"
  if ! R CMD INSTALL --no-test-load -l "$work/lib" "$work/pkg" > "$work/install.log" 2>&1; then
    tail -n 40 "$work/install.log"
    echo "build for valgrind failed"
    echo "tests: 0 passed, 1 failed"
    exit 1
  fi
  lib=$work/lib
fi
filter=${TAVO_VALGRIND_FILTER:-fuzz|robustness}

# One log per process (%p), so that the report of every R process is read.
TAVO_FUZZ_CALLS=${TAVO_FUZZ_CALLS:-300} R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
  R -d "valgrind --track-origins=yes --num-callers=40 --log-file=$work/vg.%p.log" \
  --vanilla --no-echo -f "$root/tools/run-tests.R" --args "$filter" 2>&1 | tee "$work/tests.log"
status=${PIPESTATUS[0]}

# The package's source files, as a regular expression matching a frame's
# "(file:line)": every C, C++ and header file in src/ (RcppExports.cpp too).
sources=$(cd src && ls | grep -E '\.(c|cc|cpp|h|hpp)$' | sed 's/\./\\./g' | paste -sd '|')
[ -n "$sources" ] || { echo "no source files in src/"; echo "tests: 0 passed, 1 failed"; exit 1; }

# Split each log into error records (separated by bare "==pid==" lines) and
# sort them into those that pass through the package's code and the others.
ours=0; others=0
for log in "$work"/vg.*.log; do
  [ -e "$log" ] || continue
  # The pattern goes through the environment: awk -v would eat its backslashes.
  counts=$(sed -E 's/^==[0-9]+== ?//' "$log" |
    OURS="[(/]($sources):[0-9]+\\)|/tavo\\.so\\)" awk -v report="$work/report.txt" '
    function flush() {
      if (rec ~ /^(Invalid (read|write|free)|Mismatched free|Conditional jump|Use of uninitialised|Syscall param|Source and destination overlap|Argument .* of function)/) {
        if (rec ~ ENVIRON["OURS"]) { o++; print rec "\n" >> report }
        else x++
      }
      rec = ""
    }
    /^$/ { flush(); next }
    { rec = rec (rec == "" ? "" : "\n") $0 }
    END { flush(); print o + 0, x + 0 }')
  ours=$((ours + ${counts% *})); others=$((others + ${counts#* }))
done

read_count "$work/tests.log"
echo "memcheck: $ours error(s) in the package's code, $others elsewhere"
if [ "$ours" -gt 0 ]; then
  echo "---- memcheck errors in the package's code ----"
  head -n 120 "$work/report.txt"
  failed=$((failed + ours))
fi
if ended_abnormally "$status"; then
  echo "the R process ended abnormally (status $status)"
  tail -n 30 "$work"/vg.*.log
  failed=$((failed + 1))
fi
echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
