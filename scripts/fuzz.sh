#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz
# and runs each for the given number of seconds (default 60). Fails on any crash, leak, hang or
# sanitizer report, and keeps the input that caused it.
#
# The corpus in fuzz/corpus/ only seeds the runs: what the fuzzers find goes to a scratch
# directory, FUZZ_WORK_DIR (default: a new one under /tmp). Set FUZZ_WORK_DIR to an existing one
# to go on from an earlier run's corpus.
set -euo pipefail
seconds="${1:-60}"
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

work="${FUZZ_WORK_DIR:-}"
[ -n "$work" ] || work="$(mktemp -d /tmp/quorvan-fuzz.XXXXXX)"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1"
failed=()
# The connection target runs three times: on the io_uring loop, on the reactor loop that Linux
# falls back to, and with a list of allowed origins (the runs share the corpus).
origins="https://portal.example http://localhost:8080 null"
fuzz_runs=(request_head document_path policy_file connection connection:reactor connection:origins)
for run in "${fuzz_runs[@]}"; do
  target="${run%%:*}"
  loop="${run#*:}"
  [ "$loop" != "$run" ] || loop=""
  list=""
  if [ "$loop" = origins ]; then
    loop=""
    list="$origins"
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/findings"
  log="$work/$target/fuzz${loop:+-$loop}${list:+-origins}.log"
  echo "Fuzzing $target${loop:+ on the $loop loop}${list:+ with allowed origins} for $seconds s (corpus and findings in $work/$target)"
  # -timeout: a single input taking this long is a hang (the connection target waits at most
  # 5 s for the server). New inputs go to the first corpus directory, the scratch one.
  if QUORVAN_EVENT_LOOP="$loop" QUORVAN_ALLOWED_ORIGINS="$list" ./build-fuzz/fuzz/"$target"_fuzzer -max_total_time="$seconds" -timeout=20 \
      -max_len=2048 -dict=fuzz/http.dict -print_final_stats=1 \
      -artifact_prefix="$work/$target/findings/" \
      "$work/$target/corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
  else
    echo "FAILED: $run (log: $log)"
    tail -n 60 "$log" || true
    ls -l "$work/$target/findings" || true
    failed+=("$run")
  fi
done
echo "Fuzzing: $((${#fuzz_runs[@]} - ${#failed[@]})) of ${#fuzz_runs[@]} runs without a finding"
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing: every target ran $seconds s without a finding"
# A scratch directory of this run alone goes; one given in FUZZ_WORK_DIR keeps its corpus.
[ -n "${FUZZ_WORK_DIR:-}" ] || rm -rf "$work"
