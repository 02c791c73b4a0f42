#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite in four stages:
# the normal build with every suite (the Windows program under Wine included), each fuzz target
# for a minute, and the unit and Linux end-to-end tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Every stage runs even when an earlier
# one failed; the end gives one line per stage (its time and counts) and the totals, and the exit
# status is 0 only when every stage passed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
  "${BROWSER_PACKAGES[@]}"

logs="$(mktemp -d /tmp/quorvan-test-logs.XXXXXX)"
summary=()
total_passed=0
total_failed=0
total_skipped=0

# Counts from a stage's log: CTest's "N% tests passed, F tests failed out of T" with the tests it
# lists as "(Skipped)" (a test that found what it needs missing: not counted as passed), or the
# fuzz script's "Fuzzing: P of T runs without a finding". Prints "passed failed skipped", or
# nothing.
stage_counts() {
  local log="$1" line skipped
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    read -r failed total < <(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<<"$line")
    skipped="$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)"
    echo "$((total - failed - skipped)) $failed $skipped"
    return
  fi
  line="$(grep -E '^Fuzzing: [0-9]+ of [0-9]+ runs without a finding' "$log" | tail -n 1 || true)"
  if [ -n "$line" ]; then
    read -r passed total < <(sed -E 's/^Fuzzing: ([0-9]+) of ([0-9]+) .*/\1 \2/' <<<"$line")
    echo "$passed $((total - passed)) 0"
  fi
}

# Runs one stage, its output to the terminal and to its log, and notes its line of the summary.
# A stage that failed before it could count (a build error) counts as one failure.
run_stage() {
  local name="$1" log="$logs/$1.log" start status=0 counts passed failed skipped
  shift
  echo "=== Stage: $name"
  start=$(date +%s)
  "$@" 2>&1 | tee "$log" || status=$?
  counts="$(stage_counts "$log")"
  if [ -n "$counts" ]; then
    read -r passed failed skipped <<<"$counts"
  else
    passed=0
    failed=0
    skipped=0
  fi
  [ "$status" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  summary+=("$(printf '%-10s %-6s %5d s  %4d passed, %d failed%s' "$name" \
    "$([ "$status" -eq 0 ] && echo ok || echo FAILED)" "$(($(date +%s) - start))" "$passed" "$failed" \
    "$([ "$skipped" -eq 0 ] || echo ", $skipped skipped")")")
}

# Chained: a stage runs on the left of "||", where "set -e" does not stop it.
tests_stage() {
  cmake --preset tests >/dev/null &&
    cmake --build --preset tests -j "$(nproc)" &&
    ctest --preset tests -j "$(nproc)"
}

run_stage tests tests_stage
run_stage fuzz bash scripts/fuzz.sh 60
run_stage asan bash scripts/sanitized_tests.sh address
run_stage tsan bash scripts/sanitized_tests.sh thread

echo "=== Summary (logs in $logs)"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed$([ "$total_skipped" -eq 0 ] || echo ", $total_skipped skipped")"
[ "$total_failed" -eq 0 ]
