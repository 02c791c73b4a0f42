#!/usr/bin/env bash
# The software bill of materials of the packages in OUT_DIR, made from the given build folders
# of this project: OUT_DIR/quorvanCert-<version>.cdx.json, CycloneDX 1.5 (JSON). It names the
# product (metadata.component), each package file with its SHA-256, and what each package's
# program is made of: Asio (headers) and liburing (headers; linked shared) in the Linux program,
# the GCC runtime linked in, in the Windows program the MinGW-w64 runtime and winpthreads; and the
# .deb's runtime dependencies (its Depends). Each is named by the Debian package it came from, at
# the version installed when the packages were built (dpkg-query), with that package's purl;
# which file of it the build used tells the package (dpkg-query -S), not a list kept here. No
# Debian package makes a CycloneDX document of a C++ build, so it is written here, with jq.
#
#   packaging/sbom.sh OUT_DIR BUILD_DIR...
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) fails the script
die() {
  echo "sbom.sh: $*" >&2
  exit 1
}
[ $# -ge 2 ] || die "usage: sbom.sh OUT_DIR BUILD_DIR..."
out=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
command -v jq >/dev/null || die "jq is not installed (Debian package jq)"
: "${SOURCE_DATE_EPOCH:?sbom.sh: SOURCE_DATE_EPOCH is not set (packaging/source_date_epoch.sh)}"

cache_value() {  # BUILD_DIR NAME: the value of NAME in the build's CMake cache
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
distro=$(. /etc/os-release && echo "${ID:-debian}-${VERSION_ID:-unknown}")

# One component: NAME, what the program takes of it (USE), and a FILE the build used, whose
# Debian package, with its version and architecture, names it.
component() {  # NAME USE FILE
  local name=$1 use=$2 file package= path
  file=$(realpath "$3") || die "no file $3 for $name"
  # By the path resolved, or without /usr (dpkg knows the files of a merged /usr by the path
  # their package gave).
  for path in "$file" "${file#/usr}"; do
    package=$(dpkg-query -S "$path" 2>/dev/null | head -1 | cut -d: -f1) && break
  done
  package=${package%%,*}  # the first, should several packages share the file
  [ -n "$package" ] || die "no Debian package holds $file ($name)"
  debian_component "$name" "$use" "$package"
}
debian_component() {  # NAME USE PACKAGE
  local name=$1 use=$2 package=$3 fields version arch source
  fields=$(dpkg-query -W -f '${Version}\t${Architecture}\t${source:Package}' "$package" 2>/dev/null) ||
    die "the Debian package $package ($name) is not installed"
  IFS=$'\t' read -r version arch source <<<"$fields"
  jq -n --arg name "$name" --arg use "$use" --arg package "$package" --arg version "$version" \
    --arg arch "$arch" --arg source "$source" --arg distro "$distro" '{
      "bom-ref": "deb:\($package):\($name)",
      type: "library",
      name: $name,
      version: $version,
      purl: "pkg:deb/debian/\($package | @uri)@\($version | @uri)?arch=\($arch)&distro=\($distro)",
      properties: [
        {name: "quorvanCert:use", value: $use},
        {name: "quorvanCert:debian-package", value: $package},
        {name: "quorvanCert:debian-source", value: $source}
      ]
    }'
}
runtime_file() {  # COMPILER FILE: where the compiler finds a library of its runtime
  local found
  found=$("$1" -print-file-name="$2")
  [ "$found" != "$2" ] || die "$1 does not find $2"
  echo "$found"
}
package_file() {  # FILE VERSION: a package as a component, with its SHA-256
  jq -n --arg name "$(basename "$1")" --arg version "$2" --arg sha256 "$(sha256sum <"$1" | cut -d' ' -f1)" '{
    "bom-ref": "package:\($name)", type: "file", name: $name, version: $version,
    hashes: [{alg: "SHA-256", content: $sha256}]
  }'
}

