#!/usr/bin/env bash
# natprobe behavior against a real server with two addresses and no translator
# between: coturn's turnserver on 127.0.0.1 + 127.0.0.2, or (inside a network
# namespace made here) natprobe-reflector or turnserver on two IPv6 addresses.
# Every finding must say "no translator, endpoint-independent filtering".
#
#   behavior_interop_test.sh NATPROBE REFLECTOR WORK coturn-ipv4|reflector-ipv6|coturn-ipv6
set -euo pipefail

natprobe=$1
reflector=$2
work=$3
mode=$4
skip=77
mkdir -p "$work"

case $mode in
  coturn-*)
    command -v turnserver >/dev/null || { echo "SKIP: turnserver is not installed (coturn)"; exit $skip; } ;;
esac
if [[ $mode == *-ipv6 ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "cannot make a network namespace (needs root and unshare)"
    [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && exit 1
    exit $skip
  fi
  exec unshare -n bash "$0" "$natprobe" "$reflector" "$work" "$mode-inside"
fi
if [[ $mode == *-inside ]]; then
  ip link set lo up
  ip -6 addr add 2001:db8::1/128 dev lo nodad
  ip -6 addr add 2001:db8::2/128 dev lo nodad
  primary=2001:db8::1 alternate=2001:db8::2 server_text="[2001:db8::1]" family=-6
else
  primary=127.0.0.1 alternate=127.0.0.2 server_text=127.0.0.1 family=-4
fi

log=$work/server-$mode.log
port=
case $mode in
  coturn-*)
    # A port of our own choosing (turnserver has no "any free port"); its
    # alternate port is the next one.
    port=$((20000 + $$ % 20000))
    turnserver -n --no-cli --stun-only --no-tls --no-dtls --no-tcp --relay-threads 1 \
      --userdb "$work/turndb-$mode" -L "$primary" -L "$alternate" --listening-port "$port" \
      --log-file stdout --simple-log --pidfile "$work/turnserver-$mode.pid" </dev/null >"$log" 2>&1 &
    pid=$!
    ;;
  reflector-*)
    "$reflector" --primary none --primary6 "$primary" --alternate6 "$alternate" --port 0 >"$log" 2>&1 &
    pid=$!
    ;;
esac
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  if [[ $mode == reflector-* ]]; then
    port=$(sed -n "s/^listening on udp \[$alternate\]:\([0-9]*\) .*/\1/p" "$log" | head -n 1)
    [[ -n $port ]] && break
  elif ss -Hlun 2>/dev/null | grep -F "$alternate" | grep -q ":$((port + 1)) "; then
    break
  fi
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: the server did not start"; cat "$log"; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "FAIL: no port"; cat "$log"; exit 1; }
# Ready when it answers on both addresses, not after a fixed time: a socket seen
# bound may still be a moment away from being served (turnserver binds, then
# starts its threads). Bounded: each try waits at most the query's 3 s.
for address in "$primary" "$alternate"; do
  [[ $address == *:* ]] && address="[$address]"
  for try in $(seq 20); do
    "$natprobe" mapped "$address:$port" >/dev/null 2>&1 && break
    kill -0 "$pid" 2>/dev/null || { echo "FAIL: the server stopped"; cat "$log"; exit 1; }
    [[ $try == 20 ]] && { echo "FAIL: $address:$port never answered"; cat "$log"; exit 1; }
  done
done

started=$(date +%s%N)
json=$("$natprobe" behavior "$server_text:$port" "$family" --json --quiet) || {
  echo "FAIL: natprobe behavior exited with $?"; echo "$json"; exit 1; }
elapsed=$((($(date +%s%N) - started) / 1000000))
"$natprobe" behavior "$server_text:$port" "$family" --quiet
echo "natprobe behavior took $elapsed ms"
python3 - "$json" "$primary" "$alternate" "$port" <<'PY'
import json, sys
report = json.loads(sys.argv[1])
primary, alternate, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
want = {"udp": "open", "natPresent": "no", "mapping": "none",
        "filtering": "endpoint-independent", "hairpinning": "yes",
        "publicAddress": primary, "classicType": "open-internet"}
bad = [f"{k}={report['findings'].get(k)}, expected {v}" for k, v in want.items()
       if report["findings"].get(k) != v]
other = report["otherAddress"] or {}
if other.get("address") != alternate or other.get("port") != port + 1:
    bad.append(f"other address {other}, expected {alternate} port {port + 1}")
if not report["serverSupportsAllTests"]:
    bad.append(f"server limit {report['serverLimit']}")
for line in bad:
    print("FAIL:", line)
print("ok: every finding" if not bad else "")
sys.exit(1 if bad else 0)
PY
