#!/usr/bin/env bash
# Installs what packaging needs, builds the Linux and the Windows program (release) and makes
# the packages with CPack: the .deb, the Windows installer (.msi) and the zip for installing by
# hand, each with its SHA-256 sum, in packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
cmake -S . -B build-packages/linux -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BUILD_TESTS=OFF >/dev/null
cmake --build build-packages/linux -j "$(nproc)"
cmake -S . -B build-packages/windows -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-packages/windows -j "$(nproc)"
rm -rf packages
bash packaging/cpack_all.sh packages build-packages/linux build-packages/windows
