#!/usr/bin/env bash
# The Debian package: its control data, file list and maintainer scripts, then dpkg installing,
# removing and purging it for real where systemd does not run (a chroot, an image being built),
# on this system seen through a private mount namespace with a throwaway layer (tmpfs) over
# /etc, /usr, /opt, /var and /run: every change vanishes with the namespace. `systemctl` is
# wrapped to record its calls: only those that work offline (--root=, as deb-systemd-helper
# enables a unit) may be made. The installed program is started as its unit says and answers on
# port 9999. Under a running systemd the package is tested by
# tests/systemd/systemd_test.sh.
#
#   deb_test.sh PACKAGES_DIR     (the folder that holds the one quorvancert_*.deb)
#
# Exit 0: passed; 1: failed; 77: the install part needs root and a mount namespace (skipped,
# after the checks that need neither).
set -uo pipefail

. "$(dirname "$0")/package_checks.sh"
finish() {
  [ "$failures" -eq 0 ] && { echo "PASS"; exit 0; }
  echo "$failures check(s) failed" >&2
  exit 1
}

# ---- Inside the namespace: dpkg for real ----

# GET TARGET on 127.0.0.1:9999: the answer's body.
get_body() {
  local answer
  exec 3<>/dev/tcp/127.0.0.1/9999 || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n' "$1" >&3
  answer=$(timeout 20 cat <&3)
  exec 3<&-
  printf '%s' "${answer#*$'\r\n\r\n'}"
}

