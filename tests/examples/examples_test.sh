#!/usr/bin/env bash
# The example hosts as programs, against a natprobe-reflector on loopback: the
# findings as JSON and exit 0, exit 1 when the server is not reached, exit 2 on
# usage errors; the own-socket example also gets its own traffic back on the
# mapping socket. In the Windows build the reflector and the examples run under
# Wine (RUNNER), the reflector without an alternate address (Wine binds a
# specific address as the wildcard, so 127.0.0.2 cannot serve beside 127.0.0.1).
#   examples_test.sh WORK ALTERNATE REFLECTOR BEHAVIOR OWN_SOCKET [RUNNER]
#     ALTERNATE: 127.0.0.2, or none
set -uo pipefail
work=$1 alternate=$2 reflector=$3
examples=("$4" "$5")
runner=()
[[ -n ${6:-} ]] && runner=("$6")
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The reflector on free ports; it prints one line per socket once all are bound.
options=(--port 0 --threads 1)
sockets=4
if [[ $alternate == none ]]; then
  options+=(--alternate none)
  sockets=2
elif [[ ${#runner[@]} -eq 0 ]]; then
  options+=(--primary6 ::1) # for a name that the system resolves to ::1 first
  sockets=6
fi
"${runner[@]}" "$reflector" "${options[@]}" </dev/null >"$work/reflector.out" 2>&1 &
reflector_pid=$!
trap 'kill -INT "$reflector_pid" 2>/dev/null; wait "$reflector_pid" 2>/dev/null' EXIT
for ((i = 0; i < 600; i++)); do
  (($(grep -c '^listening on udp' "$work/reflector.out") >= sockets)) && break
  kill -0 "$reflector_pid" 2>/dev/null || break
  sleep 0.05
done
port_of() { tr -d '\r' <"$work/reflector.out" | sed -n "s/^listening on udp $1:\([0-9]*\) .*/\1/p" | head -1; }
port=$(port_of '127\.0\.0\.1')
[[ -n $port ]] || { echo "FAIL: the reflector did not start: $(cat "$work/reflector.out")"; exit 1; }
server=127.0.0.1:$port

# A port that nothing listens on (bound a moment ago, then closed).
closed=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# run NAME ARGS...: one run of an example; sets code, and out/err (files).
run() {
  local name=$1
  shift
  out=$work/$name.out err=$work/$name.err code=0
  timeout 60 "${runner[@]}" "$@" >"$out" 2>"$err" </dev/null || code=$?
}

# The findings a run printed, checked key by key: KEY=VALUE words of the JSON
# document's "findings" (and serverSupportsAllTests).
expect_findings() {
  local what=$1
  shift
  local why
  why=$(python3 - "$out" "$@" <<'PY'
import json, sys
try:
    document = json.loads(open(sys.argv[1], encoding="utf-8").read())
except ValueError as error:
    print(f"no JSON document ({error})"); sys.exit(0)
found = dict(document["findings"], serverSupportsAllTests=str(document["serverSupportsAllTests"]).lower())
wrong = [f"{key}={found.get(key)} (expected {value})"
         for key, value in (word.split("=", 1) for word in sys.argv[2:]) if str(found.get(key)) != value]
print(" ".join(wrong))
PY
  )
  [[ -z $why ]] || fail "$what: $why; stderr: $(tr '\n' ' ' <"$err")"
}

# What loopback looks like: no translator, nothing filtered, the port kept.
# Without an alternate address the server cannot run the change tests.
if [[ $alternate == none ]]; then
  loopback=(udp=open natPresent=no publicAddress=127.0.0.1 portPreservation=yes
    serverSupportsAllTests=false)
else
  loopback=(udp=open natPresent=no publicAddress=127.0.0.1 mapping=none
    filtering=endpoint-independent portPreservation=yes serverSupportsAllTests=true)
fi

for example in "${examples[@]}"; do
  name=$(basename "${example%.exe}")
  run "$name" "$example" "$server"
  if [[ $code -ne 0 ]]; then
    fail "$name $server: exit $code, not 0: $(tr '\n' ' ' <"$err")"
  else
    expect_findings "$name $server" "${loopback[@]}"
    echo "$name $server: exit 0, $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["findings"])' "$out" 2>&1 | tail -1)"
  fi
  if [[ $name == *own-socket ]]; then
    # Its own datagrams went out of the mapping socket and came back to it,
    # told apart from the server's answers.
    tr -d '\r' <"$err" | grep -Eq ' [1-9][0-9]* came back$' ||
      fail "$name: its own traffic did not come back: $(cat "$err")"
  fi

  # A name, looked up by the example (natively: localhost, from the hosts file).
  if [[ ${#runner[@]} -eq 0 && $alternate != none ]]; then
    first=$(python3 -c 'import socket; print(socket.getaddrinfo("localhost", None, 0, socket.SOCK_DGRAM)[0][4][0])')
    if [[ $first == ::1 ]]; then name_port=$(port_of '\[::1\]'); else name_port=$port; fi
    run "$name-name" "$example" "localhost:$name_port"
    [[ $code -eq 0 ]] || fail "$name localhost:$name_port ($first): exit $code, not 0: $(cat "$err")"
    expect_findings "$name localhost ($first)" udp=open natPresent=no
  fi

  # A name that does not resolve: exit 1. Looked up where no DNS server can be
  # reached (a namespace without interfaces), so that nothing leaves the machine.
  if [[ ${#runner[@]} -eq 0 && ${EUID} -eq 0 ]] && unshare -n true 2>/dev/null; then
    run "$name-unresolved" unshare -n "$example" no-such-host.invalid:3478
    [[ $code -eq 1 ]] || fail "$name no-such-host.invalid: exit $code, not 1"
    grep -q "cannot resolve 'no-such-host.invalid:3478'" "$err" || fail "$name unresolved: $(cat "$err")"
  fi

  # Nobody answers: exit 1, with the findings of an unanswered run.
  run "$name-closed" "$example" "127.0.0.1:$closed"
  [[ $code -eq 1 ]] || fail "$name 127.0.0.1:$closed (closed): exit $code, not 1"
  expect_findings "$name closed port" natPresent=unknown mapping=unknown
  echo "$name closed port: exit $code, $(tail -1 "$err" | tr -d '\r')"

  # Usage errors: exit 2 before anything is sent. ARGS (split at spaces)|why.
  for entry in "|no server" "127.0.0.1 127.0.0.2|two servers" "127.0.0.1:0|port 0" \
    "127.0.0.1:99999|port out of range" "127.0.0.1:34x|port not a number" "[::1|unclosed bracket" \
    ":3478|no host" "host:|empty port"; do
    read -r -a words <<<"${entry%%|*}"
    run "$name-usage" "$example" "${words[@]}"
    [[ $code -eq 2 ]] || fail "$name ${entry%%|*} (${entry#*|}): exit $code, not 2"
    [[ -s $out ]] && fail "$name ${entry%%|*}: wrote to stdout on a usage error"
  done
done

((failures == 0)) && echo "all example checks passed"
((failures == 0))
