#!/usr/bin/env bash
# Reproducible packages: scripts/package.sh, run again on the same commit in another folder (a
# clone of the source, deeper and elsewhere), with another umask, time zone and locale and at
# least a minute later, makes every file of REFERENCE_PACKAGES (made by the same script in the
# source folder at VERSION, a step of the tests' build) byte for byte again. In those packages
# the Windows program and installer carry the last commit's time, the program in the zip is the
# program in the .msi, and no file names a folder of the build. Then one line of the zip's
# INSTALL.txt is changed and the packages are made again in the same build folders, with
# SHA256SUMS signed by a throwaway OpenPGP key: the .deb and the .msi stay as they were, the zip
# differs in that line only, and gpgv accepts SHA256SUMS.asc.
#
#   reproducible_test.sh SOURCE_DIR REFERENCE_PACKAGES VERSION
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: reproducible_test.sh SOURCE_DIR REFERENCE_PACKAGES VERSION" >&2; exit 2; }
source_dir=$(realpath "$1")
reference=$(realpath "$2")
version=$3
. "$(dirname "$0")/failures.sh"
work=$(mktemp -d)
export GNUPGHOME=$work/gnupg
cleanup() {
  [ ! -d "$GNUPGHOME" ] || gpgconf --kill gpg-agent 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
[ -f "$reference/SHA256SUMS" ] || { echo "FAIL: no packages in $reference" >&2; exit 1; }

# ---- The same commit, elsewhere ----
# A clone at the source folder's commit, with the source folder's own changes to the files git
# tracks (so that a work tree with edits rebuilds what its build made).
copy=$work/another/place/for/the/source
commit=$(git -C "$source_dir" rev-parse HEAD) || { echo "FAIL: $source_dir is no git work tree" >&2; exit 1; }
git clone -q --shared --no-checkout "$source_dir" "$copy" && git -C "$copy" checkout -q --detach "$commit" ||
  { echo "FAIL: cannot clone $source_dir" >&2; exit 1; }
(cd "$source_dir" && git ls-files -z | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
  tar -C "$copy" -xf - || { echo "FAIL: cannot copy the source's changes" >&2; exit 1; }
epoch=$(git -C "$copy" log -1 --format=%ct)

# Another clock: at least a minute after the reference packages were made.
pause=$(($(stat -c %Y "$reference/SHA256SUMS") + 61 - $(date +%s)))
[ "$pause" -le 0 ] || { echo "waiting $pause s for another minute"; sleep "$pause"; }
# Another locale, where the machine has one; another time zone; another umask.
locale=$(locale -a 2>/dev/null | grep -v -x -i -e C -e POSIX -e 'C.utf-\?8' -e "${LC_ALL:-${LANG:-none}}" | head -1)
locale=${locale:-POSIX}
unsigned="env -u QUORVAN_SIGN_PKCS12 -u QUORVAN_SIGN_PKCS11_MODULE -u QUORVAN_SIGN_PKCS11_KEY
  -u QUORVAN_SIGN_CERTS -u QUORVAN_SIGN_PASSWORD_FILE -u QUORVAN_SIGN_TIMESTAMP_URL
  -u QUORVAN_SIGN_OPENPGP_KEY -u QUORVAN_SIGN_OPENPGP_PASSWORD_FILE"
package() {  # OUT_DIR LOG [VARIABLE=VALUE...]: scripts/package.sh of the copy, in $work/build
  local out=$1 log=$2
  shift 2
  # shellcheck disable=SC2086  # the unset options are split on purpose
  (umask 077 && cd / && $unsigned TZ=Pacific/Kiritimati LC_ALL="$locale" LANG="$locale" \
    QUORVAN_NO_INSTALL=1 QUORVAN_VERSION="$version" \
    CMAKE_BUILD_PARALLEL_LEVEL="${QUORVAN_REBUILD_JOBS:-4}" "$@" \
    bash "$copy/scripts/package.sh" "$out" "$work/build") >"$log" 2>&1
}
started=$SECONDS
if ! package "$work/packages" build.log; then
  tail -50 build.log >&2
  echo "FAIL: scripts/package.sh failed in the clone" >&2
  exit 1
fi
echo "[ figures ] the second build of the packages took $((SECONDS - started)) s (locale $locale)"

# ---- Every file the same ----
# Says what differs between two files of packages: the bytes, and the view of each kind's tool.
describe() {  # A B
  echo "$(cmp -l "$1" "$2" 2>/dev/null | wc -l) bytes differ (sizes $(stat -c %s "$1") and" \
    "$(stat -c %s "$2")), the first at: $(cmp -l "$1" "$2" 2>/dev/null | head -5 | awk '{ print $1 }' | xargs)"
  case $1 in
    *.deb) diff <(dpkg-deb -c "$1") <(dpkg-deb -c "$2") ;;
    *.zip) diff <(unzip -Z -T -v "$1") <(unzip -Z -T -v "$2") | head -40 ;;
    *.msi) diff <(msiinfo suminfo "$1") <(msiinfo suminfo "$2") ;;
    *.json | SHA256SUMS*) diff "$1" "$2" | head -40 ;;
  esac
  if command -v diffoscope >/dev/null; then diffoscope "$1" "$2" | head -80; fi
}
compare() {  # WHAT A_DIR B_DIR FILE...: each FILE the same in both folders
  local what=$1 a=$2 b=$3 file
  shift 3
  for file in "$@"; do
    if [ ! -f "$b/$file" ]; then
      fail "$what: no $file"
    elif ! cmp -s "$a/$file" "$b/$file"; then
      fail "$what: $file differs: $(describe "$a/$file" "$b/$file")"
    fi
  done
}
files=$(ls "$reference")
[ "$(ls "$work/packages")" == "$files" ] ||
  fail "the folders hold other files: [$(echo $files)] and [$(ls "$work/packages" | xargs)]"
