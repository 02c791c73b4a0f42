#!/usr/bin/env bash
# cmake --install of the Linux build under several prefixes, each into a DESTDIR of its own: the
# program lands in <prefix>/opt/quorvanCert, and the systemd unit in <prefix>/lib/systemd/system
# runs that very program and lets it write in its folder only. A prefix that a unit cannot name
# is refused with the reason, and leaves no unit behind.
#
#   install_prefix_test.sh BUILD_DIR VERSION
#
# Exit 0: passed; 1: failed.
set -uo pipefail

readonly build=${1:?usage: install_prefix_test.sh BUILD_DIR VERSION}
readonly version=${2:?usage: install_prefix_test.sh BUILD_DIR VERSION}
readonly unit_name=quorvanCertification.service
. "$(dirname "$0")/failures.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The value of KEY= in UNIT, as systemd reads it back: the quotes taken off, "%%" as "%".
unit_path() {  # UNIT KEY
  local value
  value=$(sed -n "s/^$2=//p" "$1" | head -1)
  value=${value#\"}
  value=${value%\"}
  printf '%s' "${value//%%/%}"
}

# Installs into a fresh DESTDIR; "default" installs with the build's own prefix.
install_into() {  # DESTDIR PREFIX
  local args=(--install "$build")
  [ "$2" = default ] || args+=(--prefix "$2")
  DESTDIR=$1 cmake "${args[@]}" >"$work/log" 2>&1
}

n=0
default_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# prefix, or "default"; the prefix the unit is to name
while IFS='|' read -r prefix expected; do
  echo "-- prefix $prefix"
  dest="$work/dest-$((++n))"
  if ! install_into "$dest" "$prefix"; then
    fail "cmake --install with prefix $prefix failed: $(cat "$work/log")"
    continue
  fi
  unit="$dest$expected/lib/systemd/system/$unit_name"
  if [ ! -f "$unit" ]; then
    fail "prefix $prefix: no unit at ${unit#"$dest"}: $(cd "$dest" && find . -name "$unit_name")"
    continue
  fi
  program=$(unit_path "$unit" ExecStart)
  expect_eq "prefix $prefix: the unit's program" "$expected/opt/quorvanCert/quorvanCert" "$program"
  [ -x "$dest$program" ] || fail "prefix $prefix: ExecStart names $program, which was not installed"
  expect_eq "prefix $prefix: the installed program's version" "quorvanCert $version" \
    "$("$dest$program" --version 2>&1)"
  expect_eq "prefix $prefix: the folder it may write" "${program%/*}" \
    "$(unit_path "$unit" ReadWritePaths)"
  expect_eq "prefix $prefix: the program it may not" "$program" "$(unit_path "$unit" ReadOnlyPaths)"
  # Apart from the paths, the unit is the package's (the prefix /).
  if [ "$expected" != "" ]; then
    expect_eq "prefix $prefix: the unit against the package's" \
      "$(cat "$work/dest-1/lib/systemd/system/$unit_name")" \
      "$(sed "s|\"${expected//%/%%}/opt/|\"/opt/|" "$unit")"
  fi
done <<LIST
/|
/usr/local|/usr/local
default|$default_prefix
/usr/local/|/usr/local
/srv/quorvan 100%|/srv/quorvan 100%
LIST

# Prefixes the unit cannot name: refused, saying why, with no unit installed.
while IFS='|' read -r prefix reason; do
  echo "-- prefix [$prefix], refused"
  dest="$work/dest-$((++n))"
  if install_into "$dest" "$prefix"; then
    fail "cmake --install with prefix [$prefix] succeeded"
  fi
  grep -q "$reason" "$work/log" || fail "prefix [$prefix]: the reason [$reason] is not given: $(cat "$work/log")"
  found=$(find "$dest" -name "$unit_name" 2>/dev/null)
  [ -z "$found" ] || fail "prefix [$prefix]: a unit was installed: $found"
done <<'LIST'
relative/prefix|is relative
/srv/say "hi"|whose path holds quotes
LIST

[ "$failures" -eq 0 ] && { echo "PASS"; exit 0; }
echo "$failures check(s) failed" >&2
exit 1
