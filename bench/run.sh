#!/usr/bin/env bash
# Benchmarks the service against nginx (1 and 2 workers) and against bare epoll and io_uring
# loops (1 and 2 threads: the machine's limits for this protocol), on loopback, one request per
# connection ("Connection: close"), with wrk; then the service's /GETCERTKEY and /SETCERTKEY,
# and /INSTALL while 8 connections run a /SETCERTKEY storm.
#
#   bash bench/run.sh [--rounds N] [--seconds S] [--results FILE] [--server-cpus LIST]
#   bash bench/run.sh --hardening [--rounds N] [--seconds S] [--server-cpus LIST]
#
# Where the process may use more than 4 CPUs, every server (the service, nginx, the bare loops)
# is held to two of them and wrk, with a thread per CPU, to the rest, so that the client is not
# the limit and the servers' own cost shows; on 4 or fewer all share all, with wrk -t2.
# --server-cpus (or BENCH_SERVER_CPUS) names the servers' CPUs as taskset does ("0,1", "2-3"),
# and BENCH_CLIENT_CPUS the client's (by default the allowed CPUs not given to the servers);
# --server-cpus all shares all CPUs as on a small machine.
#
# --hardening compares the service as it ships with the same service built without Debian's
# hardening flags (QUORVAN_HARDEN=OFF: no stack protector, no fortified calls, no immediate
# binding), on /INSTALL and /GETCERTKEY alone, and prints the table without writing any file.
# BENCH_JOBS sets the build's parallel jobs (all cores when not given).
#
# Each round runs every case once, interleaved, so a noisy machine hurts all alike; the table
# gives the median of the rounds and, in brackets, their spread (min-max). The service listens
# on port 9999 only, so each of its configurations is started for its run and stopped after.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=5
SECONDS_PER_RUN=5
RESULTS=""
HARDENING=""
SERVER_CPUS=${BENCH_SERVER_CPUS:-}
CLIENT_CPUS=${BENCH_CLIENT_CPUS:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --results) RESULTS="$2"; shift 2 ;;
    --hardening) HARDENING=1; shift ;;
    --server-cpus) SERVER_CPUS="$2"; shift 2 ;;
    *) echo "usage: bash bench/run.sh [--hardening] [--rounds N] [--seconds S] [--results FILE]" \
         "[--server-cpus LIST]" >&2; exit 2 ;;
  esac
done

