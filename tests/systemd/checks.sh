#!/usr/bin/env bash
# The checks that systemd_test.sh runs inside the booted container, as root there, against the
# real service manager. Whatever they change lands in the container's throwaway overlay.
#
#   checks.sh NEW_DEB OLD_DEB      (OLD_DEB: the same package at a lower version)
#
# Exit 0: passed; 1: some check failed (each says which on standard error).
set -uo pipefail

readonly new_deb=$1 old_deb=$2
readonly name=quorvanCertification
. "$(dirname "$0")/package_checks.sh"
readonly max_score=2.0
# A folder of the administrator's choosing for the program's own /install, blank included.
readonly copy_dir="/srv/quorvan copy"

section() { echo "-- $*"; }

# ---- Helpers ----

# GET TARGET [ADDRESS [HEADER]]: the body of the answer on port 9999.
get_body() {
  local answer
  exec 3<>"/dev/tcp/${2:-127.0.0.1}/9999" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n' "$1" "${3:+$3$'\r\n'}" >&3
  answer=$(timeout 20 cat <&3)
  exec 3<&-
  printf '%s' "${answer#*$'\r\n\r\n'}"
}

wait_for_port() {  # [ADDRESS]
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/${1:-127.0.0.1}/9999") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

property() { systemctl show -p "$1" --value "$unit"; }
main_pid() { property MainPID; }

# Waits up to 30 s for the unit's ActiveState and SubState, e.g. "active running".
wait_for_state() {
  local state
  for _ in $(seq 300); do
    state="$(property ActiveState) $(property SubState)"
    [ "$state" = "$1" ] && return 0
    sleep 0.1
  done
  fail "$unit is [$state], not [$1]"
  return 1
}

# The service runs and answers on IPv4 and IPv6.
expect_serving() {  # WHEN
  wait_for_state "active running" || return 1
  if ! wait_for_port; then
    fail "$1: nothing listens on 127.0.0.1:9999"
    return 1
  fi
  expect_eq "$1: GET /INSTALL" INSTALLED "$(get_body /INSTALL)"
  expect_eq "$1: GET /INSTALL on [::1]" INSTALLED "$(get_body /INSTALL ::1)"
}

# Has the service make a key; prints it as /GETCERTKEY returns it (the byte 0x01, the key).
new_key() {
  local key
  key=$(get_body /SETCERTKEY)
  [[ "$key" =~ ^[0-9]{21}C$ ]] || fail "GET /SETCERTKEY answered [$key]"
  printf '\x01%s' "$key"
}

dpkg_quiet() {
  local out
  out=$(dpkg --log=/dev/null "$@" 2>&1) || fail "dpkg $*: $out"
}

pkg_status() { dpkg-query -W -f '${db:Status-Abbrev}' quorvancert 2>/dev/null | tr -d ' '; }
pkg_version() { dpkg-query -W -f '${Version}' quorvancert 2>/dev/null; }

# The exposure score systemd-analyze gives UNIT, printed with what it still counts against it;
# fails above max_score.
check_score() {  # UNIT
  local report score
  report=$(systemd-analyze security --no-pager "$1" 2>&1)
  echo "exposures left in $1:"
  grep '✗' <<<"$report" | sed 's/  */ /g; s/^/   /'
  score=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")
  echo "systemd-analyze security $1: ${score:-?} (at most $max_score wanted)"
  [ -n "$score" ] || { fail "no score for $1: $report"; return; }
  awk -v s="$score" -v m="$max_score" 'BEGIN { exit !(s <= m) }' ||
    fail "the exposure score of $1 is $score, above $max_score"
}

# Inside the running service's namespaces (its view of the file system, its user namespace):
# writing anywhere but the program's folder fails, the program itself cannot be changed, and
# /tmp is its own.
check_box() {  # PROGRAM_DIR
  local pid=$(main_pid) target change
  local before
  before=$(sha256sum <"$1/quorvanCert")
  for change in 'echo x >>"$1/quorvanCert"' 'echo x >"$1/quorvanCert"' \
    'mv "$1/quorvanCert" "$1/quorvan-moved"' 'rm -f "$1/quorvanCert"' \
    'echo x >"$1/quorvan-new" && mv "$1/quorvan-new" "$1/quorvanCert"'; do
    if nsenter -t "$pid" -a sh -c "$change" sh "$1" 2>/dev/null; then
      fail "the service's sandbox let it change its own program: $change"
    fi
    rm -f "$1/quorvan-new" "$1/quorvan-moved"
  done
  expect_eq "the program after the sandbox's attempts" "$before" "$(sha256sum <"$1/quorvanCert")"
  for target in /etc/quorvan-probe /usr/lib/quorvan-probe /var/lib/quorvan-probe \
    /opt/quorvan-probe /root/quorvan-probe /run/quorvan-probe /lib/systemd/system/quorvan-probe \
    /dev/mqueue/quorvan-probe /dev/quorvan-probe; do
    if nsenter -t "$pid" -a sh -c 'echo x >"$1"' sh "$target" 2>/dev/null; then
      fail "the service's sandbox let it write $target"
    fi
    [ -e "$target" ] && fail "$target exists after the sandbox's write" && rm -f "$target"
  done
  nsenter -t "$pid" -a sh -c 'echo x >"$1/quorvan-probe" && rm "$1/quorvan-probe"' sh "$1" ||
    fail "the service cannot write in its folder $1"
  for target in /tmp /var/tmp /dev/shm; do
    nsenter -t "$pid" -a sh -c 'echo x >"$1/quorvan-probe"' sh "$target" ||
      fail "the service cannot write its private $target"
    [ -e "$target/quorvan-probe" ] && fail "the service's $target is the system's" &&
      rm -f "$target/quorvan-probe"
  done
  # No capabilities, no way to gain any, a system call filter.
  local status
  status=$(cat "/proc/$pid/status")
  expect_eq "the service's capability bounding set" 0000000000000000 \
    "$(awk '/^CapBnd:/ {print $2}' <<<"$status")"
  expect_eq "the service's no-new-privileges flag" 1 "$(awk '/^NoNewPrivs:/ {print $2}' <<<"$status")"
  expect_eq "the service's seccomp mode (a filter)" 2 "$(awk '/^Seccomp:/ {print $2}' <<<"$status")"
}

# The unit's own sandbox lets io_uring be set up wherever the kernel has it: a helper with the
# same directives (all of [Service] but what starts the program) makes an io_uring instance.
check_io_uring_allowed() {
  local probe='my $p = "\0" x 120; my $fd = syscall(425, 4, $p); print $fd >= 0 ? "yes" : "no: $!"'
  local outside properties=()
  outside=$(perl -e "$probe")
  if [ "$outside" != yes ]; then
    echo "io_uring is not there in this container ($outside): its check is left out"
    return
  fi
  while IFS= read -r line; do
    properties+=(-p "$line")
  done < <(sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -E '^[A-Za-z]+=' |
    grep -vE '^(Type|ExecStart|Restart|RestartSec)=')
  local inside
  inside=$(systemd-run --quiet --wait --pipe --collect "${properties[@]}" perl -e "$probe" 2>&1) ||
    inside+=" (the probe failed, killed by the system call filter?)"
  expect_eq "io_uring_setup under the unit's sandbox" yes "$inside"
}

# The journal's newest cursor: entries after it are those of what follows.
journal_cursor() {
  journalctl -q -n 1 -o json | python3 -c 'import json, sys; print(json.load(sys.stdin)["__CURSOR"])'
}

# The priority of each entry of the service's since CURSOR whose message holds TEXT, one a line:
# the journal's own record of how often the line came, and at which priority.
journal_priorities() {  # CURSOR TEXT
  journalctl -q -u "$name" --after-cursor="$1" -o json | python3 -c '
import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    message = entry.get("MESSAGE")
    if isinstance(message, str) and sys.argv[1] in message:
        print(entry.get("PRIORITY", "?"))' "$2"
}

# Waits up to 30 s until the service's journal since CURSOR holds TEXT.
wait_for_journal() {  # CURSOR TEXT
  for _ in $(seq 300); do
    [ -n "$(journal_priorities "$1" "$2")" ] && return 0
    sleep 0.1
  done
  fail "the journal lacks [$2]"
  return 1
}

# Waits up to 30 s until the service's whole journal holds TEXT: journald takes in what the
# service wrote a moment after the manager has seen it, seconds later on a loaded machine.
journal_holds() {  # TEXT
  for _ in $(seq 300); do
    journalctl -u "$name" --no-pager | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}

unit_in_package() {  # DEB
  dpkg-deb --fsys-tarfile "$1" | tar -xO ".$unit_file"
}

# ---- The checks ----

# A machine may forbid maintainer scripts to start services (a policy-rc.d that answers 101, as
# Docker images have): the container is to behave as an installed system does.
if [ -e /usr/sbin/policy-rc.d ]; then
  echo "this machine's /usr/sbin/policy-rc.d is set aside in the container"
  rm /usr/sbin/policy-rc.d
fi

section "installing"
unpacked=$(mktemp -d)
dpkg-deb -x "$new_deb" "$unpacked"
dpkg_quiet -i "$new_deb"
expect_eq "status after installing" ii "$(pkg_status)"
expect_eq "the unit is enabled" enabled "$(systemctl is-enabled "$unit" 2>&1)"
expect_serving "after installing"
expect_eq "GET /GETCERTKEY before any key" NOFOUND "$(get_body /GETCERTKEY)"
key=$(new_key)
expect_eq "the key file beside the program" "$key" "$(cat "$key_file" 2>/dev/null)"
expect_eq "GET /GETCERTKEY" "$key" "$(get_body /GETCERTKEY)"
journal_holds "Started $unit" ||
  fail "journalctl -u $name shows no start: $(journalctl -u "$name" --no-pager)"

section "the program's own /install and /uninstall beside the package"
# Neither hides nor removes what the package installed: each refuses, saying why, and leaves the
# unit, its enabling link and the service as they were.
for action in install uninstall; do
  expect_refused_beside_package "$action"
  expect_eq "the unit after /$action" enabled "$(systemctl is-enabled "$unit" 2>&1)"
done
expect_serving "after /install and /uninstall"

section "the sandbox"
check_score "$unit"
check_box "$program_dir"
check_io_uring_allowed "$unit_file"
# It raises its open-file limit to the hard limit, as far as systemd allows.
mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nLimitNOFILE=1024:4096\n' >"/etc/systemd/system/$unit.d/limit.conf"
systemctl daemon-reload
systemctl restart "$unit"
expect_serving "with a lower open-file limit"
expect_eq "the service's open-file limit" "4096 4096" \
  "$(awk '/^Max open files/ {print $4, $5}' "/proc/$(main_pid)/limits")"
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload

section "an administrator's drop-in: allowed origins, and this PC only"
# Another host, as far as the service can tell: an address of this container that is not
# loopback. Reachable without the drop-in, refused with it.
other_host=192.0.2.1
ip address add "$other_host/32" dev lo
reachable() { timeout 3 bash -c "exec 3<>/dev/tcp/$1/9999" 2>/dev/null; }
reachable "$other_host" || fail "without the drop-in, $other_host:9999 cannot be reached"
mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment="QUORVAN_ALLOWED_ORIGINS=https://portal.example"\n%s\n%s\n' \
  IPAddressAllow=localhost IPAddressDeny=any >"/etc/systemd/system/$unit.d/admin.conf"
systemctl daemon-reload
systemctl restart "$unit"
expect_serving "with the drop-in"
expect_eq "GET /GETCERTKEY from the listed origin" "$key" \
  "$(get_body /GETCERTKEY 127.0.0.1 'Origin: https://portal.example')"
expect_eq "GET /SETCERTKEY from another origin" FORBIDDEN \
  "$(get_body /SETCERTKEY 127.0.0.1 'Origin: https://evil.example')"
expect_eq "the key file after the refusal" "$key" "$(cat "$key_file" 2>/dev/null)"
journal_holds "Serving pages of these origins only: https://portal.example" ||
  fail "the journal does not name the origins served: $(journalctl -u "$name" --no-pager | tail -5)"
# systemd filters a unit's addresses with BPF programs on its cgroup, which need the unified
# hierarchy (cgroup v2); on a machine with cgroup v1 it goes on without, saying nothing.
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
  ! reachable "$other_host" || fail "with IPAddressDeny=any, $other_host:9999 is still reachable"
else
  echo "NOTE: no cgroup v2 here, so systemd cannot apply IPAddressDeny=: not checked" >&2
fi
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload
systemctl restart "$unit"
expect_serving "without the drop-in again"
expect_eq "GET /GETCERTKEY from another origin without the list" "$key" \
  "$(get_body /GETCERTKEY 127.0.0.1 'Origin: https://evil.example')"
# Kept to the loopback by its own setting, the service listens there alone: the other address
# refuses the connection, whatever the cgroup hierarchy.
mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment="QUORVAN_LISTEN_ADDRESSES=127.0.0.1 ::1"\n' \
  >"/etc/systemd/system/$unit.d/addresses.conf"
systemctl daemon-reload
cursor=$(journal_cursor)
systemctl restart "$unit"
expect_serving "with the loopback addresses alone"
wait_for_journal "$cursor" "Serving on TCP port 9999 at 127.0.0.1, [::1] with the"
! reachable "$other_host" || fail "kept to the loopback addresses, $other_host:9999 is reachable"
# Each io_uring loop listens on a socket of its own: the addresses count, each once.
expect_eq "the addresses listened on at port 9999" "127.0.0.1:9999 [::1]:9999" \
  "$(ss -Hltn 'sport = :9999' | awk '{print $4}' | sort -u | paste -sd' ')"
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload
systemctl restart "$unit"
expect_serving "without QUORVAN_LISTEN_ADDRESSES again"
reachable "$other_host" || fail "without QUORVAN_LISTEN_ADDRESSES, $other_host:9999 cannot be reached"
ip address del "$other_host/32" dev lo
systemctl reset-failed "$unit"  # the restarts above count against the start limit

section "the journal: each line once, at its priority"
# One start with a list of origins, a SIGHUP and a start that fails on a taken port: each line
# the service writes is one entry of the journal, an error at priority 3, the rest at 6.
systemctl stop "$unit"
cursor=$(journal_cursor)
mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment="QUORVAN_ALLOWED_ORIGINS=https://portal.example"\n' \
  >"/etc/systemd/system/$unit.d/origins.conf"
systemctl daemon-reload
systemctl start "$unit"
expect_serving "with a list of origins"
kill -HUP "$(main_pid)"
wait_for_journal "$cursor" "SIGHUP ignored"
systemctl stop "$unit"
"$unpacked$program_dir/quorvanCert" >/dev/null 2>&1 &
blocker=$!
wait_for_port
systemctl start "$unit"
wait_for_state "activating auto-restart"
wait_for_journal "$cursor" "Service failed on start: Cannot listen on TCP port 9999"
systemctl stop "$unit"  # no second try
kill -TERM "$blocker"
wait "$blocker"
while read -r priority text; do
  expect_eq "the journal's entries of [$text]" "$priority" \
    "$(journal_priorities "$cursor" "$text" | paste -sd' ')"
done <<'LINES'
6 Serving on TCP port 9999 with the
6 Serving pages of these origins only: https://portal.example
6 SIGHUP ignored: the settings are read at the start only
3 Service failed on start: Cannot listen on TCP port 9999
LINES
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload
systemctl reset-failed "$unit"  # the starts above count against the start limit

section "restarting"
systemctl restart "$unit"
expect_serving "after systemctl restart"
expect_eq "GET /GETCERTKEY after systemctl restart" "$key" "$(get_body /GETCERTKEY)"

section "SIGHUP"
pid=$(main_pid)
kill -HUP "$pid"
journal_holds "SIGHUP ignored" || fail "the journal does not say that SIGHUP was ignored"
expect_eq "the service after SIGHUP" "active running $pid" \
  "$(property ActiveState) $(property SubState) $(main_pid)"
expect_serving "after SIGHUP"

section "the restart policy"
pid=$(main_pid)
kill -KILL "$pid"  # a crash
for _ in $(seq 300); do
  case "$(main_pid)" in "$pid" | 0) sleep 0.1 ;; *) break ;; esac
