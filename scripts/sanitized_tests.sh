#!/usr/bin/env bash
# Builds everything with clang and sanitizers and runs the unit and Linux end-to-end tests
# against the sanitized programs (the Windows build is left out):
#   scripts/sanitized_tests.sh address   AddressSanitizer and UndefinedBehaviorSanitizer, build-asan
#   scripts/sanitized_tests.sh thread    ThreadSanitizer, build-tsan
# Every report fails the run, from a test process or from a service that a test started (those
# may be killed before they could fail on their own): reports go to files, listed at the end.
set -euo pipefail
case "${1:-}" in
  address) sanitizers="address;undefined" preset=asan ;;
  thread) sanitizers="thread" preset=tsan ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" libgtest-dev "${SANITIZER_PACKAGES[@]}"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"

reports="$(mktemp -d /tmp/quorvan-sanitizer-reports.XXXXXX)"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
status=0
ctest --preset "$preset" -j "$(nproc)" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports ($1):"
  for report in "$reports"/*; do
    echo "--- $report"
    cat "$report"
  done
  status=1
else
  rmdir "$reports"
fi
[ "$status" -eq 0 ] && echo "Sanitized tests ($sanitizers): no failure, no report"
exit "$status"
