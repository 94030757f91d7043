#!/usr/bin/env bash
# Answers per second on loopback: natprobe-reflector against coturn (the reference)
# with 1, 2 and 4 server threads, each server pinned to as many cores as it has
# threads (the same cores for both) and the load generator to other cores, in
# alternating rounds; then the round-trip percentiles at a fixed rate, one thread
# each. Sends only to 127.0.0.1; every run is bounded in time.
# usage: bench/reflector_load.sh BUILD-DIR [SECONDS-PER-RUN] [ROUNDS]
#   BUILD-DIR is a native build with -DNATPROBE_BUILD_BENCH=ON.
#   NATPROBE_LOAD_CPUS (default 1,2,3,4): the server's cores; T threads take the first T.
#   NATPROBE_LOAD_CLIENT_CPUS (default 5-10): the load generator's cores.
#   NATPROBE_LOAD_THREADS (default "1 2 4"): the server thread counts to measure.
#   NATPROBE_COTURN_PORT (default 23478; also the port after it) is coturn's port.
# The reflector runs with --rate-limit off: the load comes from one address, and
# the limiter's own cost is measured by bench/rate_limiter_bench.
set -euo pipefail

build=${1:?usage: reflector_load.sh BUILD-DIR [SECONDS-PER-RUN] [ROUNDS]}
seconds=${2:-3}
rounds=${3:-3}
server_cpus=${NATPROBE_LOAD_CPUS:-1,2,3,4}
client_cpus=${NATPROBE_LOAD_CLIENT_CPUS:-5-10}
read -r -a thread_counts <<<"${NATPROBE_LOAD_THREADS:-1 2 4}"
coturn_port=${NATPROBE_COTURN_PORT:-23478}
reflector=$build/tools/reflector/natprobe-reflector
bench=$build/bench/reflector_load_bench
for program in "$reflector" "$bench"; do
  [[ -x $program ]] || { echo "missing $program (build with -DNATPROBE_BUILD_BENCH=ON)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
IFS=, read -r -a server_cpu_list <<<"$server_cpus"
have_coturn=1
command -v turnserver >/dev/null || { have_coturn=0; echo "turnserver is missing: no coturn figures" >&2; }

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

# The first n of the server's cores, comma-separated.
cores_for() { local IFS=,; echo "${server_cpu_list[*]:0:$1}"; }

# One benchmark run against 127.0.0.1:port; prints the named counters of its
# result, space-separated.
load() {
  local port=$1 filter=$2
  shift 2
  NATPROBE_LOAD_SERVER=127.0.0.1:$port NATPROBE_LOAD_SECONDS=$seconds \
    taskset -c "$client_cpus" "$bench" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
run = json.load(sys.stdin)["benchmarks"][-1]
print(" ".join(str(run.get(name, 0)) for name in sys.argv[1:]))' "$@"
}

start_reflector() {  # threads
  taskset -c "$(cores_for "$1")" "$reflector" --port 0 --threads "$1" --rate-limit off \
    --stats-interval 0 >"$work/reflector.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    port=$(sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/reflector.log" | head -n 1)
    [[ -n $port ]] && { sleep 0.2; return 0; }
    sleep 0.1
  done
  echo "natprobe-reflector did not start" >&2; cat "$work/reflector.log" >&2; exit 1
}

# coturn as a STUN-only server with its log and pid file kept in $work; -m gives
# it as many relay threads, each with a UDP listener of its own (SO_REUSEPORT).
start_coturn() {  # threads
  taskset -c "$(cores_for "$1")" turnserver -n --stun-only -L 127.0.0.1 -L 127.0.0.2 \
    -p "$coturn_port" --alt-listening-port $((coturn_port + 1)) --no-tls --no-dtls --no-tcp \
    --no-cli --log-file "$work/coturn.log" --no-stdout-log --simple-log \
    --pidfile "$work/coturn.pid" -m "$1" >/dev/null 2>&1 &
  server_pid=$!
  # coturn does not log its UDP listeners; wait until the socket shows up.
  for _ in $(seq 100); do
    ss -Huln "sport = :$coturn_port" 2>/dev/null | grep -q "127\.0\.0\.1:$coturn_port" && { sleep 0.5; return 0; }
    sleep 0.1
  done
  echo "coturn did not start" >&2; cat "$work"/coturn*.log >&2 || true; exit 1
}

start() {  # server threads
  case $1 in
    reflector) start_reflector "$2"; target_port=$port ;;
    coturn) start_coturn "$2"; target_port=$coturn_port ;;
  esac
}

declare -A results
throughput='threads:6/sockets:8/window:16/extended:0'
run_case() {  # server threads
  local server=$1 threads=$2 rate share
  start "$server" "$threads"
  read -r rate share < <(load "$target_port" "BM_BindingLoad/$throughput" answers_per_s answered_share)
  stop_server
  printf '%-10s %d thread(s) on cores %-8s %10.0f answers/s  (%.4f of requests answered)\n' \
    "$server" "$threads" "$(cores_for "$threads")" "$rate" "$share"
  results[$server/$threads]+="$rate "
}

servers=(reflector)
[[ $have_coturn == 1 ]] && servers+=(coturn)
echo "server cores $server_cpus, load on cores $client_cpus (6 threads x 8 sockets x 16 in flight)," \
  "${seconds} s per run, $rounds rounds"
for round in $(seq "$rounds"); do
  echo "--- round $round"
  for threads in "${thread_counts[@]}"; do
    for server in "${servers[@]}"; do run_case "$server" "$threads"; done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "--- medians (answers/s, and per server core)"
declare -A medians
for threads in "${thread_counts[@]}"; do
  for server in "${servers[@]}"; do
    m=$(median "${results[$server/$threads]}")
    medians[$server/$threads]=$m
    printf '%-10s %d thread(s) %10.0f answers/s %10.0f per core\n' "$server" "$threads" "$m" \
      "$(awk -v m="$m" -v t="$threads" 'BEGIN { print m / t }')"
  done
  if [[ $have_coturn == 1 ]]; then
    printf '           reflector / coturn at %d thread(s): %.2f\n' "$threads" \
      "$(awk -v a="${medians[reflector/$threads]}" -v b="${medians[coturn/$threads]}" 'BEGIN { print a / b }')"
  fi
done
first=${thread_counts[0]}
last=${thread_counts[${#thread_counts[@]} - 1]}
printf 'reflector %d threads / %d thread: %.2f\n' "$last" "$first" \
  "$(awk -v a="${medians[reflector/$last]}" -v b="${medians[reflector/$first]}" 'BEGIN { print a / b }')"

echo "--- round trips at 20,000 requests/s, one server thread (microseconds)"
for server in "${servers[@]}"; do
  start "$server" 1
  read -r p50 p90 p99 p999 most lost < <(load "$target_port" 'BM_Latency/rate:20000' \
    p50_us p90_us p99_us p999_us max_us lost)
  stop_server
  printf '%-10s p50 %6.1f  p90 %6.1f  p99 %6.1f  p99.9 %6.1f  max %7.1f  lost %.0f\n' "$server" \
    "$p50" "$p90" "$p99" "$p999" "$most" "$lost"
done
