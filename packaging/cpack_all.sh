#!/usr/bin/env bash
# Runs CPack in each given build folder of this project (a Linux build makes the .deb, a Windows
# build the .zip and the .msi) and puts the packages, each with its SHA-256 sum, in OUT_DIR in
# place of what it held. CPack works in a folder of its own beside OUT_DIR, which takes OUT_DIR's
# place only once every package has been made (signed and verified, when a key is given). A
# failure removes that folder, with everything CPack staged in it (an unsigned program among
# it), and leaves OUT_DIR as it was: the last good packages are never lost to a failed run.
# Beside the packages: their software bill of materials (packaging/sbom.sh) and SHA256SUMS over
# every file, signed with OpenPGP when a key is given (packaging/checksums.sh). The same source
# and build folders make the same bytes, whatever the time, the time zone, the locale or the
# umask (packaging/source_date_epoch.sh).
#
#   packaging/cpack_all.sh OUT_DIR BUILD_DIR...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/source_date_epoch.sh"
source_date_epoch "$here/.."
out=$(realpath -m "$1")
shift
parent=$(dirname "$out")
name=$(basename "$out")
mkdir -p "$parent"
staging=$(mktemp -d "$parent/.$name.new.XXXXXX")
previous=
log=
cleanup() {
  rm -rf "$staging" ${log:+"$log"}
  # Empty unless the old packages are in it, which only an interrupted swap leaves.
  [ -z "$previous" ] || rmdir "$previous" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
chmod "$(umask -S)" "$staging"  # the permissions a folder made by mkdir would have

log=$(mktemp)
# CPack gives the members of a .deb the permissions of the files it writes for them: it runs with
# one umask, whatever the packager's, and the packages get the packager's afterwards.
file_mode=$(printf '%o' $((0666 & ~0$(umask))))
for build in "$@"; do
  if ! (cd "$build" && umask 022 && cpack -B "$staging") >"$log" 2>&1; then
    cat "$log" >&2
    echo "cpack failed in $build; $out is left as it was" >&2
    exit 1
  fi
done
# CPack's staging folder, and the metadata its External generator writes beside the .msi.
rm -rf "$staging/_CPack_Packages" "$staging"/*.json "$staging"/*.json.sha256
chmod "$file_mode" "$staging"/*
if ! bash "$here/sbom.sh" "$staging" "$@" >"$log" 2>&1 ||
  ! bash "$here/checksums.sh" "$staging" >"$log" 2>&1; then
  cat "$log" >&2
  echo "$out is left as it was" >&2
  exit 1
fi

# Two renames in one folder: the old set is moved aside, the new one takes its name, and the old
# one is removed only then.
if [ -e "$out" ] || [ -L "$out" ]; then
  previous=$(mktemp -d "$parent/.$name.old.XXXXXX")
  mv -T "$out" "$previous/$name"
fi
if ! mv -T "$staging" "$out"; then
  [ -z "$previous" ] || mv -T "$previous/$name" "$out"
  echo "cannot put the packages in $out; it is left as it was" >&2
  exit 1
fi
[ -z "$previous" ] || rm -rf "$previous"
ls -1 "$out"