done
[ "$(main_pid)" != "$pid" ] || fail "the crashed service was not started again"
expect_serving "after a crash"
# A failed start (port 9999 taken by another program) is reported and retried. The restarts
# above and the retries below would otherwise meet the start limit (5 in 10 s) on a machine slow
# to show the journal, and the unit would fail for good.
systemctl stop "$unit"
systemctl reset-failed "$unit"
"$unpacked$program_dir/quorvanCert" >/dev/null 2>&1 &
blocker=$!
wait_for_port
systemctl start "$unit"
wait_for_state "activating auto-restart"
journal_holds "Service failed on start: Cannot listen on TCP port 9999" ||
  fail "the journal lacks the service's own report of the failed start"
kill -TERM "$blocker"
wait "$blocker"
expect_serving "once port 9999 is free again"
# A malformed setting fails the start with exit status 78, and is not retried: every retry
# would meet it again.
mkdir -p "/etc/systemd/system/$unit.d"
printf '[Service]\nEnvironment="QUORVAN_ALLOWED_ORIGINS=https://portal.example/"\n' \
  >"/etc/systemd/system/$unit.d/malformed.conf"
systemctl daemon-reload
systemctl restart "$unit"
wait_for_state "failed failed"
sleep 3  # longer than RestartSec
expect_eq "the malformed setting's exit status, restarts" "78 0" \
  "$(property ExecMainStatus) $(property NRestarts)"
