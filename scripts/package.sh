#!/usr/bin/env bash
# Installs what packaging needs, builds the Linux and the Windows program (release) and makes
# the packages with CPack: the .deb, the Windows installer (.msi) and the zip for installing by
# hand, each with its SHA-256 sum, in OUT_DIR (packages/), building in BUILD_DIR
# (build-packages/). OUT_DIR then holds these packages and nothing else; a run that fails at any
# step (a build, a signature, a verification) leaves it as it was (packaging/cpack_all.sh). The
# version is the file VERSION's, or QUORVAN_VERSION's when that is set:
#
#   [QUORVAN_VERSION=1.2.3] bash scripts/package.sh [OUT_DIR [BUILD_DIR]]
#
# The Windows program and installer are signed (Authenticode, SHA-256) when a key is given:
#
#   QUORVAN_SIGN_PKCS12=release.p12 QUORVAN_SIGN_PASSWORD_FILE=password.txt \
#   [QUORVAN_SIGN_TIMESTAMP_URL=http://timestamp.example/] bash scripts/package.sh
#
#   QUORVAN_SIGN_PKCS11_MODULE=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so \
#   QUORVAN_SIGN_PKCS11_KEY='pkcs11:token=...;object=...;type=private' \
#   QUORVAN_SIGN_CERTS=chain.pem QUORVAN_SIGN_PASSWORD_FILE=pin.txt bash scripts/package.sh
#
# (packaging/windows/sign.sh says what each variable holds). Without a key they are unsigned.
# Beside the packages: packages/SHA256SUMS over every file there, with an OpenPGP signature
# SHA256SUMS.asc when a key in the keyring (GNUPGHOME's, or ~/.gnupg) is named, and the software
# bill of materials quorvanCert-<version>.cdx.json (CycloneDX):
#
#   QUORVAN_SIGN_OPENPGP_KEY=<fingerprint> \
#   [QUORVAN_SIGN_OPENPGP_PASSWORD_FILE=passphrase.txt] bash scripts/package.sh
#
# The same commit makes the same bytes in any folder, at any time, in any time zone, locale or
# umask: every time stamp is SOURCE_DATE_EPOCH, the last commit's time unless it is given
# (packaging/source_date_epoch.sh).
# QUORVAN_DEB_MAINTAINER="Name <address>" names the .deb's maintainer (a release sets it).
# CMAKE_BUILD_PARALLEL_LEVEL bounds the build's jobs (the machine's processors otherwise).
# QUORVAN_NO_INSTALL=1 installs nothing: the tests build, which makes packages at a lower version
# with this script as a build step, leaves installing to scripts/test.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/packages}")
build=$(realpath -m "${2:-$top/build-packages}")
cd "$top"
. scripts/deps.sh
[ -n "${QUORVAN_NO_INSTALL:-}" ] || install_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
# How the Windows packages and SHA256SUMS will be signed, a line each; a wrong set of variables
# stops here.
bash packaging/windows/sign.sh check
bash packaging/checksums.sh check
. packaging/source_date_epoch.sh
source_date_epoch "$top"
echo "Time stamps: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T UTC'))"
# Always given, so that a build folder configured for another version is set back.
version=-DQUORVAN_VERSION="${QUORVAN_VERSION:-}"
maintainer=()
[ -z "${QUORVAN_DEB_MAINTAINER:-}" ] || maintainer=(-DQUORVAN_DEB_MAINTAINER="$QUORVAN_DEB_MAINTAINER")
# The presets' folders are build-packages/linux and build-packages/windows; -B puts them in BUILD_DIR.
for platform in linux windows; do
  cmake --preset "packages-$platform" -B "$build/$platform" "$version" "${maintainer[@]}" \
    -DQUORVAN_SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" >/dev/null
  cmake --build "$build/$platform" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
done
bash packaging/cpack_all.sh "$out" "$build/linux" "$build/windows"
