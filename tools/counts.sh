# Sourced by the test scripts: reading the count of one test run.

# read_count LOG: sets `line` to the last "tests: N passed, M failed" line of
# LOG (empty when there is none) and `passed`, `failed` to its numbers (0, 0).
read_count() {
  # `|| true`: no count is an answer here, not an error under set -e.
  line=$(grep -E '^tests: [0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1 || true)
  passed=$(sed -E 's/^tests: ([0-9]+) passed.*/\1/' <<< "${line:-tests: 0 passed, 0 failed}")
  failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<< "${line:-tests: 0 passed, 0 failed}")
}

# ended_abnormally STATUS: true when the run printed no count, or exited with
# a non-zero STATUS without counting a failure; such a run counts as one.
ended_abnormally() {
  [ -z "$line" ] || { [ "$1" -ne 0 ] && [ "$failed" -eq 0 ]; }
}
