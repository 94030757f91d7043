#!/usr/bin/env bash
# coturn's turnutils_stunclient, a third-party RFC 5389/5780 client, against
# natprobe-reflector: it must print the reflexive address the reflector saw and,
# where the reflector has an alternate address, complete its RFC 5780 run (-f:
# a change request with RESPONSE-PORT, then PADDING), the RESPONSE-PORT answer
# going to the other port.
# usage: coturn_stunclient_test.sh REFLECTOR WORK-DIR MODE
#   ipv4       127.0.0.1 with 127.0.0.2 as alternate
#   ipv6       ::1, no alternate: the plain run only (-f needs an alternate)
#   ipv6-netns 2001:db8::1 with 2001:db8::2 as alternate, on the loopback of a
#              network namespace made here (root; with NATPROBE_REQUIRE_LAB=1 a
#              missing namespace is a failure, otherwise a skip)
set -euo pipefail

reflector=$1
work=$2
mode=$3
skip=77

if ! command -v turnutils_stunclient >/dev/null; then
  echo "SKIP: turnutils_stunclient is not installed (Debian package coturn)"
  exit $skip
fi
mkdir -p "$work"

if [[ $mode == ipv6-netns ]]; then
  # Re-run inside a fresh network namespace: nothing leaves it, and its
  # loopback gets the two documentation addresses (nodad: usable at once).
  if ! unshare -n true 2>/dev/null; then
    echo "cannot make a network namespace (needs root and unshare)"
    [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && exit 1
    exit $skip
  fi
  exec unshare -n bash "$0" "$reflector" "$work" ipv6-inside
fi
if [[ $mode == ipv6-inside ]]; then
  ip link set lo up
  ip -6 addr add 2001:db8::1/128 dev lo nodad
  ip -6 addr add 2001:db8::2/128 dev lo nodad
fi

case $mode in
  ipv4)
    server=127.0.0.1 printed='127\.0\.0\.1' logged='127\.0\.0\.1' forced=1 options=() ;;
  ipv6)
    server=::1 printed='::1' logged='\[::1\]' forced=0 options=(--primary none --primary6 ::1) ;;
  ipv6-inside)
    server=2001:db8::1 printed='2001:db8::1' logged='\[2001:db8::1\]' forced=1
    options=(--primary none --primary6 2001:db8::1 --alternate6 2001:db8::2) ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

log=$work/reflector-$mode.log
"$reflector" "${options[@]}" --port 0 --verbose >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 300); do
  port=$(sed -n "s/^listening on udp $logged:\([0-9]*\) .*/\1/p" "$log" | head -n 1)
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "FAIL: the reflector did not start"; cat "$log"; exit 1
fi
echo "reflector on $server port $port"

failed=0
check() {  # check WHAT TEXT PATTERN
  if grep -Eq -- "$3" <<<"$2"; then
    echo "ok: $1"
  else
    echo "FAIL: $1 (no match for '$3')"; failed=1
  fi
}

# The plain binding: the reflexive address is the client's own address.
plain=$(timeout 20 turnutils_stunclient -p "$port" "$server" 2>&1) || {
  echo "FAIL: turnutils_stunclient exited with $?"; echo "$plain"; exit 1; }
echo "$plain"
check "reflexive address printed" "$plain" "UDP reflexive addr: $printed:[0-9]+"

if [[ $forced == 1 ]]; then
  check "response origin is the primary socket" "$plain" "Response origin: : $printed:$port"
  output=$(timeout 20 turnutils_stunclient -f -p "$port" "$server" 2>&1) || {
    echo "FAIL: turnutils_stunclient -f exited with $?"; echo "$output"; exit 1; }
  echo "$output"
  check "RFC 5780: the first answer" "$output" "RFC 5780 response 1"
  check "RFC 5780: the RESPONSE-PORT answer" "$output" "RFC 5780 response 2"
  check "RFC 5780: the padded answer" "$output" "RFC 5780 response 3"
  check "RFC 5780: answers from the other address" "$output" "Response origin: : [^ ]*$((port + 1))"
fi

kill "$pid"; wait "$pid" 2>/dev/null || true
trap - EXIT
cat "$log"
log_text=$(cat "$log")
if [[ $forced == 1 ]]; then
  check "the reflector sent an answer to the RESPONSE-PORT" "$log_text" \
    "answered from .* to $logged:[0-9]+"
  check "the reflector answered a padded request" "$log_text" "[0-9]{3,} bytes modern.*: answered"
fi
if grep -Eq ": error [0-9]+" <<<"$log_text"; then echo "FAIL: the reflector refused a request"; failed=1; fi
exit $failed