# The CPUs of a taskset list ("0-2,5" gives 0 1 2 5), one a line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
ALLOWED_CPUS=($(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"))
if [ -z "$SERVER_CPUS" ] && [ "${#ALLOWED_CPUS[@]}" -gt 4 ]; then
  SERVER_CPUS="${ALLOWED_CPUS[0]},${ALLOWED_CPUS[1]}"
fi
[ "$SERVER_CPUS" != all ] || SERVER_CPUS=""
SERVER_PIN=() CLIENT_PIN=() WRK_THREADS=2
if [ -n "$SERVER_CPUS" ]; then
  if [ -z "$CLIENT_CPUS" ]; then
    mapfile -t server_list < <(expand_cpus "$SERVER_CPUS")
    CLIENT_CPUS=$(for cpu in "${ALLOWED_CPUS[@]}"; do
      [[ " ${server_list[*]} " == *" $cpu "* ]] || echo "$cpu"; done | paste -sd, -)
  fi
  [ -n "$CLIENT_CPUS" ] || { echo "no CPU left for the client beside $SERVER_CPUS" >&2; exit 2; }
  SERVER_PIN=(taskset -c "$SERVER_CPUS")
  CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
  WRK_THREADS=$(expand_cpus "$CLIENT_CPUS" | wc -l)
  PLACEMENT="servers held to CPUs $SERVER_CPUS, wrk -t$WRK_THREADS to CPUs $CLIENT_CPUS"
else
  PLACEMENT="wrk -t2 sharing the ${#ALLOWED_CPUS[@]} CPUs with the servers"
fi
echo "== $PLACEMENT"
# What the service's default makes of its CPUs (a cgroup quota aside): a loop each, up to four.
OURS_LOOPS=$("${SERVER_PIN[@]}" nproc)
OURS_LOOPS=$((OURS_LOOPS < 4 ? OURS_LOOPS : 4))
OURS_LOOPS="$OURS_LOOPS loop$([ "$OURS_LOOPS" = 1 ] || echo s)"

. scripts/deps.sh
JOBS=${BENCH_JOBS:-$(nproc)}
if [ -n "$HARDENING" ]; then
  install_packages "${BUILD_PACKAGES[@]}" wrk
else
  install_packages "${BUILD_PACKAGES[@]}" wrk nginx
fi
cmake --preset release -DQUORVAN_BUILD_BENCH=ON >/dev/null
cmake --build --preset release -j "$JOBS" >/dev/null
if [ -n "$HARDENING" ]; then
  # The same program without the hardening flags.
  cmake --preset bench-unhardened >/dev/null
  cmake --build --preset bench-unhardened -j "$JOBS" --target quorvanCert >/dev/null
else
  # The reactor loop on Asio's own io_uring backend instead of epoll (every wait and timer goes
  # through a ring), to compare Asio's backend with the loop of our own.
  cmake --preset bench-asio-uring >/dev/null
  cmake --build --preset bench-asio-uring -j "$JOBS" --target quorvanCert >/dev/null
fi

OURS_PORT=9999 NGINX1_PORT=9998 NGINX2_PORT=9997 EPOLL1_PORT=9996 EPOLL2_PORT=9995
URING1_PORT=9994 URING2_PORT=9993 URING1_NODEFER_PORT=9992
# Started only for the full benchmark (not with --hardening).
NGINX1_PID= NGINX2_PID= EPOLL1_PID= EPOLL2_PID= URING1_PID= URING2_PID= URING1_NODEFER_PID=
WORK=$(mktemp -d /tmp/quorvan-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  for _ in $(seq 500); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.01; done
  echo "nothing listens on port $1" >&2; exit 1
}
for port in $OURS_PORT $NGINX1_PORT $NGINX2_PORT $EPOLL1_PORT $EPOLL2_PORT $URING1_PORT $URING2_PORT \
  $URING1_NODEFER_PORT; do
  port_free "$port" || { echo "port $port is taken: stop what listens there first" >&2; exit 1; }
done

# One figure summed over a process and its children: the awk program $2 reads /proc/<pid>/$3.
sum_over_tree() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk "$2" "/proc/$pid/$3")))
  done
  echo "$total"
}
# Peak resident memory (VmHWM), in KiB.
peak_kib() { sum_over_tree "$1" '/^VmHWM/ {print $2}' status; }
# CPU time (user + system), in clock ticks.
cpu_ticks() { sum_over_tree "$1" '{print $14 + $15}' stat; }

mkdir -p "$WORK/ours" "$WORK/ours-asio-uring" "$WORK/nginx1" "$WORK/nginx2"
cp build-release/src/quorvanCert "$WORK/ours/"
if [ -n "$HARDENING" ]; then
  mkdir -p "$WORK/ours-unhardened"
  cp build-release-unhardened/src/quorvanCert "$WORK/ours-unhardened/"
else
  cp build-release-asio-uring/src/quorvanCert "$WORK/ours-asio-uring/"
fi

echo "== start-up: exec until port $OURS_PORT accepts (20 starts)"
STARTUP=$("${SERVER_PIN[@]}" build-release/bench/startup_probe "$OURS_PORT" 20 "$WORK/ours/quorvanCert" | tail -1)
echo "$STARTUP ms"

# The service in one configuration, "loops:kind[:build]" (loops empty for the default count, kind
# io_uring or reactor; build ours, the default, or ours-asio-uring), in the background; sets
# OURS_PID.
start_ours() {
  local loops kind build
  IFS=: read -r loops kind build <<<"$1"
  [ "$kind" = io_uring ] && kind=""
  QUORVAN_EVENT_LOOPS=$loops QUORVAN_EVENT_LOOP=$kind "${SERVER_PIN[@]}" \
    "$WORK/${build:-ours}/quorvanCert" \
    >/dev/null 2>&1 &
  OURS_PID=$!
  wait_port "$OURS_PORT"
}
stop_ours() {
  kill "$OURS_PID" 2>/dev/null || true
  wait "$OURS_PID" 2>/dev/null || true
  while ! port_free "$OURS_PORT"; do sleep 0.01; done
}

