#!/usr/bin/env bash
# SHA256SUMS over every file of a folder of packages, in the form `sha256sum -c SHA256SUMS`
# checks, and, when a key is named, its armoured detached OpenPGP signature SHA256SUMS.asc,
# made with gpg and verified with gpgv (what a user of the packages runs) before it is kept.
# packaging/cpack_all.sh runs it on the new packages; scripts/package.sh asks it first what it
# will do.
#
#   checksums.sh check   says in one line whether and with which key SHA256SUMS will be signed;
#                        fails when the variables below are incomplete or name no usable key
#   checksums.sh DIR     writes DIR/SHA256SUMS (and DIR/SHA256SUMS.asc)
#
# The key, from the environment:
#   QUORVAN_SIGN_OPENPGP_KEY            the signing key's fingerprint, in the keyring of GNUPGHOME
#                                       (~/.gnupg when that is not set)
#   QUORVAN_SIGN_OPENPGP_PASSWORD_FILE  the key's passphrase (the first line), if it has one; it
#                                       reaches gpg as a file name, never on a command line
set -euo pipefail

die() {
  echo "checksums.sh: $*" >&2
  exit 1
}

key=${QUORVAN_SIGN_OPENPGP_KEY:-}
password_file=${QUORVAN_SIGN_OPENPGP_PASSWORD_FILE:-}
keyring=${GNUPGHOME:-$HOME/.gnupg}
# Dies unless the key names exactly one secret key of the keyring that may sign.
check_key() {
  command -v gpg >/dev/null || die "gpg is not installed (Debian package gnupg)"
  command -v gpgv >/dev/null || die "gpgv is not installed (Debian package gpgv)"
  if [ -n "$password_file" ] && [ ! -r "$password_file" ]; then
    die "cannot read QUORVAN_SIGN_OPENPGP_PASSWORD_FILE (the key's passphrase): '$password_file'"
  fi
  local listed keys
  listed=$(gpg --batch --no-tty --with-colons --list-secret-keys -- "$key" 2>&1) ||
    die "no secret key $key in the keyring $keyring (QUORVAN_SIGN_OPENPGP_KEY): $listed"
  keys=$(grep -c '^sec:' <<<"$listed" || true)
  [ "$keys" -eq 1 ] ||
    die "QUORVAN_SIGN_OPENPGP_KEY=$key names $keys secret keys in $keyring: give one fingerprint"
  # Validity (field 2): e expired, r revoked, d disabled; capabilities (field 12): S, the key or
  # a subkey of it can sign.
  local sec validity capabilities
  sec=$(grep '^sec:' <<<"$listed")
  validity=$(cut -d: -f2 <<<"$sec")
  capabilities=$(cut -d: -f12 <<<"$sec")
  case $validity in
    e) die "the OpenPGP key $key has expired" ;;
    r) die "the OpenPGP key $key is revoked" ;;
    d) die "the OpenPGP key $key is disabled" ;;
  esac
  [[ $capabilities == *S* ]] || die "the OpenPGP key $key has no key or subkey that may sign"
  fingerprint=$(grep -m1 '^fpr:' <<<"$listed" | cut -d: -f10)
}

if [ -z "$key" ] && [ -n "$password_file" ]; then
  die "QUORVAN_SIGN_OPENPGP_PASSWORD_FILE is set, but QUORVAN_SIGN_OPENPGP_KEY is not"
fi
[ -z "$key" ] || check_key

if [ "${1:-}" == check ]; then
  if [ -z "$key" ]; then
    echo "Not signing SHA256SUMS: no QUORVAN_SIGN_OPENPGP_KEY given."
  else
    echo "Signing SHA256SUMS with the OpenPGP key $fingerprint of $keyring"
  fi
  exit 0
fi
[ $# -eq 1 ] && [ -d "$1" ] || die "usage: checksums.sh check | checksums.sh DIR"
dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every file but the sums and their signature, in one order whatever the locale.
(cd "$dir" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name SHA256SUMS.asc -printf '%f\n' |
  LC_ALL=C sort | xargs -r -d '\n' sha256sum --) >"$work/SHA256SUMS"
[ -s "$work/SHA256SUMS" ] || die "no files in $dir to sum"

if [ -n "$key" ]; then
  # The loopback pinentry takes the passphrase from the file, or fails at once when a key that
  # has one is given none: never a prompt that nobody answers.
  passphrase=(--pinentry-mode loopback)
  [ -z "$password_file" ] || passphrase+=(--passphrase-file "$password_file")
  if ! gpg --batch --no-tty --yes "${passphrase[@]}" --local-user "$fingerprint" \
    --digest-algo SHA256 --armor --detach-sign --output "$work/SHA256SUMS.asc" \
    "$work/SHA256SUMS" </dev/null >"$work/gpg.log" 2>&1; then
    die "signing SHA256SUMS with the OpenPGP key $fingerprint failed: $(cat "$work/gpg.log")"
  fi
  gpg --batch --no-tty --export "$fingerprint" >"$work/key.gpg" 2>"$work/gpg.log" ||
    die "cannot export the OpenPGP key $fingerprint: $(cat "$work/gpg.log")"
  if ! gpgv --keyring "$work/key.gpg" "$work/SHA256SUMS.asc" "$work/SHA256SUMS" \
    >"$work/gpgv.log" 2>&1; then
    die "the signature of SHA256SUMS does not verify with gpgv: $(cat "$work/gpgv.log")"
  fi
fi
(cd "$dir" && sha256sum -c --quiet --strict "$work/SHA256SUMS") >"$work/sums.log" 2>&1 ||
  die "the files in $dir changed while they were summed: $(cat "$work/sums.log")"
mv "$work/SHA256SUMS" "$dir/SHA256SUMS"
if [ -n "$key" ]; then
  mv "$work/SHA256SUMS.asc" "$dir/SHA256SUMS.asc"
  echo "SHA256SUMS of $(wc -l <"$dir/SHA256SUMS") files, signed with $fingerprint and verified"
else
  echo "SHA256SUMS of $(wc -l <"$dir/SHA256SUMS") files (not signed)"
fi
