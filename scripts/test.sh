#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite: the normal
# build with every suite (the Windows program under Wine included), each fuzz target for a
# minute, and the unit and Linux end-to-end tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
  "${BROWSER_PACKAGES[@]}"
cmake --preset tests >/dev/null
cmake --build --preset tests -j "$(nproc)"
ctest --preset tests -j "$(nproc)"

bash scripts/fuzz.sh 60
bash scripts/sanitized_tests.sh address
bash scripts/sanitized_tests.sh thread