if [ -z "$HARDENING" ]; then
nginx_conf() {  # workers port directory
  cat <<CONF
worker_processes $1;
daemon off;
pid $3/nginx.pid;
error_log $3/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $3;
  proxy_temp_path $3;
  fastcgi_temp_path $3;
  uwsgi_temp_path $3;
  scgi_temp_path $3;
  server {
    listen 127.0.0.1:$2;
    location = /INSTALL { default_type text/html; return 200 "INSTALLED"; }
  }
}
CONF
}
nginx_conf 1 "$NGINX1_PORT" "$WORK/nginx1" >"$WORK/nginx1/nginx.conf"
nginx_conf 2 "$NGINX2_PORT" "$WORK/nginx2" >"$WORK/nginx2/nginx.conf"
"${SERVER_PIN[@]}" nginx -c "$WORK/nginx1/nginx.conf" -p "$WORK/nginx1" &
NGINX1_PID=$!
"${SERVER_PIN[@]}" nginx -c "$WORK/nginx2/nginx.conf" -p "$WORK/nginx2" &
NGINX2_PID=$!
PIDS+=("$NGINX1_PID" "$NGINX2_PID")

# The bare loops answer with exactly the bytes of the service's own /INSTALL answer.
start_ours ":io_uring"
exec 3<>"/dev/tcp/127.0.0.1/$OURS_PORT"
printf 'GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
cat <&3 >"$WORK/answer"
exec 3<&-
stop_ours
"${SERVER_PIN[@]}" build-release/bench/bare_http_loop "$EPOLL1_PORT" "$WORK/answer" 1 &
EPOLL1_PID=$!
"${SERVER_PIN[@]}" build-release/bench/bare_http_loop "$EPOLL2_PORT" "$WORK/answer" 2 &
EPOLL2_PID=$!
# The io_uring loops defer accepting until the request has arrived, as the service does (see
# docs/administrators.md, Limits), as the fastest this machine allows.
"${SERVER_PIN[@]}" build-release/bench/bare_uring_loop "$URING1_PORT" "$WORK/answer" 1 1 &
URING1_PID=$!
"${SERVER_PIN[@]}" build-release/bench/bare_uring_loop "$URING2_PORT" "$WORK/answer" 2 1 &
URING2_PID=$!
# The same loop taking connections before their first bytes, as the service did before it
# deferred accepting: what the deferral saves.
"${SERVER_PIN[@]}" build-release/bench/bare_uring_loop "$URING1_NODEFER_PORT" "$WORK/answer" 1 0 &
URING1_NODEFER_PID=$!
PIDS+=("$EPOLL1_PID" "$EPOLL2_PID" "$URING1_PID" "$URING2_PID" "$URING1_NODEFER_PID")
for port in $NGINX1_PORT $NGINX2_PORT $EPOLL1_PORT $EPOLL2_PORT $URING1_PORT $URING2_PORT \
  $URING1_NODEFER_PORT; do
  wait_port "$port"
done
fi

# Waits until a server has let go of the previous run's connections (its open descriptors are
# back to what they were at the start), so that one case's backlog does not load the next.
declare -A BASE_FDS
open_fds() { ls "/proc/$1/fd" | wc -l; }
settle() {
  [ -n "${BASE_FDS[$1]:-}" ] || return 0
  for _ in $(seq 300); do [ "$(open_fds "$1")" -le "${BASE_FDS[$1]}" ] && return 0; sleep 0.1; done
}
TICK=$(getconf CLK_TCK)

