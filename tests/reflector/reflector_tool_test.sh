#!/usr/bin/env bash
# natprobe-reflector as a program: it prints its sockets, logs a timestamped line
# per request with --verbose, stops cleanly on SIGINT and SIGTERM after a
# statistics line, writes one JSON object per line with --log-format json (and a
# statistics line on SIGUSR1 where there is one), exits with status 2 on a usage
# error, and with status 1 and a clear message when a socket cannot be bound.
# usage: reflector_tool_test.sh WORK-DIR ALTERNATE SIGNALS COMMAND...
#   ALTERNATE is the alternate address to serve, or none; SIGNALS the stop signals
#   to try ("TERM INT"); COMMAND runs the program (under a cross build: the Wine
#   runner and the .exe, whose lines end in CR LF).
set -euo pipefail

work=$1
alternate=$2
read -r -a signals <<<"$3"
shift 3
reflector=("$@")
sockets=4
[[ $alternate == none ]] && sockets=2
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
text() { tr -d '\r' <"$1"; }
# Log lines start with an ISO 8601 UTC time with milliseconds.
stamp='[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]\{3\}Z'


# 192.0.2.1 (TEST-NET-1) is never an address of this machine; binding it sends nothing.
status=0
"${reflector[@]}" --port 0 --alternate 192.0.2.1 >"$work/out" 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "unbindable alternate: exit status $status, not 1"
# Where 127.0.0.2 cannot serve as alternate (Wine binds a specific address as the
# wildcard) the platform's answer for 192.0.2.1 is not to be trusted either, so
# only the address is checked there.
reason='the address is not on this machine'
[[ $alternate == none ]] && reason=
text "$work/err" | grep -q "cannot bind UDP 192\.0\.2\.1:[0-9]*: $reason" ||
  fail "unbindable alternate: unclear message: $(cat "$work/err")"

