#!/usr/bin/env bash
# natprobe-reflector as a program: it prints its sockets, logs a line per request
# with --verbose, stops cleanly on SIGINT and SIGTERM, exits with status 2 on a
# usage error, and with status 1 and a clear message when a socket cannot be bound.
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
)
for entry in "${usage_cases[@]}"; do
  IFS='|' read -r arguments message <<<"$entry"
  read -r -a words <<<"$arguments"
  status=0
  "${reflector[@]}" "${words[@]}" >/dev/null 2>"$work/err" || status=$?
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
status=0
"${reflector[@]}" --primary none --port 0 >/dev/null 2>"$work/err" || status=$?
[[ $status -eq 1 ]] || fail "nothing to serve: exit status $status, not 1"

# A classic binding request: header (8 bytes follow), transaction ID, CHANGE-REQUEST 0.
printf '\x00\x01\x00\x08\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x00\x03\x00\x04\x00\x00\x00\x00' \
  >"$work/request.bin"
[[ $(wc -c <"$work/request.bin") -eq 28 ]] || fail "request fixture is not 28 bytes"

for signal in "${signals[@]}"; do
  log=$work/run-$signal.log
  "${reflector[@]}" --port 0 --alternate "$alternate" --verbose >"$log" 2>&1 &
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
    grep -q "^127\.0\.0\.1:[0-9]* -> 127\.0\.0\.1:$port 28 bytes classic: answered from 127\.0\.0\.1:$port\$" ||
    fail "SIG$signal run: no verbose line for the request"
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
  text "$log" | grep -q '^stopped: 1 datagrams, 1 answered$' || fail "SIG$signal run: no summary line"
done

if [[ $failures -ne 0 ]]; then
  echo "--- last log"; cat "$log"
  exit 1
fi
echo "all reflector tool checks passed"
