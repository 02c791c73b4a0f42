#!/usr/bin/env bash
# The zip for installing by hand: one folder with quorvanCert.exe (a Windows program), INSTALL.txt,
# whose Windows line ends and commands are those an administrator types, the licence and the
# administrators' document. The program's resources carry its icon, its manifest and a version
# with the licence's copyright statement.
#
#   zip_test.sh ZIP [LICENSE]
set -uo pipefail
zip=${1:?usage: zip_test.sh ZIP [LICENSE]}
licence=${2:-$(dirname "$0")/../../LICENSE}
folder=$(basename "$zip" .zip)
. "$(dirname "$0")/failures.sh"

expected=$(printf '%s\n' "$folder/INSTALL.txt" "$folder/LICENSE.txt" "$folder/administrators.txt" \
  "$folder/quorvanCert.exe" | sort)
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

# The resources, as the resource compiler reads them back: the version's copyright is the
# licence's statement, the manifest asks for no elevation, names Windows 7 to 11 and long paths,
# and there is an icon.
resources=$(x86_64-w64-mingw32-windres -i "$unpacked/$folder/quorvanCert.exe" -O rc 2>&1) ||
  fail "windres cannot read the program's resources: $resources"
copyright=$(grep -m1 '^Copyright ' "$licence")
grep -qF "VALUE \"LegalCopyright\", \"$copyright\"" <<<"$resources" ||
  fail "the version resource lacks LegalCopyright \"$copyright\""
grep -qF 'RT_GROUP_ICON' <<<"$resources" || fail "the program has no icon"
grep -qF 'RT_MANIFEST' <<<"$resources" || fail "the program has no manifest"
manifest=$(strings "$unpacked/$folder/quorvanCert.exe" | sed -n '/<assembly /,/<\/assembly>/p')
for part in 'level="asInvoker"' '<longPathAware' '>true</longPathAware>' \
  '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qF -- "$part" <<<"$manifest" || fail "the manifest lacks [$part]: $manifest"
done

for name in INSTALL.txt LICENSE.txt administrators.txt; do
  text=$unpacked/$folder/$name
  lines=$(wc -l <"$text")
  crlf=$(grep -c $'\r$' "$text")
  [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "$name: $crlf of $lines lines end in CR LF"
done
grep -qF "$copyright" "$unpacked/$folder/LICENSE.txt" || fail "LICENSE.txt lacks [$copyright]"

text=$unpacked/$folder/INSTALL.txt
for command in 'quorvanCert.exe /install' 'sc start quorvanCertification' \
  'sc query quorvanCertification' 'sc stop quorvanCertification' 'quorvanCert.exe /uninstall' \
  'http://127.0.0.1:9999/INSTALL' 'C:\Program Files\quorvanCert\mirtasolvend.tbl'; do
  grep -qF -- "$command" "$text" || fail "INSTALL.txt lacks [$command]"
done

[ "$failures" -eq 0 ] && { echo PASS; exit 0; }
exit 1
