#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it in the foreground on port 9999.
# The key file is kept beside the program, in build/src/. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
exec ./build-release/src/quorvanCert
