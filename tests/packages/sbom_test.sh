#!/usr/bin/env bash
# The software bill of materials beside the packages (quorvanCert-<version>.cdx.json): a
# CycloneDX 1.5 document whose required fields are there and well formed, whose references all
# resolve, that names each package file with its SHA-256 and the product at the packages'
# version, and names Asio and liburing at the versions dpkg-query reports. It agrees with what
# the programs are really linked with: the .deb's runtime dependencies are the Debian packages
# of the shared libraries its program loads (ldd), and the C++ runtime it lists as linked in is
# no shared library of the program; the Windows program, whose runtimes are all linked in,
# loads no DLL of them.
#
#   sbom_test.sh PACKAGES_DIR
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: sbom_test.sh PACKAGES_DIR" >&2; exit 2; }
packages=$(realpath "$1")
. "$(dirname "$0")/failures.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sboms=$(find "$packages" -maxdepth 1 -name 'quorvanCert-*.cdx.json')
[ "$(wc -w <<<"$sboms")" -eq 1 ] || { echo "FAIL: not one bill of materials in $packages: [$sboms]" >&2; exit 1; }
sbom=$sboms
version=$(basename "$sbom" .cdx.json)
version=${version#quorvanCert-}
jq -e . "$sbom" >/dev/null 2>"$work/jq.err" || { echo "FAIL: $sbom does not parse: $(cat "$work/jq.err")" >&2; exit 1; }
query() { jq -r "$@" "$sbom"; }

# ---- The schema's required fields and forms (CycloneDX 1.5) ----
# WHAT | a jq expression that must be true
while IFS='|' read -r what expression; do
  [ "$(query "$expression" 2>&1)" == true ] || fail "$what ($expression)"
done <<'EOF'
bomFormat is CycloneDX|.bomFormat == "CycloneDX"
specVersion is 1.5 or later|(.specVersion | split(".") | map(tonumber)) as $v | $v[0] > 1 or ($v[0] == 1 and $v[1] >= 5)
serialNumber is a urn:uuid|.serialNumber | test("^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
version is a whole number from 1|.version | type == "number" and . >= 1 and floor == .
the time stamp is a UTC date-time|.metadata.timestamp | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$")
every component has a type of the schema's and a name|[(.metadata.component, .components[]) | (.type | IN("application","framework","library","container","platform","operating-system","device","device-driver","firmware","file","machine-learning-model","data")) and (.name | type == "string" and length > 0)] | all
the bom-refs are unique|[.metadata.component, .components[] | ."bom-ref"] | length == (unique | length)
every dependency names components that are there|[.metadata.component, .components[] | ."bom-ref"] as $refs | [.dependencies[] | .ref, .dependsOn[]] | all(IN($refs[]))
every hash is a SHA-256 of 64 hex digits|[.components[] | .hashes[]? | .alg == "SHA-256" and (.content | test("^[0-9a-f]{64}$"))] | all
every purl is a Debian package's|[.components[] | select(.type == "library") | .purl | test("^pkg:deb/debian/[^@/]+@[^?]+[?]arch=")] | all
the product depends on each package|[.components[] | select(.type == "file") | ."bom-ref"] - (.dependencies[] | select(.ref == "quorvanCert") | .dependsOn) | length == 0
EOF
[ "$(query .metadata.component.name)" == quorvanCert ] || fail "metadata.component is $(query .metadata.component.name)"
[ "$(query .metadata.component.version)" == "$version" ] ||
  fail "metadata.component's version is $(query .metadata.component.version), not $version"

# ---- Each package file, with its SHA-256 ----
for package in "$packages"/*.deb "$packages"/*.msi "$packages"/*.zip; do
  [ -f "$package" ] || continue
  name=$(basename "$package")
  listed=$(query --arg name "$name" '.components[] | select(.type == "file" and .name == $name) | .hashes[0].content')
  [ "$listed" == "$(sha256sum <"$package" | cut -d' ' -f1)" ] ||
    fail "$name: the SHA-256 in the bill of materials is [$listed]"
done

# ---- Asio and liburing, at the versions dpkg-query reports ----
dependencies_of() {  # PACKAGE_FILE_NAME: the names of what it depends on
  query --arg ref "package:$1" '. as $bom | .dependencies[] | select(.ref == $ref) | .dependsOn[] as $d |
    $bom.components[] | select(."bom-ref" == $d) | .name' | sort
}
# NAME | DEBIAN PACKAGE | the package files that must name it
deb=$(find "$packages" -maxdepth 1 -name '*.deb' | head -1)
msi=$(find "$packages" -maxdepth 1 -name '*.msi' | head -1)
while IFS='|' read -r name package made_by; do
  for made in $made_by; do
    [ -n "$made" ] || continue
    dependencies_of "$(basename "$made")" | grep -qx -- "$name" || fail "$(basename "$made") does not name $name"
  done
  expected=$(dpkg-query -W -f '${Version}' "$package")
  listed=$(query --arg name "$name" --arg package "$package" \
    '.components[] | select(.name == $name and (.purl | startswith("pkg:deb/debian/" + ($package | @uri) + "@"))) | .version')
  [ "$listed" == "$expected" ] || fail "$name: version [$listed] in the bill of materials, dpkg-query: $expected"
done <<EOF
asio|libasio-dev|$deb $msi
liburing|liburing-dev|$deb
EOF

# ---- What the programs are linked with ----
if [ -n "$deb" ]; then
  dpkg-deb -x "$deb" "$work/deb" || fail "cannot unpack $deb"
  program=$work/deb/opt/quorvanCert/quorvanCert
  # The Debian package of a file, by the path as given, resolved, or without /usr (dpkg knows
  # files of a merged /usr by the path their package gave).
  owner() {
    local path resolved
    resolved=$(realpath "$1")
    for path in "$1" "$resolved" "${resolved#/usr}"; do
      dpkg-query -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && return
    done
    echo "(no package: $1)"
  }
  loaded=$(ldd "$program" | awk '/=>/ { print $3 } /^\t\/[^ ]+ \(/ { print $1 }' | while read -r library; do
    owner "$library"
  done | sort -u)
  listed=$(query --arg ref "package:$(basename "$deb")" '. as $bom | .dependencies[] | select(.ref == $ref) |
    .dependsOn[] as $d | $bom.components[] | select(."bom-ref" == $d) |
    select(any(.properties[]; .name == "quorvanCert:use" and (.value | startswith("runtime dependency")))) | .name' | sort -u)
  [ "$loaded" == "$listed" ] ||
    fail "the Linux program loads libraries of [$(echo $loaded)]; the runtime dependencies listed are [$(echo $listed)]"
  ldd "$program" | grep -E 'libstdc\+\+|libgcc_s' &&
    fail "the Linux program loads a C++ runtime that the bill of materials lists as linked in"
fi
if [ -n "$msi" ]; then
  msiextract -C "$work/msi" "$msi" >/dev/null || fail "cannot unpack $msi"
  program=$(find "$work/msi" -name quorvanCert.exe)
  dlls=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  grep -E 'libstdc|libgcc|libwinpthread|pthread' <<<"$dlls" &&
    fail "the Windows program loads a runtime that the bill of materials lists as linked in: $(echo $dlls)"
  for name in libstdc++ libgcc mingw-w64-crt winpthreads; do
    dependencies_of "$(basename "$msi")" | grep -qx -- "$name" || fail "$(basename "$msi") does not name $name"
  done
fi

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
