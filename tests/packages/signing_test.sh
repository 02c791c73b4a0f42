#!/usr/bin/env bash
# Signed Windows packages: a CA of the test's own issues a code-signing certificate and a
# timestamp server's; the key is once in a PKCS#12 file and once on a SoftHSM2 token, as a
# release's key lives on a hardware token. CPack, as packaging/cpack_all.sh runs it, makes the zip
# and the .msi of WINDOWS_BUILD signed with the token's key and timestamped by a local RFC 3161
# server (openssl ts behind a few lines of HTTP on loopback); the program in the zip, the program
# in the .msi and the .msi itself verify, with their timestamps, and a copy with one changed byte
# does not. The PKCS#12 file signs through the same script; a chain that does not reach its root
# fails the signing and leaves the file as it was; without a key nothing is signed and the script
# says so. A timestamp server that takes the connection and never answers is given a few bounded
# requests, and the signing then fails naming it. A run that fails (a wrong password, a wrong PIN,
# that silent server), through packaging/cpack_all.sh and through scripts/package.sh, leaves a
# folder holding the last good packages byte for byte as it was, with no unsigned program beside
# it. No password or PIN reaches a command line: osslsigncode and openssl run through a wrapper
# that records their arguments.
#
#   signing_test.sh SOURCE_DIR WINDOWS_BUILD PACKAGE_BUILD PACKAGE_VERSION
#
# PACKAGE_BUILD is a folder in which scripts/package.sh has built the programs at PACKAGE_VERSION
# (linux/ and windows/; the script builds them again there, which finds nothing to do, and makes
# the packages). Its linux/ gives the .deb: CPack in a build of the tests would build every
# target of it first, the packages made by scripts/package.sh among them, with this test's keys.
# The test runs in a private network namespace of its own when it can (as root), so that the
# timestamp server is nobody else's.
set -uo pipefail
usage="usage: signing_test.sh SOURCE_DIR WINDOWS_BUILD PACKAGE_BUILD PACKAGE_VERSION"
[ $# -eq 4 ] || { echo "$usage" >&2; exit 2; }
source_dir=$(realpath "$1")
windows_build=$(realpath "$2")
package_build=$(realpath "$3")
package_version=$4
linux_build=$package_build/linux
if [ -z "${QUORVAN_SIGNING_TEST_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare --net true 2>/dev/null; then
  export QUORVAN_SIGNING_TEST_NETNS=1
  exec unshare --net bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
sign=$source_dir/packaging/windows/sign.sh
. "$(dirname "$0")/failures.sh"
work=$(mktemp -d)
server_pid=
silent_pid=
cleanup() {
  for pid in $server_pid $silent_pid; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
quiet() { "$@" >>"$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; echo "setup failed: $*" >&2; exit 1; }; }

# ---- The test's own certificates ----
password=$(openssl rand -hex 16)
printf '%s\n' "$password" >password.txt
pin=$(openssl rand -hex 8)
printf '%s\n' "$pin" >pin.txt
chmod 600 password.txt pin.txt
cat >ext.cnf <<'EOF'
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
  -subj "/CN=quorvanCert test CA" -addext "basicConstraints=critical,CA:true" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
issue() {  # NAME SUBJECT EXTENSIONS [PUBLIC_KEY]: NAME.pem, signed by the CA
  local name=$1 subject=$2 section=$3
  quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject"
  quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ext.cnf -extensions "$section" -out "$name.pem" ${4:+-force_pubkey "$4"}
}
issue signer "/CN=quorvanCert test signer" signer
issue tsa "/CN=quorvanCert test timestamps" tsa
cat signer.pem ca.pem >chain.pem
quiet openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 \
  -passout file:password.txt

# ---- A SoftHSM2 token whose key never leaves it ----
mkdir tokens
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >softhsm2.conf
export SOFTHSM2_CONF=$work/softhsm2.conf
module=/usr/lib/softhsm/libsofthsm2.so
export SO_PIN=$(openssl rand -hex 8) USER_PIN=$pin
quiet pkcs11-tool --module "$module" --init-token --label quorvan --so-pin env:SO_PIN
quiet pkcs11-tool --module "$module" --token-label quorvan --login --login-type so \
  --so-pin env:SO_PIN --init-pin --new-pin env:USER_PIN
quiet pkcs11-tool --module "$module" --token-label quorvan --login --pin env:USER_PIN \
  --keypairgen --key-type rsa:2048 --label release --id 01
quiet pkcs11-tool --module "$module" --token-label quorvan --read-object --type pubkey --id 01 \
  -o token.der
quiet openssl pkey -pubin -inform DER -in token.der -out token-public.pem
issue token-signer "/CN=quorvanCert test release signer" signer token-public.pem
cat token-signer.pem ca.pem >token-chain.pem
token_key="pkcs11:token=quorvan;object=release;type=private"

# ---- The timestamp server ----
mkdir tsa-db
echo 01 >tsa-db/serial
cat >tsa.cnf <<EOF
[tsa]
default_tsa = local
[local]
serial = $work/tsa-db/serial
signer_cert = $work/tsa.pem
signer_key = $work/tsa.key
certs = $work/ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
cat >tsa_server.py <<'EOF'
import http.server, os, subprocess, sys, tempfile
config = sys.argv[1]
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "q"), "wb") as f:
                f.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile",
                            os.path.join(d, "q"), "-out", os.path.join(d, "r")],
                           check=True, capture_output=True)
            reply = open(os.path.join(d, "r"), "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        with open("tsa-requests", "a") as log:
            log.write("answered\n")
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
print(server.server_port, flush=True)
server.serve_forever()
EOF
python3 tsa_server.py "$work/tsa.cnf" >tsa.port 2>tsa.err &
server_pid=$!
for _ in $(seq 100); do [ -s tsa.port ] && break; sleep 0.1; done
[ -s tsa.port ] || { cat tsa.err >&2; echo "the timestamp server did not start" >&2; exit 1; }
timestamp_url="http://127.0.0.1:$(cat tsa.port)/"

# ---- A timestamp server that takes every connection and never answers ----
cat >silent_server.py <<'EOF'
import socket
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []  # open, never read, never answered
while True:
    connection, _ = listener.accept()
    held.append(connection)
    with open("silent-connections", "a") as log:
        log.write("accepted\n")
EOF
python3 silent_server.py >silent.port 2>silent.err &
silent_pid=$!
for _ in $(seq 100); do [ -s silent.port ] && break; sleep 0.1; done
[ -s silent.port ] || { cat silent.err >&2; echo "the silent server did not start" >&2; exit 1; }
silent_url="http://127.0.0.1:$(cat silent.port)/"

# ---- Wrappers that record every command line of the signing tools ----
mkdir bin
for tool in osslsigncode openssl; do
  real=$(command -v $tool)
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s/command-lines\nexec %s "$@"\n' "$work" "$real" >bin/$tool
  chmod +x bin/$tool
done
export PATH=$work/bin:$PATH

# The verdict of osslsigncode on FILE against the test's CA: 0 when it verifies.
verify() {  # FILE [LOG]
  osslsigncode verify -in "$1" -CAfile "$work/ca.pem" -TSA-CAfile "$work/ca.pem" -ignore-cdp \
    >"${2:-$work/verify.log}" 2>&1
}
expect_signed() {  # WHAT FILE SIGNER TIMESTAMPED
  local log=$work/verify-$(basename "$2").log
  if ! verify "$2" "$log"; then
    fail "$1 does not verify: $(cat "$log")"
    return
  fi
  grep -q "Subject: /CN=$3" "$log" || fail "$1 is not signed by $3: $(cat "$log")"
  grep -Eq '^Message digest algorithm +: SHA256' "$log" || fail "$1: no SHA-256 digest: $(cat "$log")"
  if [ "$4" == timestamped ]; then
    grep -q '^Timestamp Server Signature verification: ok' "$log" ||
      fail "$1 carries no valid timestamp: $(cat "$log")"
    grep -q 'CN=quorvanCert test timestamps' "$log" || fail "$1: not our server's timestamp"
  fi
}
expect_one_byte_breaks() {  # WHAT FILE OFFSET
  local copy=$work/changed-$(basename "$2") offset=$3 byte
  cp "$2" "$copy"
  byte=$(od -An -tu1 -j "$offset" -N1 "$copy" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$copy" bs=1 seek="$offset" conv=notrunc 2>/dev/null
  cmp -s "$2" "$copy" && fail "$1: the copy was not changed"
  verify "$copy" && fail "$1 with one byte changed at $offset still verifies"
}

# ---- The packages, signed with the token's key and timestamped ----
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows_build/CMakeCache.txt")
out=$work/packages
if ! QUORVAN_SIGN_PKCS11_MODULE=$module QUORVAN_SIGN_PKCS11_KEY=$token_key \
  QUORVAN_SIGN_CERTS=$work/token-chain.pem QUORVAN_SIGN_PASSWORD_FILE=$work/pin.txt \
  QUORVAN_SIGN_TIMESTAMP_URL=$timestamp_url \
  bash "$source_dir/packaging/cpack_all.sh" "$out" "$linux_build" "$windows_build" >package.log 2>&1; then
  cat package.log >&2
  fail "packaging with the token's key failed"
fi
zip=$out/quorvanCert-$version-win64.zip
msi=$out/quorvanCert-$version-win64.msi
mkdir from-zip from-msi
unzip -q "$zip" -d from-zip || fail "cannot unpack $zip"
msiextract -C from-msi "$msi" >/dev/null || fail "cannot unpack $msi"
zip_program=$(find from-zip -name quorvanCert.exe)
msi_program=$(find from-msi -name quorvanCert.exe)
expect_signed "the program in the zip" "$zip_program" "quorvanCert test release signer" timestamped
expect_signed "the program in the .msi" "$msi_program" "quorvanCert test release signer" timestamped
expect_signed "the .msi" "$msi" "quorvanCert test release signer" timestamped
# One program, signed and timestamped once, in both packages.
cmp -s "$zip_program" "$msi_program" || fail "the signed program in the zip is not the one in the .msi"
grep -q MsiDigitalSignatureEx <(msiinfo streams "$msi") || fail "the .msi has no MsiDigitalSignatureEx stream"
for sum in "$zip.sha256" "$msi.sha256"; do
  (cd "$out" && sha256sum -c --quiet "$(basename "$sum")") >/dev/null 2>&1 ||
    fail "$(basename "$sum") does not match the signed package"
done
# A byte of the program's code, and one of the .msi's string table (in a stream, which the
# signature covers, unlike the compound file's free sectors).
expect_one_byte_breaks "the program in the .msi" "$msi_program" $(($(stat -c %s "$msi_program") / 3))
expect_one_byte_breaks "the .msi" "$msi" "$(grep -obUa 'mirtasolvend' "$msi" | head -1 | cut -d: -f1)"
# One time stamp for the program (signed once for both packages), one for the .msi.
[ "$(wc -l <tsa-requests 2>/dev/null)" -eq 2 ] ||
  fail "the timestamp server answered $(wc -l <tsa-requests 2>/dev/null) requests, not 2"

# ---- The PKCS#12 file, through the same script ----
cp "$msi_program" unsigned.exe
osslsigncode remove-signature -in unsigned.exe -out plain.exe >/dev/null 2>&1 || fail "cannot remove the signature"
verify plain.exe && fail "a program without a signature verifies"
cp plain.exe p12.exe
QUORVAN_SIGN_PKCS12=$work/signer.p12 QUORVAN_SIGN_PASSWORD_FILE=$work/password.txt \
  bash "$sign" "$work/p12.exe" >p12.log 2>&1 || fail "signing with the PKCS#12 file failed: $(cat p12.log)"
expect_signed "the program signed with the PKCS#12 file" p12.exe "quorvanCert test signer" untimestamped

# A chain without its root does not verify: the packaging fails and leaves no package, and the
# script leaves the file it could not sign as it was.
rootless_out=$work/rootless-packages
if QUORVAN_SIGN_PKCS11_MODULE=$module QUORVAN_SIGN_PKCS11_KEY=$token_key \
  QUORVAN_SIGN_CERTS=$work/token-signer.pem QUORVAN_SIGN_PASSWORD_FILE=$work/pin.txt \
  bash "$source_dir/packaging/cpack_all.sh" "$rootless_out" "$windows_build" >rootless-package.log 2>&1; then
  fail "packaging with a chain that does not verify succeeded"
fi
grep -q 'does not verify against the chain given' rootless-package.log ||
  fail "the failed packaging does not say why: $(cat rootless-package.log)"
ls "$rootless_out"/*.zip "$rootless_out"/*.msi >/dev/null 2>&1 && fail "the failed packaging left packages"
cp plain.exe rootless.exe
if QUORVAN_SIGN_PKCS11_MODULE=$module QUORVAN_SIGN_PKCS11_KEY=$token_key \
  QUORVAN_SIGN_CERTS=$work/token-signer.pem QUORVAN_SIGN_PASSWORD_FILE=$work/pin.txt \
  bash "$sign" "$work/rootless.exe" >rootless.log 2>&1; then
  fail "a signature that does not reach a trusted root passed: $(cat rootless.log)"
fi
grep -q 'does not verify' rootless.log || fail "the failure does not say why: $(cat rootless.log)"
cmp -s plain.exe rootless.exe || fail "the failed signing changed the file"

# ---- A timestamp server that never answers: bounded requests, then a failure naming it ----
# The ceiling for a run that must end: far above what it takes on a quiet machine (three
# requests of 2 s and two pauses of 5 s), so that only a run that hangs meets it.
ceiling=240
cp plain.exe silent.exe
started=$SECONDS
timeout -k 10 "$ceiling" env QUORVAN_SIGN_PKCS12=$work/signer.p12 \
  QUORVAN_SIGN_PASSWORD_FILE=$work/password.txt QUORVAN_SIGN_TIMESTAMP_URL=$silent_url \
  QUORVAN_SIGN_TIMESTAMP_TIMEOUT=2 bash "$sign" "$work/silent.exe" >silent.log 2>&1
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  fail "signing with a timestamp server that never answers still ran after $ceiling s"
elif [ "$status" -eq 0 ]; then
  fail "signing without a time stamp succeeded: $(cat silent.log)"
fi
grep -qF "the time stamp for $work/silent.exe could not be had from $silent_url" silent.log ||
  fail "the failure does not name the server and the file: $(cat silent.log)"
grep -qF "no answer within 2 s" silent.log || fail "the failure does not say why: $(cat silent.log)"
[ "$(wc -l <silent-connections 2>/dev/null)" == 3 ] ||
  fail "the silent server had $(wc -l <silent-connections 2>/dev/null) requests, not 3"
cmp -s plain.exe silent.exe || fail "the failed timestamping changed the file"
echo "signing with a silent timestamp server failed after $((SECONDS - started)) s"
# A limit that is no number of seconds is refused before anything is signed.
QUORVAN_SIGN_PKCS12=$work/signer.p12 QUORVAN_SIGN_PASSWORD_FILE=$work/password.txt \
  QUORVAN_SIGN_TIMESTAMP_TIMEOUT=1m bash "$sign" check >/dev/null 2>&1 &&
  fail "QUORVAN_SIGN_TIMESTAMP_TIMEOUT=1m was accepted"

# ---- A failed run leaves the last good packages as they were ----
# The signed packages made above are the last good ones. Each failing run makes its packages in
# a folder of its own holding a copy of them: the copy comes out of the run byte for byte as it
# went in (contents, times, modes), with nothing beside it in its parent folder (no staging
# folder, no program left unsigned).
listing() { (cd "$1" && find . -printf '%p %y %s %m %T@\n' | sort); }
last_good=$(listing "$out")
# Three packages, their sums, SHA256SUMS and a bill of materials for each of the two versions
# (the .deb's build is at PACKAGE_VERSION).
[ "$(ls "$out" | wc -l)" -eq 9 ] || fail "the last good packages are not nine files: $(ls "$out")"
keep_last_good() {  # NAME: $work/NAME/packages, a copy of the last good packages
  mkdir "$work/$1" && cp -a "$out" "$work/$1/packages"
}
expect_kept() {  # NAME STATUS REASON: the run NAME failed, saying REASON, and kept its folder
  local name=$1 status=$2 reason=$3 kept=$work/$1/packages
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$name: still running after $ceiling s"
  elif [ "$status" -eq 0 ]; then
    fail "$name: the run succeeded"
  fi
  grep -qF -- "$reason" "$work/$name.log" ||
    fail "$name: the failure does not say [$reason]: $(cat "$work/$name.log")"
  diff -r "$out" "$kept" >/dev/null 2>&1 ||
    fail "$name: the last good packages were changed: $(diff -rq "$out" "$kept" 2>&1)"
  [ "$(listing "$kept" 2>&1)" == "$last_good" ] ||
    fail "$name: the folder of the last good packages is not as it was:" \
      "$(diff <(echo "$last_good") <(listing "$kept" 2>&1) | head -20)"
  [ "$(ls -A "$work/$name")" == packages ] ||
    fail "$name: left beside the packages: $(ls -A "$work/$name")"
  local program
  program=$(find "$work/$name" -name '*.exe')
  [ -z "$program" ] || fail "$name: a program was left outside any package: $program"
}
printf '%s\n' "$(openssl rand -hex 16)" >wrong-password.txt
printf '%s\n' "$(openssl rand -hex 8)" >wrong-pin.txt
chmod 600 wrong-password.txt wrong-pin.txt
pkcs12_key="QUORVAN_SIGN_PKCS12=$work/signer.p12"
token_keys="QUORVAN_SIGN_PKCS11_MODULE=$module QUORVAN_SIGN_PKCS11_KEY=$token_key"
token_keys+=" QUORVAN_SIGN_CERTS=$work/token-chain.pem"
# NAME | the signing variables | what the failure says
while IFS='|' read -r name variables reason; do
  keep_last_good "$name"
  # shellcheck disable=SC2086  # the variables are split into assignments on purpose
  timeout -k 10 "$ceiling" env $variables bash "$source_dir/packaging/cpack_all.sh" \
    "$work/$name/packages" "$linux_build" "$windows_build" >"$name.log" 2>&1
  expect_kept "$name" $? "$reason"
done <<EOF
wrong-password|$pkcs12_key QUORVAN_SIGN_PASSWORD_FILE=$work/wrong-password.txt|Mac verify error: invalid password
wrong-pin|$token_keys QUORVAN_SIGN_PASSWORD_FILE=$work/wrong-pin.txt|PIN incorrect
silent-timestamp-server|$token_keys QUORVAN_SIGN_PASSWORD_FILE=$work/pin.txt QUORVAN_SIGN_TIMESTAMP_URL=$silent_url QUORVAN_SIGN_TIMESTAMP_TIMEOUT=2|could not be had from $silent_url
EOF

# The packager's script: the same with a wrong password, and then a run that succeeds, whose
# packages take the old ones' place (the last good ones are of another version).
name=package-script-wrong-password
keep_last_good "$name"
timeout -k 10 "$ceiling" env QUORVAN_NO_INSTALL=1 QUORVAN_VERSION="$package_version" \
  "$pkcs12_key" QUORVAN_SIGN_PASSWORD_FILE="$work/wrong-password.txt" \
  bash "$source_dir/scripts/package.sh" "$work/$name/packages" "$package_build" >"$name.log" 2>&1
expect_kept "$name" $? "Mac verify error: invalid password"
timeout -k 10 "$ceiling" env QUORVAN_NO_INSTALL=1 QUORVAN_VERSION="$package_version" \
  "$pkcs12_key" QUORVAN_SIGN_PASSWORD_FILE="$work/password.txt" \
  bash "$source_dir/scripts/package.sh" "$work/$name/packages" "$package_build" \
  >package-script.log 2>&1 || fail "the packager's script failed: $(cat package-script.log)"
expected=$(for package in "quorvancert_${package_version}_amd64.deb" \
  "quorvanCert-$package_version-win64.msi" "quorvanCert-$package_version-win64.zip"; do
  printf '%s\n%s.sha256\n' "$package" "$package"
done | cat - <(printf '%s\n' SHA256SUMS "quorvanCert-$package_version.cdx.json") | sort)
[ "$(ls "$work/$name/packages" | sort)" == "$expected" ] ||
  fail "after the packager's script the folder holds: $(ls "$work/$name/packages")"
[ "$(ls -A "$work/$name")" == packages ] ||
  fail "the packager's script left beside the packages: $(ls -A "$work/$name")"
expect_signed "the .msi of the packager's script" \
  "$work/$name/packages/quorvanCert-$package_version-win64.msi" "quorvanCert test signer" untimestamped

# Without a key: nothing is signed, and the check says so in one line.
unset_all="env -u QUORVAN_SIGN_PKCS12 -u QUORVAN_SIGN_PKCS11_MODULE -u QUORVAN_SIGN_PKCS11_KEY -u QUORVAN_SIGN_CERTS -u QUORVAN_SIGN_PASSWORD_FILE -u QUORVAN_SIGN_TIMESTAMP_URL"
said=$($unset_all bash "$sign" check)
[ "$(printf '%s\n' "$said" | wc -l)" -eq 1 ] && [[ $said == "Not signing:"* ]] ||
  fail "without a key the check says [$said]"
cp plain.exe untouched.exe
$unset_all bash "$sign" "$work/untouched.exe" || fail "without a key the script failed"
cmp -s plain.exe untouched.exe || fail "without a key the program was changed"
# An incomplete set of variables is refused before anything is built.
$unset_all QUORVAN_SIGN_PKCS12=$work/signer.p12 bash "$sign" check >/dev/null 2>&1 && fail "a PKCS#12 file without its password was accepted"

# No secret on a command line, in the packaging's output or in the packages' folder.
for secret in "$password" "$pin" "$SO_PIN"; do
  grep -qF -- "$secret" command-lines && fail "a password or PIN was on a command line"
  grep -qF -- "$secret" package.log rootless-package.log p12.log rootless.log silent.log \
    wrong-password.log wrong-pin.log silent-timestamp-server.log package-script-wrong-password.log \
    package-script.log &&
    fail "a password or PIN was printed"
  grep -rqF -- "$secret" "$out" && fail "a password or PIN is in the packages"
done
grep -q -- '-readpass' command-lines || fail "osslsigncode did not read the password from its file"

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
