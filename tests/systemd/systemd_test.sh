#!/usr/bin/env bash
# The Debian package under a real systemd: boots this machine's own root, read-only under a
# throwaway overlay, as a container whose PID 1 is systemd (systemd-nspawn, private network, so
# its port 9999 is its own), and runs checks.sh inside: installing, upgrading, removing and
# purging the .deb with dpkg, the sandbox of the unit, and the program's own /install from
# another folder.
#
#   systemd_test.sh PACKAGES_DIR OLD_PACKAGES_DIR [TOOLS_DIR]
#
# PACKAGES_DIR holds the one quorvancert_*.deb to test, OLD_PACKAGES_DIR one of a lower version
# (for the upgrade). systemd-nspawn comes from Debian's systemd-container of the very version of
# the installed systemd, downloaded with apt-get and unpacked into TOOLS_DIR (kept for the next
# run), never installed: installing it would upgrade the machine's systemd.
#
# Exit 0: passed; 1: failed; 77: this machine cannot boot the container (skipped, with the
# reason). Nothing is left running or mounted: the container's mounts live in a mount namespace
# of their own, and the container runs in cgroups of its own, removed at the end.
set -uo pipefail

readonly here=$(cd "$(dirname "$0")" && pwd)
readonly boot_timeout_s=60
readonly checks_timeout_s=600

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

one_deb() {  # DIR: the path of the one quorvancert_*.deb in DIR
  local debs=("$1"/quorvancert_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "expected one quorvancert_*.deb in $1" >&2
    exit 1
  }
  realpath "${debs[0]}"
}

deb=$(one_deb "${1:?usage: systemd_test.sh PACKAGES_DIR OLD_PACKAGES_DIR [TOOLS_DIR]}")
old_deb=$(one_deb "${2:?usage: systemd_test.sh PACKAGES_DIR OLD_PACKAGES_DIR [TOOLS_DIR]}")
systemd_version=$(dpkg-query -W -f '${Version}' systemd 2>/dev/null)
tools=$(realpath -m "${3:-${TMPDIR:-/tmp}/quorvan-systemd-container}")/$systemd_version

# ---- What booting needs ----

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
[ -n "$systemd_version" ] && [ -x /lib/systemd/systemd ] || skip "systemd is not installed"
for tool in unshare nsenter mount pgrep; do
  command -v "$tool" >/dev/null || skip "$tool is missing"
done
nspawn=$tools/usr/bin/systemd-nspawn
if [ ! -x "$nspawn" ]; then
  download=$(mktemp -d)
  fetch() { (cd "$download" && apt-get download -q "systemd-container=$systemd_version"); }
  # A machine that has never read the archive's lists reads them first.
  if ! fetch >"$download/log" 2>&1 && ! { apt-get update -qq && fetch; } >"$download/log" 2>&1
  then
    cat "$download/log" >&2
    rm -rf "$download"
    skip "cannot download systemd-container $systemd_version with apt-get"
  fi
  mkdir -p "$tools"
  dpkg-deb -x "$download"/systemd-container_*.deb "$tools"
  rm -rf "$download"
  [ -x "$nspawn" ] || skip "systemd-container $systemd_version holds no systemd-nspawn"
fi

# The container's own cgroups, so that nothing of it can outlive the run: on the hybrid layout
# one in systemd's named hierarchy and one in the unified one, on a pure cgroup2 one.
name=quorvan-systemd-test-$$
cgroups=()
if [ -d /sys/fs/cgroup/unified ] && [ -d /sys/fs/cgroup/systemd ]; then
  cgroups=(/sys/fs/cgroup/systemd/$name /sys/fs/cgroup/unified/$name)
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroups=(/sys/fs/cgroup/$name)
else
  skip "no cgroup hierarchy that systemd can run in"
fi

# Units of this machine that the checks do not need and that only slow the boot (a web server,
# a database, timers): masked in the container.
masks=()
for link in /etc/systemd/system/{multi-user,timers}.target.wants/*.{service,timer}; do
  [ -L "$link" ] && masks+=("systemd.mask=$(basename "$link")")
done

work=$(mktemp -d)
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid"  # an orderly halt of the container
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$nspawn_pid" 2>/dev/null && kill -KILL "$nspawn_pid"
    wait "$nspawn_pid" 2>/dev/null
  fi
  local cgroup dir
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] || continue
    # Whatever still runs in it belongs to the container.
    find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    for _ in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
    [ -d "$cgroup" ] && echo "cannot remove the cgroup $cgroup" >&2
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir "$work/root" "$work/share"
cp "$deb" "$work/share/new.deb"
cp "$old_deb" "$work/share/old.deb"
cp "$here/checks.sh" "$here/../packages/package_checks.sh" "$here/../packages/failures.sh" \
  "$work/share/"

# ---- Boot ----

boot() {
  local cgroup
  for cgroup in "${cgroups[@]}"; do
    mkdir "$cgroup" && echo $BASHPID >"$cgroup/cgroup.procs" || exit 1
  done
  # / is bound non-recursively: the container gets its own /dev, /proc and /sys. The tmpfs on
  # /run keeps nspawn's state out of this machine's /run.
  exec unshare --mount --propagation private sh -c '
    mount -t tmpfs tmpfs /run && mount --bind / "$1" && shift && exec "$@"' sh \
    "$work/root" "$nspawn" --directory="$work/root" --volatile=overlay --private-network \
    --register=no --keep-unit --link-journal=no --console=read-only \
    --bind-ro="$work/share:/share" -b "${masks[@]}"
}

container_pid() {  # PID 1 of the container: the child of nspawn that runs systemd
  pgrep -P "$nspawn_pid" -x systemd
}

inside() {  # COMMAND...: runs it in the container, as a login there would
  nsenter -t "$init_pid" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb SYSTEMD_COLORS=0 SYSTEMD_PAGER= "$@"
}

started=$(date +%s%N)
boot >"$work/console" 2>&1 &
nspawn_pid=$!
state=
for _ in $(seq $((boot_timeout_s * 10))); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  if init_pid=$(container_pid); then
    state=$(inside systemctl is-system-running 2>/dev/null)
    case "$state" in running | degraded) break ;; esac
  fi
  sleep 0.1
done
case "$state" in
  running | degraded) ;;
  *)
    tail -n 30 "$work/console" >&2
    skip "the container did not boot within $boot_timeout_s s (state: ${state:-none})"
    ;;
esac
printf 'container booted to "%s" in %d ms\n' "$state" $((($(date +%s%N) - started) / 1000000))
if [ "$state" = degraded ]; then
  echo "failed units in the container (not ours):"
  inside systemctl --no-legend --failed
fi

# ---- The checks ----

inside timeout "$checks_timeout_s" bash /share/checks.sh /share/new.deb /share/old.deb
result=$?
[ "$result" -eq 124 ] && echo "FAIL: the checks did not end within $checks_timeout_s s" >&2
[ "$result" -eq 0 ] || result=1
exit "$result"
