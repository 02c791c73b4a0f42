#!/usr/bin/env bash
# Authenticode signatures for the Windows packages, with Debian's osslsigncode. CPack runs it on
# the staged program before the zip and the .msi are made from it (sign_program.cmake), and on
# the .msi once wixl has built it (wixl.cmake); scripts/package.sh asks it first what it will do.
#
#   sign.sh check        says in one line how the packages will be signed, or that they will not
#                        be; fails when the variables below are incomplete or contradict
#   sign.sh FILE...      signs each .exe or .msi in place and verifies it; does nothing when no
#                        key is given
#
# The key, from the environment:
#   QUORVAN_SIGN_PKCS12          a PKCS#12 file (.p12, .pfx) with the key and its certificate chain
#   QUORVAN_SIGN_PKCS11_MODULE   or a PKCS#11 module (a hardware token's, an HSM's) ...
#   QUORVAN_SIGN_PKCS11_KEY      ... the key on it, as a "pkcs11:" URI ...
#   QUORVAN_SIGN_CERTS           ... and the certificate chain, PEM, the signer's first
#   QUORVAN_SIGN_PASSWORD_FILE   the PKCS#12 file's password or the token's PIN (the first line)
#   QUORVAN_SIGN_TIMESTAMP_URL   optional: an RFC 3161 timestamp server, so that the signatures
#                                stay valid after the certificate has expired
#   QUORVAN_SIGN_TIMESTAMP_TIMEOUT  optional: the seconds each request to that server is given
#                                (60 unless set)
#
# Digests are SHA-256; a .msi also gets the MsiDigitalSignatureEx stream, which covers the
# package's metadata. Each signed file is verified against the given chain (and the system's
# certificate bundle, which holds the public roots) before it replaces the unsigned one, and so
# is its timestamp; a file that does not verify fails the packaging. A file is signed first and
# then timestamped: the key is used once, and only the request to the timestamp server, which may
# take the connection and never answer, is bounded in time and made again (three times, a few
# seconds apart) before the packaging fails with the server's name. The password or PIN reaches
# osslsigncode and openssl as a file name only, never on a command line, and nothing here prints
# it.
set -euo pipefail

die() {
  echo "sign.sh: $*" >&2
  exit 1
}

# Which key, or none; dies on an incomplete or contradictory set of variables.
mode=none
if [ -n "${QUORVAN_SIGN_PKCS12:-}" ] && [ -n "${QUORVAN_SIGN_PKCS11_MODULE:-}" ]; then
  die "QUORVAN_SIGN_PKCS12 and QUORVAN_SIGN_PKCS11_MODULE are both set: give one key"
elif [ -n "${QUORVAN_SIGN_PKCS12:-}" ]; then
  mode=pkcs12
  [ -r "$QUORVAN_SIGN_PKCS12" ] || die "cannot read QUORVAN_SIGN_PKCS12 ($QUORVAN_SIGN_PKCS12)"
elif [ -n "${QUORVAN_SIGN_PKCS11_MODULE:-}" ]; then
  mode=pkcs11
  [ -r "$QUORVAN_SIGN_PKCS11_MODULE" ] ||
    die "cannot read QUORVAN_SIGN_PKCS11_MODULE ($QUORVAN_SIGN_PKCS11_MODULE)"
  [ -n "${QUORVAN_SIGN_PKCS11_KEY:-}" ] || die "QUORVAN_SIGN_PKCS11_KEY (a pkcs11: URI) is not set"
  [ -r "${QUORVAN_SIGN_CERTS:-}" ] ||
    die "cannot read QUORVAN_SIGN_CERTS (the certificate chain, PEM): '${QUORVAN_SIGN_CERTS:-}'"
elif [ -n "${QUORVAN_SIGN_PKCS11_KEY:-}${QUORVAN_SIGN_CERTS:-}${QUORVAN_SIGN_PASSWORD_FILE:-}${QUORVAN_SIGN_TIMESTAMP_URL:-}" ]; then
  die "a signing variable is set, but neither QUORVAN_SIGN_PKCS12 nor QUORVAN_SIGN_PKCS11_MODULE"
fi
if [ "$mode" != none ]; then
  [ -r "${QUORVAN_SIGN_PASSWORD_FILE:-}" ] ||
    die "cannot read QUORVAN_SIGN_PASSWORD_FILE (the password or PIN): '${QUORVAN_SIGN_PASSWORD_FILE:-}'"
  command -v osslsigncode >/dev/null || die "osslsigncode is not installed"
fi
timestamp=${QUORVAN_SIGN_TIMESTAMP_URL:-}
timestamp_timeout=${QUORVAN_SIGN_TIMESTAMP_TIMEOUT:-60}
[[ $timestamp_timeout =~ ^[1-9][0-9]*$ ]] ||
  die "QUORVAN_SIGN_TIMESTAMP_TIMEOUT is a number of seconds, not '$timestamp_timeout'"
timestamp_attempts=3
timestamp_pause=5  # seconds between attempts: a server that fails for a moment gets a moment