wait_for_state "failed failed"
journal_holds "Service failed on start: QUORVAN_ALLOWED_ORIGINS" ||
  fail "the journal lacks the reason of the refused start: $(journalctl -u "$name" --no-pager | tail -5)"
rm -r "/etc/systemd/system/$unit.d"
systemctl daemon-reload
systemctl reset-failed "$unit"
systemctl start "$unit"
expect_serving "with the setting removed"
# A clean stop, by systemctl or by SIGTERM, stays stopped.
systemctl stop "$unit"
sleep 3  # longer than RestartSec
wait_for_state "inactive dead"
systemctl start "$unit"
expect_serving "started again"
kill -TERM "$(main_pid)"
sleep 3
wait_for_state "inactive dead"

section "removing"
dpkg_quiet -r quorvancert
expect_eq "status after removing" rc "$(pkg_status)"
expect_eq "the service after removing" inactive "$(property ActiveState)"
[ -e "$program_dir/quorvanCert" ] && fail "the program is still there after removing"
[ -e "$unit_file" ] && fail "the unit is still there after removing"
expect_eq "the key file kept on removing" "$key" "$(cat "$key_file" 2>/dev/null)"
# What dpkg leaves of a removed package, the unit masked and its enabling link, is not the
# program's: /uninstall of a copy removes neither.
mask=$(readlink "/etc/systemd/system/$unit")
link=$(readlink "$wants_link")
if said=$("$unpacked$program_dir/quorvanCert" /uninstall /silent 2>&1); then
  fail "/uninstall succeeded after removing the package: $said"