# Usage errors: exit status 2 and a line that says what is wrong, before any
# socket is opened. Each entry: arguments (split at spaces)|what stderr says.
usage_cases=(
  "--no-such-option|unknown option --no-such-option"
  "--port|--port needs a value"
  "--port 65535|--port 65535 is not a port from 0 to 65534"
  "--primary 0.0.0.0|--primary 0.0.0.0: a listening address must be a specific address of this machine, not all addresses"
  "--alternate 0.0.0.0|--alternate 0.0.0.0: a listening address must be a specific address of this machine, not all addresses"
  "--primary 127.0.0.1 --alternate 127.0.0.1|the alternate address must differ from the primary address"
  "--port 0 --port 0 --port 0|at most 2 --port options with an alternate address (4 with --alternate none)"
  "--alternate none --port 0 --port 0 --port 0 --port 0 --port 0|at most 4 --port options"
  "--threads 0|--threads 0 is not a number from 1 to 64"
  "--threads 65|--threads 65 is not a number from 1 to 64"
  "--rate-limit fast|--rate-limit fast is not off, RATE or RATE:BURST (RATE 1 to 1000000000, BURST 1 to 2147483648)"
  "--rate-limit 10:0|--rate-limit 10:0 is not off, RATE or RATE:BURST (RATE 1 to 1000000000, BURST 1 to 2147483648)"
  "--log-format xml|--log-format xml is not text or json"
  "--stats-interval -1|--stats-interval -1 is not a number of seconds from 0 to 604800"
  "--advertise-primary 0.0.0.0|--advertise-primary 0.0.0.0: a listening address must be a specific address of this machine, not all addresses"
  "--primary 127.0.0.1 --advertise-alternate 198.51.100.2|an advertised alternate address needs an alternate address of its family"
  "--primary none --primary6 ::1 --advertise-primary 198.51.100.1|an advertised primary address needs a primary address of its family"
  # Shorthand and octal forms name other addresses than their digits suggest.
  "--primary 010.0.0.1 --port 0|--primary 010.0.0.1 is not an IPv4 address (four decimal parts, without leading zeros)"
  "--alternate 127.2 --port 0|--alternate 127.2 is not an IPv4 address (four decimal parts, without leading zeros)"
  "--advertise-alternate 127.3 --port 0|--advertise-alternate 127.3 is not an IPv4 address (four decimal parts, without leading zeros)"
  "--advertise-primary 1.2.3 --port 0|--advertise-primary 1.2.3 is not an IPv4 address (four decimal parts, without leading zeros)"
  "--advertise-primary 0x7f000001 --port 0|--advertise-primary 0x7f000001 is not an IPv4 address (four decimal parts, without leading zeros)"
  # Each PORT is served on PORT+1 too.
  "--port 3478 --port 3479|--port 3478 and --port 3479 overlap: each PORT is also served on PORT+1"
  "--alternate none --port 4000 --port 5000 --port 4000|--port 4000 and --port 4000 overlap: each PORT is also served on PORT+1"
  # The whole configuration is checked before anything is bound.
  "--primary none|--primary none leaves nothing to serve without --primary6"
  "--primary6 ::1 --alternate6 ::1 --port 0|the IPv6 alternate address must differ from the IPv6 primary address"
  "--alternate6 ::1 --port 0|--alternate6 needs --primary6"
  "--advertise-primary 198.51.100.1 --advertise-alternate 198.51.100.1 --port 0|the advertised primary and alternate addresses must differ"
  # TCP's limits and time-outs.
  "--tcp-connections 0|--tcp-connections 0 is not a number from 1 to 1024"
  "--tcp-connections 1025|--tcp-connections 1025 is not a number from 1 to 1024"
  "--tcp-connections-per-source 0|--tcp-connections-per-source 0 is not a number from 1 to 1024"
  "--tcp-connections 4 --tcp-connections-per-source 5|--tcp-connections-per-source 5 is more than --tcp-connections 4"
  "--tcp-idle-timeout 0|--tcp-idle-timeout 0 is not a number of seconds above 0 and at most 86400 (up to three decimals)"
  "--tcp-idle-timeout 0.0001|--tcp-idle-timeout 0.0001 is not a number of seconds above 0 and at most 86400 (up to three decimals)"
  "--tcp-message-timeout 86401|--tcp-message-timeout 86401 is not a number of seconds above 0 and at most 86400 (up to three decimals)"
  "--tcp-message-timeout 1.|--tcp-message-timeout 1. is not a number of seconds above 0 and at most 86400 (up to three decimals)"
)
for entry in "${usage_cases[@]}"; do
  IFS='|' read -r arguments message <<<"$entry"
  read -r -a words <<<"$arguments"
  status=0
  # A program that took the arguments would serve: the time-out ends it.
  timeout -s KILL 30 "${reflector[@]}" "${words[@]}" >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "usage '$arguments': exit status $status, not 2"
  [[ $(text "$work/err" | head -n 1) == "natprobe-reflector: $message" ]] ||
    fail "usage '$arguments': first line '$(text "$work/err" | head -n 1)', not '$message'"
done

for bad in "--primary6 127.0.0.1" "--primary6 ::" "--alternate6 2001:db8::1:2:3:4:5:6:7"; do
  status=0
  # shellcheck disable=SC2086
  "${reflector[@]}" $bad >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 2 ]] || fail "$bad: exit status $status, not 2"
done

if [[ " ${signals[*]} " == *" TERM "* ]]; then
  # Out of descriptors (64 workers of 4 sockets under a limit of 128): the
  # cause and its remedy, not a port clash. Natively only: Windows runs one
  # worker and has no such limit.
  status=0
  (
    ulimit -n 128
    exec "${reflector[@]}" --port 0 --threads 64
  ) >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "out of descriptors: exit status $status, not 1"
  text "$work/err" | grep -q "^natprobe-reflector: cannot bind UDP 127\.0\.0\.[12]:[0-9]*: out of file descriptors (64 worker threads of 4 sockets: 256); use fewer --threads, or raise the limit of open files (ulimit -n; LimitNOFILE= in a systemd unit)\$" ||
    fail "out of descriptors: unclear message: $(text "$work/err")"

  # SIGTERM while the sockets are still being bound: still a clean, counted
  # stop. The program is frozen (SIGSTOP) once it holds some of its 768 sockets,
  # and sent the signal then, so that it arrives in the middle of the binding.
  binary=$(readlink -f "${reflector[0]}")
  caught=0
  for attempt in 1 2 3 4 5; do
    log=$work/early-$attempt.log
    (
      ulimit -n 4096
      exec "${reflector[@]}" --port 0 --port 0 --primary6 ::1 --threads 64 --stats-interval 0
    ) >"$log" 2>&1 &
    pid=$!
    # A bounded busy wait on builtins only, so that the freeze comes quickly:
    # descriptor 200 is a socket about a quarter of the way through.
    for ((i = 0; i < 200000; i++)); do [[ -e /proc/$pid/fd/200 ]] && break; done
    kill -s STOP "$pid" 2>/dev/null || true
    sockets_now=$(find "/proc/$pid/fd" -lname 'socket:*' 2>/dev/null | wc -l)
    if [[ $(readlink -f "/proc/$pid/exe") == "$binary" && $sockets_now -gt 0 && $sockets_now -lt 768 ]] &&
      ! text "$log" | grep -q '^listening on udp '; then
      caught=1
      kill -s TERM "$pid"
      kill -s CONT "$pid"
      status=0
      wait "$pid" || status=$?
      [[ $status -eq 0 ]] || fail "SIGTERM while binding: exit status $status, not 0"
      text "$log" | grep -q "^$stamp stopped: 0 datagrams, 0 answered\$" ||
        fail "SIGTERM while binding: no stop line: $(text "$log" | tail -n 3)"
      break
    fi
    # Too late (or too early) this time: stop it and try again.
    kill -s CONT "$pid" 2>/dev/null || true
    for _ in $(seq 150); do
      text "$log" | grep -q ' started\| worker thread' && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -s INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [[ $caught -eq 1 ]] || fail "SIGTERM while binding: never caught the program while it bound its sockets"
