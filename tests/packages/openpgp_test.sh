#!/usr/bin/env bash
# SHA256SUMS and its OpenPGP signature, made by packaging/checksums.sh over a copy of the
# packages, with throwaway keys that gpg makes in a keyring of the test's own (GNUPGHOME): one
# without a passphrase, one with a passphrase read from a file. SHA256SUMS names every file once
# and `sha256sum -c` accepts it; gpgv, with nothing but the public key, accepts SHA256SUMS.asc
# and refuses it once SHA256SUMS has one byte changed. Each wrong set of variables fails before
# anything is written, saying why, and leaves the folder as it was; no passphrase reaches a
# command line.
#
#   openpgp_test.sh SOURCE_DIR PACKAGES_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: openpgp_test.sh SOURCE_DIR PACKAGES_DIR" >&2; exit 2; }
checksums=$(realpath "$1")/packaging/checksums.sh
packages=$(realpath "$2")
. "$(dirname "$0")/failures.sh"
work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
cleanup() {
  gpgconf --kill gpg-agent 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$GNUPGHOME"
# The agent keeps no passphrase: each signing below is given its own, or none.
printf 'default-cache-ttl 0\nmax-cache-ttl 0\n' >"$GNUPGHOME/gpg-agent.conf"
cd "$work" || exit 1
unset QUORVAN_SIGN_OPENPGP_KEY QUORVAN_SIGN_OPENPGP_PASSWORD_FILE

# ---- Throwaway keys ----
passphrase=$(openssl rand -hex 16)
printf '%s\n' "$passphrase" >passphrase.txt
printf '%s\n' "$(openssl rand -hex 16)" >wrong-passphrase.txt
chmod 600 passphrase.txt wrong-passphrase.txt
new_key() {  # USER_ID [GPG OPTIONS...]: the new key's fingerprint
  local user=$1
  shift
  gpg --batch --no-tty "$@" --quick-gen-key "$user" ed25519 sign 1d >>keys.log 2>&1 &&
    gpg --batch --with-colons --list-secret-keys "$user" 2>>keys.log | grep -m1 '^fpr:' | cut -d: -f10
}
plain_key=$(new_key "quorvanCert test release <plain@example.com>" --passphrase '')
protected_key=$(new_key "quorvanCert test protected <protected@example.com>" \
  --pinentry-mode loopback --passphrase-file passphrase.txt)
[ -n "$plain_key" ] && [ -n "$protected_key" ] ||
  { cat keys.log >&2; echo "gpg could not make the test's keys" >&2; exit 1; }
gpg --batch --export "$plain_key" >plain-public.gpg
gpg --batch --export "$protected_key" >protected-public.gpg

# ---- Wrapper that records every command line of gpg ----
mkdir bin
real_gpg=$(command -v gpg)
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s/command-lines\nexec %s "$@"\n' "$work" "$real_gpg" >bin/gpg
chmod +x bin/gpg
export PATH=$work/bin:$PATH

fresh_copy() {  # NAME: $work/NAME, the packages without their sums
  mkdir "$work/$1"
  find "$packages" -maxdepth 1 -type f ! -name 'SHA256SUMS*' -exec cp -p {} "$work/$1" \;
}
listing() { (cd "$1" && find . -printf '%p %s %m %T@\n' | sort); }

# ---- Signed with each key ----
for kind in plain protected; do
  key_var=${kind}_key
  fresh_copy "$kind"
  options=(QUORVAN_SIGN_OPENPGP_KEY="${!key_var}")
  [ "$kind" == plain ] || options+=(QUORVAN_SIGN_OPENPGP_PASSWORD_FILE="$work/passphrase.txt")
  env "${options[@]}" bash "$checksums" check >"$kind-check.log" 2>&1 ||
    fail "$kind key: the check refused it: $(cat "$kind-check.log")"
  grep -qF "Signing SHA256SUMS with the OpenPGP key ${!key_var}" "$kind-check.log" ||
    fail "$kind key: the check says [$(cat "$kind-check.log")]"
  if ! env "${options[@]}" bash "$checksums" "$work/$kind" >"$kind.log" 2>&1; then
    fail "$kind key: signing failed: $(cat "$kind.log")"
    continue
  fi
  files=$(cd "$work/$kind" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%f\n' | sort)
  summed=$(sed 's/^[0-9a-f]\{64\}  //' "$work/$kind/SHA256SUMS" | sort)
  [ "$summed" == "$files" ] || fail "$kind key: SHA256SUMS names [$summed], the folder holds [$files]"
  (cd "$work/$kind" && sha256sum -c --strict --quiet SHA256SUMS) >/dev/null 2>&1 ||
    fail "$kind key: sha256sum -c does not accept SHA256SUMS"
  grep -q -- '-----BEGIN PGP SIGNATURE-----' "$work/$kind/SHA256SUMS.asc" ||
    fail "$kind key: SHA256SUMS.asc is not armoured"
  gpgv --keyring "$work/$kind-public.gpg" "$work/$kind/SHA256SUMS.asc" "$work/$kind/SHA256SUMS" \
    >"$kind-gpgv.log" 2>&1 || fail "$kind key: gpgv refuses the signature: $(cat "$kind-gpgv.log")"
  other=plain
  [ "$kind" == protected ] || other=protected
  gpgv --keyring "$work/$other-public.gpg" "$work/$kind/SHA256SUMS.asc" "$work/$kind/SHA256SUMS" \
    >/dev/null 2>&1 && fail "$kind key: gpgv accepts the signature with the other key"
done
# One byte changed in the sums, and one in a package.
if [ -f plain/SHA256SUMS.asc ]; then
  cp plain/SHA256SUMS changed-sums
  sed -i '1s/^./X/' changed-sums
  gpgv --keyring "$work/plain-public.gpg" plain/SHA256SUMS.asc changed-sums >/dev/null 2>&1 &&
    fail "gpgv accepts the signature of a changed SHA256SUMS"
  package=$(find plain -maxdepth 1 -type f ! -name 'SHA256SUMS*' | head -1)
  printf 'x' >>"$package"
  (cd plain && sha256sum -c --quiet SHA256SUMS) >/dev/null 2>&1 &&
    fail "sha256sum -c accepts a changed $(basename "$package")"
fi
# Without a key: the sums alone, and the check says so.
fresh_copy unsigned
said=$(bash "$checksums" check 2>&1)
[[ $said == "Not signing SHA256SUMS:"* ]] || fail "without a key the check says [$said]"
bash "$checksums" "$work/unsigned" >unsigned.log 2>&1 || fail "without a key: $(cat unsigned.log)"
[ -f unsigned/SHA256SUMS ] && [ ! -e unsigned/SHA256SUMS.asc ] ||
  fail "without a key the folder holds: $(ls unsigned)"

# ---- Refused: each fails saying why, writes nothing, and never waits for a prompt ----
# NAME | the variables | what the failure says
while IFS='|' read -r name variables reason; do
  fresh_copy "$name"
  before=$(listing "$name")
  # shellcheck disable=SC2086  # the variables are split into assignments on purpose
  timeout -k 10 120 env $variables bash "$checksums" "$work/$name" >"$name.log" 2>&1 </dev/null
  status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$name: still running after 120 s"
  elif [ "$status" -eq 0 ]; then
    fail "$name: succeeded"
  fi
  grep -qF -- "$reason" "$name.log" || fail "$name: the failure does not say [$reason]: $(cat "$name.log")"
  [ "$(listing "$name")" == "$before" ] || fail "$name: the folder was changed: $(ls "$name")"
done <<EOF
unknown-key|QUORVAN_SIGN_OPENPGP_KEY=0123456789ABCDEF0123456789ABCDEF01234567|no secret key 0123456789ABCDEF0123456789ABCDEF01234567 in the keyring $GNUPGHOME
two-keys|QUORVAN_SIGN_OPENPGP_KEY=quorvanCert|names 2 secret keys in $GNUPGHOME: give one fingerprint
wrong-passphrase|QUORVAN_SIGN_OPENPGP_KEY=$protected_key QUORVAN_SIGN_OPENPGP_PASSWORD_FILE=$work/wrong-passphrase.txt|signing SHA256SUMS with the OpenPGP key $protected_key failed
no-passphrase|QUORVAN_SIGN_OPENPGP_KEY=$protected_key|signing SHA256SUMS with the OpenPGP key $protected_key failed
unreadable-passphrase|QUORVAN_SIGN_OPENPGP_KEY=$plain_key QUORVAN_SIGN_OPENPGP_PASSWORD_FILE=$work/none.txt|cannot read QUORVAN_SIGN_OPENPGP_PASSWORD_FILE
passphrase-without-key|QUORVAN_SIGN_OPENPGP_PASSWORD_FILE=$work/passphrase.txt|QUORVAN_SIGN_OPENPGP_PASSWORD_FILE is set, but QUORVAN_SIGN_OPENPGP_KEY is not
EOF

grep -qF -- "$passphrase" command-lines && fail "the passphrase was on a command line"
grep -qF -- "$passphrase" ./*.log && fail "the passphrase was printed"
grep -q -- '--passphrase-file' command-lines || fail "gpg did not read the passphrase from its file"

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