# One wrk run; appends "<case> <connections> <requests/s> <p50 ms> <p99 ms> <CPU us/request>"
# to the samples.
to_ms() {
  awk '{ v = $1; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
         else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }
         printf "%.2f", v }' <<<"$1"
}
# measure NAME CONNECTIONS URL PID [STORM_URL]: with STORM_URL, 8 more connections run on it
# for the whole run.
measure() {
  local name=$1 connections=$2 url=$3 pid=$4 storm=${5:-} out before after requests cpu storm_pid
  settle "$pid"
  before=$(cpu_ticks "$pid")
  if [ -n "$storm" ]; then
    "${CLIENT_PIN[@]}" wrk -t 1 -c 8 -d "$((SECONDS_PER_RUN + 1))s" -H "Connection: close" \
      "$storm" >/dev/null &
    storm_pid=$!
    sleep 0.5
  fi
  out=$("${CLIENT_PIN[@]}" wrk -t "$WRK_THREADS" -c "$connections" -d "${SECONDS_PER_RUN}s" --latency -H "Connection: close" "$url")
  [ -z "$storm" ] || wait "$storm_pid"
  settle "$pid"
  after=$(cpu_ticks "$pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$TICK" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }')
  [ -z "$storm" ] || cpu=0  # shared with the storm: not the request's own
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [ -z "$errors" ] || echo "   $name c=$connections: $errors" >&2
  echo "$name $connections $rps $p50 $p99 $cpu" >>"$WORK/samples"
  printf '   %-24s c=%-4s %8s req/s  p50 %7s ms  p99 %7s ms  %6s us CPU/req\n' \
    "$name" "$connections" "$rps" "$p50" "$p99" "$cpu"
}

# --hardening: the shipped program and the one built without the flags, interleaved, on the
# two commands that read nothing but memory and the key file; then the table, and the end.
if [ -n "$HARDENING" ]; then
  for round in $(seq "$ROUNDS"); do
    echo "== round $round of $ROUNDS"
    for connections in 64 500; do
      for build in ours ours-unhardened; do
        start_ours ":io_uring:$build"
        curl -s "http://127.0.0.1:$OURS_PORT/SETCERTKEY" >/dev/null  # a key to read
        measure "$build/INSTALL" "$connections" "http://127.0.0.1:$OURS_PORT/INSTALL" "$OURS_PID"
        measure "$build/GETCERTKEY" "$connections" "http://127.0.0.1:$OURS_PORT/GETCERTKEY" \
          "$OURS_PID"
        stop_ours
      done
    done
  done
  LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
  stripped_size() { strip -o "$WORK/stripped" "$1" && stat -c %s "$WORK/stripped"; }
  SIZE_HARDENED=$(stripped_size build-release/src/quorvanCert)
  SIZE_UNHARDENED=$(stripped_size build-release-unhardened/src/quorvanCert)
fi

# The service's configurations: its default (a loop per CPU it may use, up to four, see
# docs/administrators.md) and the others measured to choose it. Each entry: case name,
# "loops:kind".
OURS_DEFAULT=":io_uring"
OURS_CONFIGS=(
  "ours/INSTALL :io_uring"
  "ours-1-loop/INSTALL 1:io_uring"
  "ours-reactor/INSTALL :reactor"
  "ours-asio-uring/INSTALL :reactor:ours-asio-uring"
)
PEERS=(
  "nginx-1-worker/INSTALL $NGINX1_PORT $NGINX1_PID"
  "nginx-2-workers/INSTALL $NGINX2_PORT $NGINX2_PID"
  "bare-epoll-1/INSTALL $EPOLL1_PORT $EPOLL1_PID"
  "bare-epoll-2/INSTALL $EPOLL2_PORT $EPOLL2_PID"
  "bare-uring-1/INSTALL $URING1_PORT $URING1_PID"
  "bare-uring-2/INSTALL $URING2_PORT $URING2_PID"
  "bare-uring-1-undeferred/INSTALL $URING1_NODEFER_PORT $URING1_NODEFER_PID"
)
OURS_URL="http://127.0.0.1:$OURS_PORT"
if [ -z "$HARDENING" ]; then
for pid in "$NGINX1_PID" "$NGINX2_PID" "$EPOLL1_PID" "$EPOLL2_PID" "$URING1_PID" "$URING2_PID" \
  "$URING1_NODEFER_PID"; do
  BASE_FDS[$pid]=$(open_fds "$pid")