fi
[[ "$said" == *"is a link, not a unit that /install wrote"* ]] ||
  fail "/uninstall does not say why it refused: [$said]"
expect_eq "the mask after /uninstall" "$mask" "$(readlink "/etc/systemd/system/$unit")"
expect_eq "the enabling link after /uninstall" "$link" "$(readlink "$wants_link")"

section "purging"
dpkg_quiet --purge quorvancert
expect_eq "status after purging" "" "$(pkg_status)"
[ -e "$key_file" ] && fail "the key file is still there after purging"
[ -e "$program_dir" ] && fail "$program_dir is still there after purging"
[ -L "$wants_link" ] && fail "the unit is still enabled after purging"
[ -e "$helper_state" ] && fail "deb-systemd-helper's state is still there after purging"

section "upgrading from $(dpkg-deb --field "$old_deb" Version)"
dpkg_quiet -i "$old_deb"
expect_serving "the old package"
key=$(new_key)
old_pid=$(main_pid)
dpkg_quiet -i "$new_deb"
expect_eq "the version after upgrading" "$(dpkg-deb --field "$new_deb" Version)" "$(pkg_version)"
expect_serving "after upgrading"
[ "$(main_pid)" != "$old_pid" ] || fail "the upgrade left the old program running"
expect_eq "the program the service runs" "$program_dir/quorvanCert" \
  "$(readlink "/proc/$(main_pid)/exe")"