# The components and dependencies of each version's packages (one bill of materials a version:
# the builds given are usually of one).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for build in "$@"; do
  [ -f "$build/CMakeCache.txt" ] || die "$build is no build folder (no CMakeCache.txt)"
  version=$(cache_value "$build" CMAKE_PROJECT_VERSION)
  [ -n "$version" ] || die "no version in $build/CMakeCache.txt"
  components=$work/$version.components
  dependencies=$work/$version.dependencies
  # The compiler the build found or its toolchain file named, as CMake recorded it.
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
  [ -x "$compiler" ] || die "no C++ compiler recorded in $build/CMakeFiles"
  asio_dir=$(cache_value "$build" QUORVAN_HOST_ASIO_DIR)
  [ -n "$asio_dir" ] || asio_dir=$(cache_value "$build" ASIO_INCLUDE_DIR)
  made=()
  if [ -f "$build/src/quorvanCert.exe" ]; then
    made=("$out/quorvanCert-$version-win64.msi" "$out/quorvanCert-$version-win64.zip")
    parts=$(
      component asio "headers, built in" "$asio_dir/asio.hpp"
      component libstdc++ "linked in (static)" "$(runtime_file "$compiler" libstdc++.a)"
      component libgcc "linked in (static)" "$(runtime_file "$compiler" libgcc.a)"
      component mingw-w64-crt "linked in (static)" "$(runtime_file "$compiler" libmingw32.a)"
      component winpthreads "linked in (static)" "$(runtime_file "$compiler" libwinpthread.a)"
    )
  else
    deb=$(ls "$out"/quorvancert_"$version"_*.deb 2>/dev/null | head -1)
    [ -n "$deb" ] || die "no .deb of version $version in $out"
    made=("$deb")
    parts=$(
      component asio "headers, built in" "$asio_dir/asio.hpp"
      component liburing "headers, linked (shared)" "$(cache_value "$build" LIBURING_INCLUDE_DIR)/liburing.h"
      component libstdc++ "linked in (static)" "$(runtime_file "$compiler" libstdc++.a)"
      component libgcc "linked in (static)" "$(runtime_file "$compiler" libgcc.a)"
      # What the .deb depends on (what dpkg-shlibdeps found the program linked with).
      dpkg-deb -f "$deb" Depends | tr ',' '\n' | while read -r dependency; do
        [ -n "$dependency" ] || continue
        debian_component "${dependency%% *}" "runtime dependency (Depends: $dependency)" \
          "${dependency%% *}"
      done
    )
  fi
  for package in "${made[@]}"; do
    [ -f "$package" ] || die "no package $package"
    package_file "$package" "$version" >>"$components"
    jq -s --arg ref "package:$(basename "$package")" '{ref: $ref, dependsOn: [.[]."bom-ref"]}' \
      <<<"$parts" >>"$dependencies"
  done
  printf '%s\n' "$parts" >>"$components"
done

# Writes quorvanCert-VERSION.cdx.json of the components and dependencies gathered for VERSION.
write_sbom() {  # VERSION
  local version=$1 components=$work/$1.components dependencies=$work/$1.dependencies
  local sbom=$out/quorvanCert-$1.cdx.json copyright digest variant serial
  copyright=$(grep -m1 '^Copyright' "$here/../LICENSE" || true)
  jq -s --slurpfile dependencies "$dependencies" --arg version "$version" \
    --arg time "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" --arg copyright "$copyright" '
    (unique_by(."bom-ref") | sort_by(.type, .name, ."bom-ref")) as $components |
    {
      bomFormat: "CycloneDX",
      specVersion: "1.5",
      version: 1,
      metadata: {
        timestamp: $time,
        component: {
          "bom-ref": "quorvanCert", type: "application", name: "quorvanCert", version: $version,
          description: "Gives web pages the PC'"'"'s certificate key, on TCP port 9999",
          copyright: $copyright
        }
      },
      components: $components,
      dependencies: ([{ref: "quorvanCert",
                       dependsOn: [$components[] | select(.type == "file") | ."bom-ref"]}]
                     + ($dependencies | sort_by(.ref)))
    }' "$components" >"$sbom.new"
  # The serial number, unique to this bill of materials and the same for the same one: a
  # name-based UUID (SHA-1, in the URL namespace) of its content.
  digest=$( (printf '\x6b\xa7\xb8\x11\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8'
    printf 'quorvanCert SBOM %s' "$(sha256sum <"$sbom.new" | cut -d' ' -f1)") | sha1sum | cut -c1-32)
  variant=$(printf '%x' $(((0x${digest:16:1} & 0x3) | 0x8)))
  serial=${digest:0:8}-${digest:8:4}-5${digest:13:3}-$variant${digest:17:3}-${digest:20:12}
  jq --arg serial "urn:uuid:$serial" '{bomFormat, specVersion, serialNumber: $serial} + .' \
    "$sbom.new" >"$sbom"
  rm -f "$sbom.new"
  echo "Bill of materials: $sbom"
}
for components in "$work"/*.components; do
  write_sbom "$(basename "$components" .components)"
done
