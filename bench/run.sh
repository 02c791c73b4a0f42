#!/usr/bin/env bash
# Benchmarks the service against nginx and against a bare epoll loop (the machine's limit for
# this protocol), on loopback, one request per connection ("Connection: close"), with wrk.
#
#   bash bench/run.sh [--rounds N] [--seconds S] [--results FILE]
#
# Each round runs every case once, interleaved, so a noisy machine hurts all alike; the table
# gives the median of the rounds and, in brackets, their spread (min-max).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=5
SECONDS_PER_RUN=5
RESULTS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --seconds) SECONDS_PER_RUN="$2"; shift 2 ;;
    --results) RESULTS="$2"; shift 2 ;;
    *) echo "usage: bash bench/run.sh [--rounds N] [--seconds S] [--results FILE]" >&2; exit 2 ;;
  esac
done

. scripts/deps.sh
install_packages "${BUILD_PACKAGES[@]}" wrk nginx
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQUORVAN_BUILD_TESTS=OFF \
  -DQUORVAN_BUILD_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" >/dev/null

OURS_PORT=9999 NGINX_PORT=9998 BARE_PORT=9997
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
for port in $OURS_PORT $NGINX_PORT $BARE_PORT; do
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

mkdir -p "$WORK/ours" "$WORK/nginx"
cp build-release/src/quorvanCert "$WORK/ours/"

echo "== start-up: exec until port $OURS_PORT accepts (20 starts)"
STARTUP=$(build-release/bench/startup_probe "$OURS_PORT" 20 "$WORK/ours/quorvanCert" | tail -1)
echo "$STARTUP ms"

"$WORK/ours/quorvanCert" >/dev/null 2>&1 &
OURS_PID=$!
PIDS+=("$OURS_PID")

cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /INSTALL { default_type text/html; return 200 "INSTALLED"; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

wait_port "$OURS_PORT"
wait_port "$NGINX_PORT"
# The bare loop answers with exactly the bytes of the service's own /INSTALL answer.
exec 3<>"/dev/tcp/127.0.0.1/$OURS_PORT"
printf 'GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
cat <&3 >"$WORK/answer"
exec 3<&-
build-release/bench/bare_http_loop "$BARE_PORT" "$WORK/answer" "$(nproc)" &
BARE_PID=$!
PIDS+=("$BARE_PID")
wait_port "$BARE_PORT"

# Waits until a server has let go of the previous run's connections (its open descriptors are
# back to what they were at the start), so that one case's backlog does not load the next.
declare -A BASE_FDS
open_fds() { ls "/proc/$1/fd" | wc -l; }
settle() {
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
measure() {
  local name=$1 connections=$2 url=$3 pid=$4 out before after requests cpu
  settle "$pid"
  before=$(cpu_ticks "$pid")
  out=$(wrk -t 2 -c "$connections" -d "${SECONDS_PER_RUN}s" --latency -H "Connection: close" "$url")
  settle "$pid"
  after=$(cpu_ticks "$pid")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$TICK" \
    'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print 0 }')
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [ -z "$errors" ] || echo "   $name c=$connections: $errors" >&2
  echo "$name $connections $rps $p50 $p99 $cpu" >>"$WORK/samples"
  printf '   %-18s c=%-4s %8s req/s  p50 %7s ms  p99 %7s ms  %6s us CPU/req\n' \
    "$name" "$connections" "$rps" "$p50" "$p99" "$cpu"
}

CASES=(
  "ours/INSTALL http://127.0.0.1:$OURS_PORT/INSTALL $OURS_PID"
  "nginx/INSTALL http://127.0.0.1:$NGINX_PORT/INSTALL $NGINX_PID"
  "bare/INSTALL http://127.0.0.1:$BARE_PORT/INSTALL $BARE_PID"
  "ours/GETCERTKEY http://127.0.0.1:$OURS_PORT/GETCERTKEY $OURS_PID"
  "ours/SETCERTKEY http://127.0.0.1:$OURS_PORT/SETCERTKEY $OURS_PID"
)
for pid in "$OURS_PID" "$NGINX_PID" "$BARE_PID"; do BASE_FDS[$pid]=$(open_fds "$pid"); done
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS"
  for connections in 64 500; do
    for entry in "${CASES[@]}"; do
      read -r name url pid <<<"$entry"
      measure "$name" "$connections" "$url" "$pid"
    done
    # Right after /SETCERTKEY, on the key file's disk (the service keeps it beside the program,
    # in $WORK/ours), so that both meet the same disk.
    read -r replaces _ < <(build-release/bench/durable_replace_loop "$WORK/ours" "$SECONDS_PER_RUN")
    echo "bare/durable-replace $connections $replaces 0 0 0" >>"$WORK/samples"
    printf '   %-18s %15s replaces/s\n' "bare/durable-replace" "$replaces"
  done
done

OURS_PEAK=$(peak_kib "$OURS_PID")
NGINX_PEAK=$(peak_kib "$NGINX_PID")
OURS_THREADS=$(awk '/^Threads/ {print $2}' "/proc/$OURS_PID/status")
settle "$OURS_PID"
IDLE_TICKS_BEFORE=$(awk '{print $14 + $15}' "/proc/$OURS_PID/stat")
sleep 3
IDLE_TICKS=$(( $(awk '{print $14 + $15}' "/proc/$OURS_PID/stat") - IDLE_TICKS_BEFORE ))

# median [min-max] of one column for one case
stat() {
  awk -v n="$1" -v c="$2" -v col="$3" '$1 == n && $2 == c { print $col }' "$WORK/samples" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
           m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%g [%g-%g]", m, v[1], v[NR] }'
}
median() { stat "$1" "$2" "$3" | awk '{print $1}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

report() {
  echo "Benchmark of $(date -u +%Y-%m-%d), $(nproc) cores ($(uname -r)), wrk -t2 sharing the cores"
  echo "with the servers, one request per connection, $ROUNDS interleaved rounds of ${SECONDS_PER_RUN} s."
  echo "Figures are medians of the rounds, with the spread [min-max] of the rounds. Server CPU is the"
  echo "user and system time of the server's processes over the run, divided by the requests served."
  echo
  echo "| Case | Conns | Requests/s | p50 ms | p99 ms | Server CPU µs/request |"
  echo "|---|---|---|---|---|---|"
  for connections in 64 500; do
    for entry in "${CASES[@]}"; do
      read -r name _ <<<"$entry"
      echo "| $name | $connections | $(stat "$name" "$connections" 3) | $(stat "$name" "$connections" 4) | $(stat "$name" "$connections" 5) | $(stat "$name" "$connections" 6) |"
    done
  done
  echo "| bare/durable-replace, after the 64 | 1 | $(stat bare/durable-replace 64 3) | | | |"
  echo "| bare/durable-replace, after the 500 | 1 | $(stat bare/durable-replace 500 3) | | | |"
  echo
  echo "| Ratio (medians) | 64 conns | 500 conns |"
  echo "|---|---|---|"
  local row
  for row in "INSTALL rate, ours/nginx:ours/INSTALL:nginx/INSTALL:3" \
             "INSTALL rate, ours/bare loop:ours/INSTALL:bare/INSTALL:3" \
             "INSTALL p99, ours/nginx:ours/INSTALL:nginx/INSTALL:5" \
             "GETCERTKEY rate / our INSTALL rate:ours/GETCERTKEY:ours/INSTALL:3"; do
    IFS=: read -r label a b col <<<"$row"
    echo "| $label | $(ratio "$(median "$a" 64 "$col")" "$(median "$b" 64 "$col")") | $(ratio "$(median "$a" 500 "$col")" "$(median "$b" 500 "$col")") |"
  done
  echo "| SETCERTKEY rate / bare durable replace | $(ratio "$(median ours/SETCERTKEY 64 3)" "$(median bare/durable-replace 64 3)") | $(ratio "$(median ours/SETCERTKEY 500 3)" "$(median bare/durable-replace 500 3)") |"
  echo
  echo "| Resources | ours | nginx (master + 2 workers) | ours/nginx |"
  echo "|---|---|---|---|"
  echo "| Peak resident memory, KiB (VmHWM summed) | $OURS_PEAK | $NGINX_PEAK | $(ratio "$OURS_PEAK" "$NGINX_PEAK") |"
  echo "| Threads | $OURS_THREADS | | |"
  echo "| CPU ticks used in 3 s idle after the runs | $IDLE_TICKS | | |"
  echo "| Start-up, exec to port accepting (median of 20), ms | ${STARTUP#median } | | |"
}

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
