# Sourced by the other scripts: installs the Debian packages given as arguments, if missing.
install_packages() {
  local missing=()
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
BUILD_PACKAGES=(cmake make g++ libasio-dev liburing-dev)
# clang with its sanitizer and libFuzzer runtimes, and llvm-symbolizer for readable reports: the
# fuzzers and the sanitized builds of the tests.
SANITIZER_PACKAGES=(clang libclang-rt-14-dev llvm)
# The Windows program is cross-built with MinGW-w64 and tested as a service under Wine.
# The .deb is tested under this machine's systemd, booted in a container (its systemd-nspawn is
# fetched by the test itself); procps for pgrep, iproute2 for the address it adds in there.
# The signing test keeps a key on a SoftHSM2 token (pkcs11-tool from opensc makes it there,
# osslsigncode reaches it through OpenSSL's PKCS#11 engine) and runs a timestamp server (openssl
# ts behind a few lines of Python's HTTP server). A key file on a file system that stops
# answering is tested on a small FUSE file system written with python3-fusepy; fuse3 brings the
# FUSE tools (fusermount3) for taking such a mount down by hand.
TEST_PACKAGES=(libgtest-dev g++-mingw-w64-x86-64-posix wine wine64 systemd procps iproute2
  softhsm2 libengine-pkcs11-openssl opensc python3 python3-fusepy fuse3
  "${SANITIZER_PACKAGES[@]}")
# The packages: the Windows program (MinGW-w64), the .deb's dependency list (dpkg-shlibdeps),
# the .msi (wixl, finished with msitools' msibuild; faketime gives wixl the release's time),
# their signatures (osslsigncode), the software bill of materials (jq writes it), SHA256SUMS's
# OpenPGP signature (gnupg makes it, gpgv verifies it); unzip for the zip's check; Debian's own
# checks of the .deb: hardening-check (in devscripts) and lintian.
PACKAGE_PACKAGES=(g++-mingw-w64-x86-64-posix dpkg-dev wixl msitools faketime osslsigncode jq
  gnupg gpgv unzip devscripts lintian)
# The browser test: Debian's Chromium and Firefox ESR, Debian's Node.js where the machine has
# no node, and unshare and mount, with which it puts the browsers' policies in place in a mount
# namespace of their own; iproute2 for the veth pair of the LAN address test's network namespace.
BROWSER_PACKAGES=(chromium firefox-esr util-linux mount iproute2)
command -v node >/dev/null 2>&1 || BROWSER_PACKAGES+=(nodejs)
# The page authors' JavaScript library (clients/js): its tests run on the same Node.js, and npm
# packs the package and, during the build, installs the TypeScript compiler that checks its
# declarations (from the npm registry, at the version its package-lock.json pins). Debian's npm
# where the machine has none (Node.js from elsewhere usually brings its own).
command -v npm >/dev/null 2>&1 || BROWSER_PACKAGES+=(npm)