done
OURS_PEAK=0
update_peak() {  # the highest peak of the shipped configuration over its runs
  local peak
  peak=$(peak_kib "$OURS_PID")
  [ "$peak" -le "$OURS_PEAK" ] || OURS_PEAK=$peak
}
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS"
  for connections in 64 500; do
    for entry in "${OURS_CONFIGS[@]}"; do
      read -r name config <<<"$entry"
      start_ours "$config"
      measure "$name" "$connections" "$OURS_URL/INSTALL" "$OURS_PID"
      [ "$config" != "$OURS_DEFAULT" ] || update_peak
      stop_ours
    done
    for entry in "${PEERS[@]}"; do
      read -r name port pid <<<"$entry"
      measure "$name" "$connections" "http://127.0.0.1:$port/INSTALL" "$pid"
    done
    start_ours "$OURS_DEFAULT"
    measure ours/GETCERTKEY "$connections" "$OURS_URL/GETCERTKEY" "$OURS_PID"
    measure ours/SETCERTKEY "$connections" "$OURS_URL/SETCERTKEY" "$OURS_PID"
    measure ours/INSTALL-in-storm "$connections" "$OURS_URL/INSTALL" "$OURS_PID" \
      "$OURS_URL/SETCERTKEY"
    update_peak
    stop_ours
    # Right after /SETCERTKEY, on the key file's disk (the service keeps it beside the program,
    # in $WORK/ours), so that both meet the same disk.
    read -r replaces _ < <("${SERVER_PIN[@]}" build-release/bench/durable_replace_loop "$WORK/ours" "$SECONDS_PER_RUN")
    echo "bare/durable-replace $connections $replaces 0 0 0" >>"$WORK/samples"
    printf '   %-24s %15s replaces/s\n' "bare/durable-replace" "$replaces"
  done
done

NGINX1_PEAK=$(peak_kib "$NGINX1_PID")
NGINX2_PEAK=$(peak_kib "$NGINX2_PID")
start_ours "$OURS_DEFAULT"
OURS_THREADS=$(awk '/^Threads/ {print $2}' "/proc/$OURS_PID/status")
curl -s "$OURS_URL/SETCERTKEY" >/dev/null  # the key store's writer has run, and ended
sleep 0.5
IDLE_TICKS_BEFORE=$(awk '{print $14 + $15}' "/proc/$OURS_PID/stat")
sleep 3
IDLE_TICKS=$(( $(awk '{print $14 + $15}' "/proc/$OURS_PID/stat") - IDLE_TICKS_BEFORE ))
OURS_IDLE_KIB=$(awk '/^VmRSS/ {print $2}' "/proc/$OURS_PID/status")
stop_ours
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
fi

# median [min-max] of one column for one case
stat() {
  awk -v n="$1" -v c="$2" -v col="$3" '$1 == n && $2 == c { print $col }' "$WORK/samples" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
           m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%g [%g-%g]", m, v[1], v[NR] }'
}
median() { stat "$1" "$2" "$3" | awk '{print $1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# The best of several cases at one connection count by one column: the highest rate (column 3),
# or the lowest server CPU per request (column 6). Prints the case.
best_of() {
  local connections=$1 col=$2 best="" best_value="" name value
  shift 2
  for name in "$@"; do
    value=$(median "$name" "$connections" "$col")
    [ "$value" != "-" ] || continue
    if [ -z "$best_value" ] || awk -v a="$value" -v b="$best_value" -v c="$col" \
      'BEGIN { exit !(c == 6 ? a < b : a > b) }'; then
      best=$name best_value=$value
    fi
  done
  echo "$best"
}
# ratio_row LABEL COLUMN A B TARGET: A and B are cases, or lists for best_of: "best:" the one
# of the highest rate, "cheapest:" the one of the lowest CPU per request.
pick() {  # connections case-or-list
  case $2 in
    best:*) best_of "$1" 3 ${2#best:} ;;
    cheapest:*) best_of "$1" 6 ${2#cheapest:} ;;
    *) echo "$2" ;;
  esac
}
ratio_row() {
  local label=$1 col=$2 a=$3 b=$4 target=$5 cells="" connections ca cb
  for connections in 64 500; do
    ca=$(pick "$connections" "$a")
    cb=$(pick "$connections" "$b")
    cells+=" $(ratio "$(median "$ca" "$connections" "$col")" "$(median "$cb" "$connections" "$col")") (${cb%/*}) |"
  done
  echo "| $label |$cells $target |"
}

