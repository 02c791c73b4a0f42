#!/usr/bin/env bash
# Runs CPack in each given build folder of this project (a Linux build makes the .deb, a Windows
# build the .zip and the .msi) and leaves the packages, each with its SHA-256 sum, in OUT_DIR.
#
#   packaging/cpack_all.sh OUT_DIR BUILD_DIR...
set -euo pipefail
out=$1
shift
mkdir -p "$out"
out=$(realpath "$out")
for build in "$@"; do
  log=$(mktemp)
  if ! (cd "$build" && cpack -B "$out") >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "cpack failed in $build" >&2
    exit 1
  fi
  rm -f "$log"
done
# CPack's staging folder, and the metadata its External generator writes beside the .msi.
rm -rf "$out/_CPack_Packages" "$out"/*.json "$out"/*.json.sha256
ls -1 "$out"