wait_for_port() {
  for _ in $(seq 300); do
    (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The calls of systemctl since the last look that need a running systemd, one a line.
online_calls() {
  grep -v -e '--root=' "$calls_log"
  : >"$calls_log"
}

pkg_status() { dpkg-query -W -f '${db:Status-Abbrev}' quorvancert 2>/dev/null | tr -d ' '; }

dpkg_quiet() {
  local out
  if ! out=$(dpkg --log=/dev/null "$@" 2>&1); then
    fail "dpkg $*: $out"
    return 1
  fi
}

# Starts the program as the unit's ExecStart says, checks it answers and keeps the key beside
# itself, and stops it as systemd would (SIGTERM). Prints the key file's content.
run_as_unit() {
  local exec_start program pid key
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
  program=${exec_start//\"/}
  "$program" >/dev/null 2>&1 &
  pid=$!
  if ! wait_for_port; then
    fail "the installed program does not listen on port 9999"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  expect_eq "GET /INSTALL" INSTALLED "$(get_body /INSTALL)"
  key=$(get_body /SETCERTKEY)
  [[ "$key" =~ ^[0-9]{21}C$ ]] || fail "GET /SETCERTKEY answered [$key]"
  expect_eq "the key file beside the program" $'\x01'"$key" "$(cat "$key_file" 2>/dev/null)"
  kill -TERM "$pid"
  wait "$pid"
  expect_eq "the program's exit code on SIGTERM" 0 "$?"
}

inside_namespace() {
  local deb=$1 scratch=$2 dir key stored
  # A throwaway layer over each place dpkg and the scripts write to.
  mount -t tmpfs throwaway "$scratch" || { echo "cannot mount a tmpfs" >&2; exit 77; }
  for dir in /etc /usr /opt /var /run; do
    local name=${dir#/}
    mkdir -p "$scratch/$name.upper" "$scratch/$name.work"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$scratch/$name.upper,workdir=$scratch/$name.work" "$dir" ||
      { echo "cannot lay an overlay over $dir" >&2; exit 77; }
  done
  [ -L /lib ] || { echo "/lib is no link to /usr/lib: this system is not merged" >&2; exit 77; }

  mkdir -p "$scratch/bin"
  calls_log=$scratch/systemctl.calls
  : >"$calls_log"
  printf '#!/bin/sh\necho "$*" >>%s\nexec %s "$@"\n' "$calls_log" "$(command -v systemctl)" \
    >"$scratch/bin/systemctl"
  chmod 755 "$scratch/bin/systemctl"
  export PATH="$scratch/bin:$PATH"
  dpkg --log=/dev/null --purge quorvancert >/dev/null 2>&1  # none of it here to begin with

  rm -rf /run/systemd/system  # what the maintainer scripts take for a running systemd
  dpkg_quiet -i "$deb"
  expect_eq "status after installing" ii "$(pkg_status)"
  [ -x "$program_dir/quorvanCert" ] || fail "$program_dir/quorvanCert is not there"
  expect_eq "the unit is enabled" "$unit_file" "$(readlink "$wants_link")"
  [ -e "$helper_state" ] || fail "deb-systemd-helper keeps no state of the unit it enabled"
  expect_eq "systemctl calls on installing" "" "$(online_calls)"
  expect_refused_beside_package install
  expect_refused_beside_package uninstall
  run_as_unit
  stored=$(cat "$key_file")
  cp "$program_dir/quorvanCert" "$scratch/quorvanCert"  # for the checks after the package

  dpkg_quiet -r quorvancert
  expect_eq "status after removing" rc "$(pkg_status)"
  [ -e "$program_dir/quorvanCert" ] && fail "the program is still there after removing"
  [ -e "$unit_file" ] && fail "the unit is still there after removing"
  expect_eq "the key file kept on removing" "$stored" "$(cat "$key_file" 2>/dev/null)"
  expect_eq "enabled state kept on removing" "$unit_file" "$(readlink "$wants_link")"
  expect_eq "the unit masked after removing" /dev/null "$(readlink "/etc/systemd/system/$unit")"
  # That mask and the enabling link are dpkg's: /uninstall removes neither.
  local said
  if said=$("$scratch/quorvanCert" /uninstall /silent 2>&1); then
    fail "/uninstall succeeded after removing the package: $said"
  fi
  [[ "$said" == *"is a link, not a unit that /install wrote"* ]] ||
    fail "/uninstall does not say why it refused: [$said]"
  expect_eq "the mask after /uninstall" /dev/null "$(readlink "/etc/systemd/system/$unit")"
  expect_eq "the enabling link after /uninstall" "$unit_file" "$(readlink "$wants_link")"

  dpkg_quiet --purge quorvancert
  expect_eq "status after purging" "" "$(pkg_status)"
  [ -e "$key_file" ] && fail "the key file is still there after purging"
  [ -e "$program_dir" ] && fail "$program_dir is still there after purging"
  [ -L "$wants_link" ] && fail "the unit is still enabled after purging"
  [ -L "/etc/systemd/system/$unit" ] && fail "the unit is still masked after purging"
  [ -e "$helper_state" ] && fail "deb-systemd-helper's state is still there after purging"
  expect_eq "systemctl calls on removing and purging" "" "$(online_calls)"

  # With the package gone, the program's own /install writes the unit an administrator gets by
  # hand: the package's, for the folder the program runs from.
  local copy_dir=/opt/quorvanCopy
  mkdir -p "$copy_dir"
  cp "$scratch/quorvanCert" "$copy_dir/"
  if "$copy_dir/quorvanCert" /install /silent; then
    expect_eq "the unit /install writes, against the package's" \
      "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$unit_file")" \
      "$(sed "s|\"$copy_dir|\"$program_dir|" "/etc/systemd/system/$unit")"
    "$copy_dir/quorvanCert" /uninstall /silent || fail "$copy_dir/quorvanCert /uninstall failed"
    [ -e "/etc/systemd/system/$unit" ] && fail "the unit is still there after /uninstall"
    [ -L "$wants_link" ] && fail "the unit is still enabled after /uninstall"
  else
    fail "$copy_dir/quorvanCert /install failed"
  fi

  finish
}

# ---- Outside: what dpkg-deb shows of the package ----

if [ "${1:-}" = --inside ]; then
  inside_namespace "$2" "$3"
fi

packages_dir=${1:?usage: deb_test.sh PACKAGES_DIR}
debs=("$packages_dir"/quorvancert_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "expected one quorvancert_*.deb in $packages_dir" >&2
  exit 1
}
deb=$(realpath "${debs[0]}")

expect_eq "Package" quorvancert "$(dpkg-deb --field "$deb" Package)"
expect_eq "Architecture" "$(dpkg --print-architecture)" "$(dpkg-deb --field "$deb" Architecture)"
depends=$(dpkg-deb --field "$deb" Depends)
# What the program links shared (found by dpkg-shlibdeps); the C++ runtime is linked in.
[[ "$depends" == *libc6* && "$depends" == *liburing2* ]] ||
  fail "Depends lacks the C library or liburing: [$depends]"
[[ "$depends" != *libstdc++6* ]] || fail "Depends names the C++ runtime, linked in: [$depends]"
# The maintainer scripts' deb-systemd-helper and deb-systemd-invoke are in an essential package,
# which a package does not name.
[[ "$depends" != *init-system-helpers* ]] || fail "Depends names init-system-helpers: [$depends]"

# Every file and folder, with owner and mode, and nothing else.
expect_eq "the file list" "$(
  cat <<'EOF'
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/quorvanCertification.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/quorvanCert/
-rwxr-xr-x root/root ./opt/quorvanCert/quorvanCert
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/quorvancert/
-rw-r--r-- root/root ./usr/share/doc/quorvancert/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quorvancert/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/quorvancert
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/quorvanCert.8.gz
EOF
)" "$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}')"

# Debian's own check of a package: no error and no warning, even pedantic; the one tag
# overridden is dir-or-file-in-opt (the key file lives beside the program), with its reason.
if command -v lintian >/dev/null; then
  # Lintian says on standard error that it runs as root; the tags go to standard output.
  tags=$(lintian --pedantic --display-experimental --show-overrides "$deb" 2>/dev/null)
  echo "lintian --pedantic: ${tags:-no tags}"
  flagged=$(grep -E '^[EW]: ' <<<"$tags")
  [ -z "$flagged" ] || fail "lintian: $flagged"
  expect_eq "the tags lintian is told to override" "dir-or-file-in-opt" \
    "$(sed -n 's/^O: quorvancert: \([a-z-]*\).*/\1/p' <<<"$tags" | sort -u)"
else
  fail "lintian is not installed"
fi

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
# The program as Debian hardens its own packages: hardening-check says yes to each of its
# checks of bookworm's hardening=+all. Of its two later checks, stack clash protection can only
# be seen where a function has a frame of more than a page (the program has none: "unknown"),
# and control-flow protection is left out (cmake/hardening.cmake says why).
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$control" ./opt/quorvanCert/quorvanCert
if command -v hardening-check >/dev/null; then
  report=$(hardening-check "$control/opt/quorvanCert/quorvanCert" 2>&1)
  echo "$report"
  for check in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
    "Read-only relocations" "Immediate binding"; do
    grep -q "^ $check: yes" <<<"$report" || fail "hardening-check: $check is not yes"
  done
else
  fail "hardening-check is not installed (Debian's devscripts)"
fi
rm -r "$control/opt"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "the maintainer script $script is missing or not executable"
  sh -n "$control/$script" || fail "$script is no valid shell script"
done
[ -e "$control/conffiles" ] && fail "the package declares conffiles: $(cat "$control/conffiles")"

if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIP the install part: it needs root and a private mount namespace" >&2
  [ "$failures" -eq 0 ] && exit 77
  finish
fi
[ "$failures" -eq 0 ] || finish

scratch=$(mktemp -d)
trap 'rm -rf "$control"; rmdir "$scratch" 2>/dev/null' EXIT
unshare -m --propagation private bash "$0" --inside "$deb" "$scratch"