report() {
  echo "Benchmark of $(date -u +%Y-%m-%d), $(nproc) cores ($(uname -r)), $PLACEMENT,"
  echo "one request per connection, $ROUNDS interleaved rounds of ${SECONDS_PER_RUN} s;"
  echo "load average at the end: $LOAD."
  echo "Figures are medians of the rounds, with the spread [min-max] of the rounds. Server CPU is the"
  echo "user and system time of the server's processes over the run, divided by the requests served."
  echo "ours is the service as it ships (io_uring, a loop per CPU it may use, up to four: here"
  echo "$OURS_LOOPS); ours-1-loop and ours-reactor (as many loops) are its other configurations;"
  echo "ours-asio-uring is the reactor loop built on Asio's own io_uring"
  echo "backend (ASIO_HAS_IO_URING, ASIO_DISABLE_EPOLL) instead of epoll. bare-uring-1 and -2"
  echo "defer accepting (TCP_DEFER_ACCEPT), as the service does; bare-uring-1-undeferred and the"
  echo "bare epoll loops do not. ours/INSTALL-in-storm runs while 8 more"
  echo "connections ask /SETCERTKEY (its CPU is not given: it is shared with the storm)."
  echo
  echo "| Case | Conns | Requests/s | p50 ms | p99 ms | Server CPU µs/request |"
  echo "|---|---|---|---|---|---|"
  local connections name
  for connections in 64 500; do
    for name in ours/INSTALL ours-1-loop/INSTALL ours-reactor/INSTALL ours-asio-uring/INSTALL \
                nginx-1-worker/INSTALL nginx-2-workers/INSTALL bare-epoll-1/INSTALL bare-epoll-2/INSTALL \
                bare-uring-1/INSTALL bare-uring-2/INSTALL bare-uring-1-undeferred/INSTALL ours/GETCERTKEY ours/SETCERTKEY \
                ours/INSTALL-in-storm; do
      echo "| $name | $connections | $(stat "$name" "$connections" 3) | $(stat "$name" "$connections" 4) | $(stat "$name" "$connections" 5) | $(stat "$name" "$connections" 6) |"
    done
  done
  echo "| bare/durable-replace, after the 64 | 1 | $(stat bare/durable-replace 64 3) | | | |"
  echo "| bare/durable-replace, after the 500 | 1 | $(stat bare/durable-replace 500 3) | | | |"
  echo
  local nginx="best:nginx-1-worker/INSTALL nginx-2-workers/INSTALL"
  local epoll="best:bare-epoll-1/INSTALL bare-epoll-2/INSTALL"
  local uring="best:bare-uring-1/INSTALL bare-uring-2/INSTALL"
  local bare_by_cpu="cheapest:bare-epoll-1/INSTALL bare-epoll-2/INSTALL bare-uring-1/INSTALL"
  bare_by_cpu+=" bare-uring-2/INSTALL bare-uring-1-undeferred/INSTALL"
  echo "Ratios of medians; in brackets the case compared with (the best of a kind by rate; of the"
  echo "bare loops compared by CPU, the one of the least CPU per request). Like for like is the"
  echo "bare io_uring loop of one thread that defers accepting, as the service does by default."
  echo
  echo "| Ratio | 64 conns | 500 conns | target |"
  echo "|---|---|---|---|"
  ratio_row "INSTALL rate, ours / best nginx" 3 ours/INSTALL "$nginx" "≥ 1.2"
  ratio_row "INSTALL rate, ours / best bare epoll loop" 3 ours/INSTALL "$epoll" "≥ 1.0"
  ratio_row "INSTALL rate, ours / best bare io_uring loop" 3 ours/INSTALL "$uring" "≥ 0.95 (at 64)"
  ratio_row "INSTALL rate, ours / bare io_uring loop, deferred, 1 thread" 3 ours/INSTALL \
    bare-uring-1/INSTALL "(like for like)"
  ratio_row "Server CPU, ours / bare io_uring loop, deferred, 1 thread" 6 ours/INSTALL \
    bare-uring-1/INSTALL "(like for like)"
  ratio_row "Server CPU per request, ours / best nginx" 6 ours/INSTALL "$nginx" "≤ 0.6"
  ratio_row "Server CPU per request, ours / best bare loop" 6 ours/INSTALL "$bare_by_cpu" "≤ 1.05"
  ratio_row "INSTALL p99, ours / best nginx" 5 ours/INSTALL "$nginx" "≤ 1.0"
  ratio_row "INSTALL p99 in a SETCERTKEY storm / without" 5 ours/INSTALL-in-storm ours/INSTALL "≤ 1.5"
  ratio_row "SETCERTKEY rate / bare durable replace" 3 ours/SETCERTKEY bare/durable-replace "≥ 2"
  ratio_row "GETCERTKEY rate / INSTALL rate" 3 ours/GETCERTKEY ours/INSTALL "≥ 0.9"
  ratio_row "INSTALL rate, default loops / 1 loop" 3 ours/INSTALL ours-1-loop/INSTALL \
    "(the loop count)"
  ratio_row "INSTALL rate, reactor / io_uring" 3 ours-reactor/INSTALL ours/INSTALL "(the fallback)"
  ratio_row "INSTALL rate, Asio's io_uring backend / ours" 3 ours-asio-uring/INSTALL ours/INSTALL \
    "(Asio's backend)"
  ratio_row "Server CPU, Asio's io_uring backend / ours" 6 ours-asio-uring/INSTALL ours/INSTALL \
    "(Asio's backend)"
  echo
  echo "| Resources | ours | nginx, 1 worker | nginx, 2 workers | ours / nginx | target |"
  echo "|---|---|---|---|---|---|"
  echo "| Peak resident memory, KiB (VmHWM summed over master and workers) | $OURS_PEAK | $NGINX1_PEAK | $NGINX2_PEAK | $(ratio "$OURS_PEAK" "$NGINX1_PEAK") / $(ratio "$OURS_PEAK" "$NGINX2_PEAK") | ≤ 0.25 |"
  echo "| Threads, idle | $OURS_THREADS | | | | |"
  echo "| Resident memory, idle after a save, KiB | $OURS_IDLE_KIB | | | | |"
  echo "| CPU ticks used in 3 s idle after a save | $IDLE_TICKS | | | | 0 |"
  echo "| Start-up, exec to port accepting (median of 20), ms | ${STARTUP#median } | | | | ≤ 20 |"
}

