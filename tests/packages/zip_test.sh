#!/usr/bin/env bash
# The zip for installing by hand: one folder with quorvanCert.exe (a Windows program) and
# INSTALL.txt, whose Windows line ends and commands are those an administrator types.
#
#   zip_test.sh ZIP
set -uo pipefail
zip=${1:?usage: zip_test.sh ZIP}
folder=$(basename "$zip" .zip)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

expected=$(printf '%s\n' "$folder/INSTALL.txt" "$folder/quorvanCert.exe")
listed=$(unzip -Z1 "$zip" | sort)
[ "$listed" == "$expected" ] || fail "the zip holds [$listed], expected [$expected]"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
unzip -q "$zip" -d "$unpacked" || fail "cannot unpack $zip"
[ "$(head -c 2 "$unpacked/$folder/quorvanCert.exe")" == MZ ] || fail "quorvanCert.exe is no Windows program"

# Windows' own hardening of a program: a relocatable image (ASLR, with the 64-bit address space's
# full entropy) whose data cannot be run (DEP).
characteristics=$(x86_64-w64-mingw32-objdump -p "$unpacked/$folder/quorvanCert.exe" |
  sed -n '/^DllCharacteristics/,/^[A-Z]/p')
for flag in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
  grep -qw "$flag" <<<"$characteristics" || fail "quorvanCert.exe lacks $flag: $characteristics"
done

text=$unpacked/$folder/INSTALL.txt
lines=$(wc -l <"$text")
crlf=$(grep -c $'\r$' "$text")
[ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "INSTALL.txt: $crlf of $lines lines end in CR LF"
for command in 'quorvanCert.exe /install' 'sc start quorvanCertification' \
  'sc query quorvanCertification' 'sc stop quorvanCertification' 'quorvanCert.exe /uninstall' \
  'http://127.0.0.1:9999/INSTALL' 'C:\Program Files\quorvanCert\mirtasolvend.tbl'; do
  grep -qF -- "$command" "$text" || fail "INSTALL.txt lacks [$command]"
done

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
