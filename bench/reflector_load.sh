#!/usr/bin/env bash
# Answers per second on loopback: natprobe-reflector against coturn (the reference),
# each server pinned to one core and the load generator to other cores, in
# alternating rounds. Sends only to 127.0.0.1; every run is bounded in time.
# usage: bench/reflector_load.sh BUILD-DIR [SECONDS-PER-RUN] [ROUNDS]
#   BUILD-DIR is a native build with -DNATPROBE_BUILD_BENCH=ON.
#   NATPROBE_LOAD_CPU (default 1) is the server's core; the load runs on the others.
#   NATPROBE_COTURN_PORT (default 23478; also the port after it) is coturn's port.
set -euo pipefail

build=${1:?usage: reflector_load.sh BUILD-DIR [SECONDS-PER-RUN] [ROUNDS]}
seconds=${2:-3}
rounds=${3:-3}
cpu=${NATPROBE_LOAD_CPU:-1}
coturn_port=${NATPROBE_COTURN_PORT:-23478}
reflector=$build/tools/reflector/natprobe-reflector
bench=$build/bench/reflector_load_bench
for program in "$reflector" "$bench"; do
  [[ -x $program ]] || { echo "missing $program (build with -DNATPROBE_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
cpus=$(nproc)
[[ $cpus -ge 3 ]] || { echo "needs at least 3 cores" >&2; exit 1; }
others=$(seq 0 $((cpus - 1)) | grep -vx "$cpu" | paste -sd, -)

work=$(mktemp -d)
server_pid=
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

# One load run against 127.0.0.1:port; prints "answers_per_s answered_share".
load() {
  local port=$1 filter=$2
  NATPROBE_LOAD_SERVER=127.0.0.1:$port NATPROBE_LOAD_SECONDS=$seconds \
    taskset -c "$others" "$bench" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
    grep '^"BM_' |
    tail -n 1
}

# The header of the CSV names the counter columns; read them once.
columns=$(NATPROBE_LOAD_SECONDS=0.2 "$bench" --benchmark_filter='threads:1/' --benchmark_format=csv 2>/dev/null |
  grep '^name,' || true)
rate_column=$(echo "$columns" | tr , '\n' | grep -nx '"\?answers_per_s"\?' | cut -d: -f1)
share_column=$(echo "$columns" | tr , '\n' | grep -nx '"\?answered_share"\?' | cut -d: -f1)

start_reflector() {
  taskset -c "$cpu" "$reflector" --port 0 >"$work/reflector.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    port=$(sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/reflector.log" | head -n 1)
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  echo "natprobe-reflector did not start" >&2; cat "$work/reflector.log" >&2; exit 1
}

# coturn as the brief names it, plus its log and pid file kept in $work; "$@" adds
# options (-m 1: one relay thread instead of one per core of the machine).
start_coturn() {
  command -v turnserver >/dev/null || return 1
  taskset -c "$cpu" turnserver -n --stun-only -L 127.0.0.1 -L 127.0.0.2 -p "$coturn_port" \
    --alt-listening-port $((coturn_port + 1)) --no-tls --no-dtls --no-tcp --no-cli \
    --log-file "$work/coturn.log" --no-stdout-log --simple-log --pidfile "$work/coturn.pid" \
    "$@" >/dev/null 2>&1 &
  server_pid=$!
  # coturn does not log its UDP listeners; wait until the socket shows up.
  for _ in $(seq 100); do
    ss -Huln "sport = :$coturn_port" 2>/dev/null | grep -q "127\.0\.0\.1:$coturn_port" && { sleep 0.5; return 0; }
    sleep 0.1
  done
  echo "coturn did not start" >&2; cat "$work"/coturn*.log >&2 || true; exit 1
}

declare -A results
run_case() {  # server, filter, label
  local server=$1 filter=$2 label=$3 line
  case $server in
    reflector) start_reflector; p=$port ;;
    coturn) start_coturn || return 0; p=$coturn_port ;;
    coturn-m1) start_coturn -m 1 || return 0; p=$coturn_port ;;
  esac
  line=$(load "$p" "$filter")
  stop_server
  local rate share
  rate=$(echo "$line" | cut -d, -f"$rate_column")
  share=$(echo "$line" | cut -d, -f"$share_column")
  printf '%-10s %-34s %10.0f answers/s  (%.4f of requests answered)\n' "$server" "$label" "$rate" "$share"
  results[$server/$label]+="$rate "
}

echo "server on core $cpu, load on cores $others, ${seconds} s per run, $rounds rounds"
for round in $(seq "$rounds"); do
  echo "--- round $round"
  for server in reflector coturn coturn-m1; do
    run_case "$server" 'threads:4/sockets:4/window:8/extended:0' "classic, 16 sockets x 8 in flight"
    run_case "$server" 'threads:1/sockets:1/window:1/extended:0' "classic, 1 socket x 1 in flight"
  done
  run_case reflector 'threads:4/sockets:4/window:8/extended:1' "extended, 16 sockets x 8 in flight"
done

echo "--- medians"
while IFS= read -r key; do
  median=$(echo "${results[$key]}" | tr ' ' '\n' | grep . | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  printf '%-50s %10.0f answers/s\n' "$key" "$median"
done < <(printf '%s\n' "${!results[@]}" | sort)