expect_eq "GET /GETCERTKEY after upgrading" "$key" "$(get_body /GETCERTKEY)"
expect_eq "the unit after upgrading" enabled "$(systemctl is-enabled "$unit" 2>&1)"

section "upgrading a service the administrator disabled"
dpkg_quiet --purge quorvancert
dpkg_quiet -i "$old_deb"
systemctl disable --now --quiet "$unit"
dpkg_quiet -i "$new_deb"
expect_eq "the unit after upgrading" disabled "$(systemctl is-enabled "$unit" 2>&1)"
expect_eq "the stopped service after upgrading" inactive "$(property ActiveState)"
# Disabled but started by hand: the upgrade restarts it on the new program, still disabled.
systemctl start "$unit"
expect_serving "started by hand"
old_pid=$(main_pid)
dpkg_quiet -i "$new_deb"
expect_eq "the unit after reinstalling" disabled "$(systemctl is-enabled "$unit" 2>&1)"
expect_serving "after reinstalling"
[ "$(main_pid)" != "$old_pid" ] || fail "reinstalling did not restart the started service"
dpkg_quiet --purge quorvancert

section "the program's own /install, from $copy_dir"
mkdir -p "$copy_dir"
cp "$unpacked$program_dir/quorvanCert" "$copy_dir/"
rm -rf "$unpacked"
if "$copy_dir/quorvanCert" /install /silent; then
  expect_eq "the unit /install writes, against the package's" "$(unit_in_package "$new_deb")" \
    "$(sed "s|\"$copy_dir|\"$program_dir|" "/etc/systemd/system/$unit")"
  expect_eq "the unit /install wrote" enabled "$(systemctl is-enabled "$unit" 2>&1)"
  systemctl start "$unit"
  expect_serving "installed by the program"
  key=$(new_key)
  expect_eq "the key file beside the copy" "$key" "$(cat "$copy_dir/mirtasolvend.tbl" 2>/dev/null)"
  check_score "$unit"
  check_box "$copy_dir"
  systemctl stop "$unit"
  "$copy_dir/quorvanCert" /uninstall /silent || fail "$copy_dir/quorvanCert /uninstall failed"
  [ -e "/etc/systemd/system/$unit" ] && fail "the unit is still there after /uninstall"
  systemctl is-enabled --quiet "$unit" 2>/dev/null && fail "the unit is enabled after /uninstall"
else
  fail "$copy_dir/quorvanCert /install failed"
fi

[ "$failures" -eq 0 ] && { echo "PASS"; exit 0; }
echo "$failures check(s) failed" >&2
exit 1