fi

# A classic binding request: header (8 bytes follow), transaction ID, CHANGE-REQUEST 0.
printf '\x00\x01\x00\x08\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x00\x03\x00\x04\x00\x00\x00\x00' \
  >"$work/request.bin"
[[ $(wc -c <"$work/request.bin") -eq 28 ]] || fail "request fixture is not 28 bytes"

for signal in "${signals[@]}"; do
  log=$work/run-$signal.log
  "${reflector[@]}" --port 0 --alternate "$alternate" --verbose --threads 1 \
    --advertise-primary 198.51.100.1 >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 150); do
    [[ $(text "$log" | grep -c '^listening on udp ') -eq $sockets ]] && break
    sleep 0.1
  done
  port=$(text "$log" | sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' | head -n 1)
  if [[ -z $port ]]; then
    fail "SIG$signal run: the reflector did not print its sockets"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    continue
  fi
  # One classic binding request (no change) through bash's UDP redirection; cat
  # writes it with a single write, so it leaves as one datagram.
  cat "$work/request.bin" >"/dev/udp/127.0.0.1/$port"
  for _ in $(seq 20); do
    text "$log" | grep -q 'answered from' && break
    sleep 0.1
  done
  text "$log" |
    grep -q "^$stamp 127\.0\.0\.1:[0-9]* -> 127\.0\.0\.1:$port 28 bytes classic: answered from 127\.0\.0\.1:$port\$" ||
    fail "SIG$signal run: no verbose line for the request"
  # The same request over TCP (bash's /dev/tcp) gets nothing but a closed
  # connection: only the modern format travels over TCP. A modern one (cookie
  # 0x2112A442) is answered on the connection: a 0x0101 success.
  cat "$work/request.bin" >"/dev/tcp/127.0.0.1/$port" || fail "SIG$signal run: no TCP listener"
  if exec 7<>"/dev/tcp/127.0.0.1/$port"; then
    printf '\x00\x01\x00\x00\x21\x12\xa4\x42\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c' >&7
    answer=$(timeout 10 head -c 2 <&7 | od -An -tx1 | tr -d ' \n')
    exec 7>&-
    [[ $answer == 0101 ]] || fail "SIG$signal run: TCP answer starts '$answer', not 0101"
  else
    fail "SIG$signal run: cannot connect over TCP"
  fi
  # A second reflector on the same port: a runtime failure (1) that names the
  # endpoint and says what to do.
  status=0
  "${reflector[@]}" --port "$port" --alternate "$alternate" >/dev/null 2>"$work/err" || status=$?
  [[ $status -eq 1 ]] || fail "port in use: exit status $status, not 1"
  text "$work/err" | grep -q "^natprobe-reflector: cannot bind UDP 127\.0\.0\.1:$port: .*; choose another --port, or --port 0 for a free pair\$" ||
    fail "port in use: unclear message: $(text "$work/err")"
  kill -s "$signal" "$pid"
  status=0
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "SIG$signal run: still running 3 s after the signal"
    kill -s KILL "$pid"
  fi
  wait "$pid" || status=$?
  [[ $status -eq 0 ]] || fail "SIG$signal run: exit status $status, not 0"
  text "$log" | grep -q "^$stamp stopped: 3 datagrams, 2 answered\$" || fail "SIG$signal run: no summary line"
  text "$log" | grep -q "^listening on tcp 127\.0\.0\.1:$port (modern)\$" ||
    fail "SIG$signal run: the TCP listener is not shown"
  text "$log" | grep -q "^$stamp stats: received 3, answered 2 .*, limiter evictions 0; tcp accepted 2, refused 0, open 0, idle-closed 0, slow-closed 0, malformed-closed 1; uptime [0-9]* s; last [0-9]* s: received [0-9]*\.[0-9]/s, answered [0-9]*\.[0-9]/s, dropped [0-9]*\.[0-9]/s\$" ||
    fail "SIG$signal run: no statistics at the stop"
  text "$log" | grep -q "^$stamp 1 worker thread, rate limit 50/s in bursts of 100 per source\$" ||
    fail "SIG$signal run: no start line"
  text "$log" | grep -q "^$stamp advertising 198\.51\.100\.1 for the primary address 127\.0\.0\.1\$" ||
    fail "SIG$signal run: the advertised address is not shown"
done

# JSON log lines: one object per line for the sockets, the start, the
# statistics and the stop; SIGUSR1 (where there is one) asks for statistics.
log=$work/json.log
"${reflector[@]}" --port 0 --alternate "$alternate" --log-format json --threads 2 \
  --stats-interval 0 --advertise-primary 198.51.100.1 >"$log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  text "$log" | grep -q '"event":"started"' && break
  sleep 0.1
done
text "$log" | grep -q '^{"time":"[0-9T:.-]*Z","level":"info","event":"listening","message":"listening on udp 127\.0\.0\.1:[0-9]* (classic, extended and modern)","endpoint":"127\.0\.0\.1:[0-9]*"' ||
  fail "json: no listening line"
if [[ " ${signals[*]} " == *" TERM "* ]]; then
  kill -s USR1 "$pid"
  for _ in $(seq 30); do
    text "$log" | grep -q '"event":"stats"' && break
    sleep 0.1
  done
  text "$log" | grep -q '^{"time":"[^"]*","level":"info","event":"stats","received":0,' ||
    fail "json: no statistics line after SIGUSR1"
fi
kill -s "${signals[0]}" "$pid"
status=0
wait "$pid" || status=$?
[[ $status -eq 0 ]] || fail "json run: exit status $status, not 0"
text "$log" | grep -q '"event":"stopped","message":"stopped: 0 datagrams, 0 answered"}$' ||
  fail "json: no stop line"
text "$log" | grep -q '"event":"advertised","message":"advertising 198\.51\.100\.1 for the primary address 127\.0\.0\.1","advertised":"198\.51\.100\.1","address":"127\.0\.0\.1","side":"primary"}$' ||
  fail "json: the advertised address is not shown"
text "$log" | grep -q '"limiterEvictions":0,"tcp":{"accepted":0,"refused":0,"open":0,"idleClosed":0,"slowClosed":0,"malformedClosed":0},"uptimeSeconds":[0-9]*,"periodSeconds":[0-9]*,"rates":{"received":0\.0,"answered":0\.0,"dropped":0\.0}}$' ||
  fail "json: no uptime and rates in the statistics"
text "$log" | grep -v '^{.*}$' && fail "json: a line that is not one object"

# --no-tcp: UDP only, and no TCP line at the start.
log=$work/no-tcp.log
"${reflector[@]}" --port 0 --alternate "$alternate" --no-tcp --stats-interval 0 >"$log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  text "$log" | grep -q ' started\| worker thread' && break
  sleep 0.1
done
text "$log" | grep -q '^listening on udp ' || fail "--no-tcp: no UDP listener"
text "$log" | grep -q '^listening on tcp \|tcp: at most' && fail "--no-tcp: TCP still served"
kill -s "${signals[0]}" "$pid"
wait "$pid" || fail "--no-tcp run: exit status not 0"

if [[ $failures -ne 0 ]]; then
  echo "--- last log"; cat "$log"
  exit 1
fi
echo "all reflector tool checks passed"
