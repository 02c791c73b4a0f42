#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it in the foreground on port 9999.
# The key file is kept beside the program, in build-release/src/ (CMakePresets.json names the
# build folders). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec ./build-release/src/quorvanCert