# shellcheck disable=SC2086  # one name a word
compare "the second build" "$reference" "$work/packages" $files

# ---- What the packages carry ----
zip=quorvanCert-$version-win64.zip
msi=quorvanCert-$version-win64.msi
deb=$(cd "$work/packages" && ls quorvancert_"$version"_*.deb)
mkdir deb zip msi
dpkg-deb -x "$work/packages/$deb" deb || fail "cannot unpack $deb"
unzip -q "$work/packages/$zip" -d zip || fail "cannot unpack $zip"
msiextract -C msi "$work/packages/$msi" >/dev/null || fail "cannot unpack $msi"
zip_program=$(find zip -name quorvanCert.exe)
msi_program=$(find msi -name quorvanCert.exe)
cmp -s "$zip_program" "$msi_program" || fail "the program in the zip is not the one in the .msi"
pe_time() {  # FILE: the TimeDateStamp of a PE file's header
  local header
  header=$(od -An -tu4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -tu4 -j $((header + 8)) -N 4 "$1" | tr -d ' '
}
[ "$(pe_time "$zip_program")" == "$epoch" ] ||
  fail "the program's TimeDateStamp is $(pe_time "$zip_program"), not the commit's time $epoch"
created=$(TZ=UTC LC_ALL=C msiinfo suminfo "$work/packages/$msi" | sed -n 's/^Created: //p')
[ "$(TZ=UTC LC_ALL=C date -d "$created" +%s 2>/dev/null)" == "$epoch" ] ||
  fail "the .msi was created at [$created], not at the commit's time $epoch"
# No folder of either build in any file the packages install.
for folder in "$work" "$source_dir" "$(dirname "$reference")"; do
  found=$(grep -rlF -- "$folder" deb zip msi)
  [ -z "$found" ] || fail "these files name the build folder $folder: $found"
done

# ---- One line changed, the sums signed ----
gpg_key() {  # a throwaway signing key without a passphrase: its fingerprint
  mkdir -m 700 "$GNUPGHOME"
  gpg --batch --no-tty --passphrase '' --quick-gen-key "quorvanCert test <rebuild@example.com>" \
    ed25519 sign 1d >gpg.log 2>&1 &&
    gpg --batch --with-colons --list-secret-keys 2>>gpg.log | grep -m1 '^fpr:' | cut -d: -f10
}
key=$(gpg_key) && [ -n "$key" ] || { cat gpg.log >&2; echo "FAIL: gpg made no key" >&2; exit 1; }
gpg --batch --export "$key" >public.gpg
line="One line that only the changed build has."
printf '%s\n' "$line" >>"$copy/packaging/windows/INSTALL.txt.in"
started=$SECONDS
if ! package "$work/changed" changed.log QUORVAN_SIGN_OPENPGP_KEY="$key" GNUPGHOME="$GNUPGHOME"; then
  tail -50 changed.log >&2
  fail "scripts/package.sh failed after the change"
else
  echo "[ figures ] the packages after the change took $((SECONDS - started)) s"
  compare "after a change to the zip's INSTALL.txt" "$reference" "$work/changed" "$deb" "$deb.sha256" \
    "$msi" "$msi.sha256"
  cmp -s "$reference/$zip" "$work/changed/$zip" && fail "the changed zip is the same"
  mkdir changed-zip
  unzip -q "$work/changed/$zip" -d changed-zip || fail "cannot unpack the changed $zip"
  differing=$(diff -rq zip changed-zip)
  [ "$differing" == "Files zip/quorvanCert-$version-win64/INSTALL.txt and changed-zip/quorvanCert-$version-win64/INSTALL.txt differ" ] ||
    fail "the changed zip differs in: $differing"
  added=$(diff zip/*/INSTALL.txt changed-zip/*/INSTALL.txt | grep '^[<>]')
  [ "$added" == "> $line"$'\r' ] || fail "INSTALL.txt differs by [$added], not by the line added"
  listing() { unzip -Z -T -l "$1" | grep quorvanCert.exe; }
  [ "$(listing "$reference/$zip")" == "$(listing "$work/changed/$zip")" ] ||
    fail "the program's entry in the zip changed: $(listing "$work/changed/$zip")"
  changed_sums=$(diff "$reference/SHA256SUMS" "$work/changed/SHA256SUMS" |
    sed -n 's/^> [0-9a-f]*  //p' | LC_ALL=C sort | xargs)
  expected=$(printf '%s\n' "quorvanCert-$version.cdx.json" "$zip" "$zip.sha256" | LC_ALL=C sort | xargs)
  [ "$changed_sums" == "$expected" ] || fail "SHA256SUMS changed for [$changed_sums], not [$expected]"
  (cd "$work/changed" && sha256sum -c --strict --quiet SHA256SUMS) >/dev/null 2>&1 ||
    fail "sha256sum -c does not accept the changed packages' SHA256SUMS"
  gpgv --keyring "$work/public.gpg" "$work/changed/SHA256SUMS.asc" "$work/changed/SHA256SUMS" \
    >gpgv.log 2>&1 || fail "gpgv does not accept SHA256SUMS.asc: $(cat gpgv.log)"
fi

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