hardening_report() {
  echo "Hardening's cost, $(date -u +%Y-%m-%d), $(nproc) cores ($(uname -r)), $PLACEMENT,"
  echo "one request per connection, $ROUNDS interleaved rounds of ${SECONDS_PER_RUN} s;"
  echo "load average at the end: $LOAD. ours is the program as it ships, ours-unhardened the same"
  echo "built with QUORVAN_HARDEN=OFF; both on io_uring with the default loop count."
  echo
  echo "| Case | Conns | Requests/s | p50 ms | p99 ms | Server CPU µs/request |"
  echo "|---|---|---|---|---|---|"
  local connections name command
  for connections in 64 500; do
    for name in ours/INSTALL ours-unhardened/INSTALL ours/GETCERTKEY ours-unhardened/GETCERTKEY; do
      echo "| $name | $connections | $(stat "$name" "$connections" 3) | $(stat "$name" "$connections" 4) | $(stat "$name" "$connections" 5) | $(stat "$name" "$connections" 6) |"
    done
  done
  echo
  echo "| Ratio, hardened / not | 64 conns | 500 conns |"
  echo "|---|---|---|"
  for command in INSTALL GETCERTKEY; do
    # ratio_row's rows without the target's column and the cases' names
    ratio_row "$command rate" 3 "ours/$command" "ours-unhardened/$command" "" |
      sed 's/ ([^)]*)//g; s/ *|  *|$/ |/'
    ratio_row "$command server CPU per request" 6 "ours/$command" "ours-unhardened/$command" "" |
      sed 's/ ([^)]*)//g; s/ *|  *|$/ |/'
  done
  echo
  echo "Stripped program: $SIZE_HARDENED bytes hardened, $SIZE_UNHARDENED without ($((SIZE_HARDENED - SIZE_UNHARDENED)) more)."
}

if [ -n "$HARDENING" ]; then
  echo
  hardening_report
  exit 0
fi

echo
report | tee "$WORK/report"
# The figures replace the file's head; what follows the notes marker (the reading of the
# figures, written by hand) is kept.
if [ -n "$RESULTS" ]; then
  MARKER="<!-- notes: kept when the figures are renewed -->"
  {
    echo "# Benchmark results"
    echo
    cat "$WORK/report"
    echo
    echo "$MARKER"
    if [ -f "$RESULTS" ] && grep -qF "$MARKER" "$RESULTS"; then
      sed -n "/$MARKER/,\$p" "$RESULTS" | tail -n +2
    fi
  } >"$WORK/results"
  cp "$WORK/results" "$RESULTS"
fi