if [ "${1:-}" == check ]; then
  case $mode in
    none) echo "Not signing: no QUORVAN_SIGN_PKCS12 or QUORVAN_SIGN_PKCS11_MODULE given, so the" \
      "Windows program and installer are unsigned." ;;
    pkcs12) echo "Signing the Windows program and installer with $QUORVAN_SIGN_PKCS12" \
      "${timestamp:+(timestamps from $timestamp)}" ;;
    pkcs11) echo "Signing the Windows program and installer with $QUORVAN_SIGN_PKCS11_KEY" \
      "${timestamp:+(timestamps from $timestamp)}" ;;
  esac
  exit 0
fi
[ $# -gt 0 ] || die "usage: sign.sh check | sign.sh FILE..."
[ "$mode" != none ] || exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The chain to verify against: the PKCS#12 file's certificates (its password from the file) or
# the PEM given, then the public roots the system trusts.
chain=$work/chain.pem
if [ "$mode" == pkcs12 ]; then
  # Files exported by older Windows use RC2 and 3DES, which OpenSSL 3 reads with -legacy only.
  openssl pkcs12 -in "$QUORVAN_SIGN_PKCS12" -passin "file:$QUORVAN_SIGN_PASSWORD_FILE" -nokeys \
    -out "$chain" 2>"$work/openssl.err" ||
    openssl pkcs12 -legacy -in "$QUORVAN_SIGN_PKCS12" -passin "file:$QUORVAN_SIGN_PASSWORD_FILE" \
      -nokeys -out "$chain" 2>>"$work/openssl.err" ||
    die "cannot read the certificates of $QUORVAN_SIGN_PKCS12: $(cat "$work/openssl.err")"
  key=(-pkcs12 "$QUORVAN_SIGN_PKCS12")
else
  cp "$QUORVAN_SIGN_CERTS" "$chain"
  key=(-pkcs11module "$QUORVAN_SIGN_PKCS11_MODULE" -key "$QUORVAN_SIGN_PKCS11_KEY"
    -certs "$QUORVAN_SIGN_CERTS")
fi
[ -r /etc/ssl/certs/ca-certificates.crt ] && cat /etc/ssl/certs/ca-certificates.crt >>"$chain"

# Adds a time stamp from the server to the signature in SIGNED, giving STAMPED, or dies naming the
# server once every attempt has failed. EXTRA: what the file's type needs (-add-msi-dse).
add_timestamp() {  # FILE SIGNED STAMPED EXTRA...
  local file=$1 signed=$2 stamped=$3 attempt status outcome
  shift 3
  for ((attempt = 1; attempt <= timestamp_attempts; attempt++)); do
    [ "$attempt" -eq 1 ] || sleep "$timestamp_pause"
    rm -f "$stamped"
    status=0
    # In the foreground: an interrupt from the terminal reaches osslsigncode too.
    timeout --foreground -k 5 "$timestamp_timeout" \
      osslsigncode add -ts "$timestamp" -h sha256 "$@" -in "$signed" -out "$stamped" \
      >"$work/timestamp.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && return 0
    case $status in
      124 | 137) outcome="no answer within $timestamp_timeout s" ;;
      *) outcome=$(grep . "$work/timestamp.log") ;;
    esac
    # One line a failed attempt; the last one's whole account goes into the verdict.
    echo "sign.sh: time stamp request $attempt of $timestamp_attempts for $file to $timestamp" \
      "failed: $(grep -m1 . <<<"$outcome")" >&2
  done
  rm -f "$stamped"
  die "the time stamp for $file could not be had from $timestamp ($timestamp_attempts requests," \
    "each given $timestamp_timeout s): $outcome"
}

for file in "$@"; do
  [ -f "$file" ] || die "no file $file to sign"
  extra=()
  case $file in
    *.msi) extra+=(-add-msi-dse) ;;
  esac
  signed=$work/signed
  rm -f "$signed"
  if ! osslsigncode sign "${key[@]}" -readpass "$QUORVAN_SIGN_PASSWORD_FILE" -h sha256 \
    -n quorvanCert "${extra[@]}" -in "$file" -out "$signed" >"$work/sign.log" 2>&1; then
    die "signing $file failed: $(cat "$work/sign.log")"
  fi
  if [ -n "$timestamp" ]; then
    add_timestamp "$file" "$signed" "$work/stamped" "${extra[@]}"
    mv "$work/stamped" "$signed"
  fi
  if ! osslsigncode verify -in "$signed" -CAfile "$chain" -TSA-CAfile "$chain" -ignore-cdp \
    >"$work/verify.log" 2>&1; then
    die "the signature of $file does not verify against the chain given: $(cat "$work/verify.log")"
  fi
  if [ -n "$timestamp" ] && ! grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log"; then
    die "the signature of $file carries no valid timestamp: $(cat "$work/verify.log")"
  fi
  mv "$signed" "$file"
  echo "Signed and verified $file"
done
