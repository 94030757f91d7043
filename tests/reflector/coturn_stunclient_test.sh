#!/usr/bin/env bash
# coturn's turnutils_stunclient, a third-party RFC 5389/5780 client, against
# natprobe-reflector on loopback: it must print the reflexive address the
# reflector saw, and its RFC 5780 run (-f: RESPONSE-PORT, a change request and
# PADDING) must get every answer, RESPONSE-PORT's toward the other port.
# usage: coturn_stunclient_test.sh REFLECTOR WORK-DIR [ipv4|ipv6]
set -euo pipefail

reflector=$1
work=$2
family=${3:-ipv4}
skip=77

if ! command -v turnutils_stunclient >/dev/null; then
  echo "SKIP: turnutils_stunclient is not installed (Debian package coturn)"
  exit $skip
fi
mkdir -p "$work"

if [[ $family == ipv6 ]]; then
  server=::1
  pattern='\[::1\]'
  options=(--primary6 ::1 --primary none)
else
  server=127.0.0.1
  pattern='127\.0\.0\.1'
  options=()
fi

log=$work/reflector-$family.log
"$reflector" "${options[@]}" --port 0 --verbose >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 50); do
  port=$(sed -n "s/^listening on udp $pattern:\([0-9]*\) .*/\1/p" "$log" | head -n 1)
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

# The plain binding: the reflexive address is the client's own loopback address.
plain=$(timeout 20 turnutils_stunclient -p "$port" "$server" 2>&1) || {
  echo "FAIL: turnutils_stunclient exited with $?"; echo "$plain"; exit 1; }
echo "$plain"
check "reflexive address printed" "$plain" "UDP reflexive addr: $pattern:[0-9]+"
check "response origin is the primary socket" "$plain" "Response origin: : $pattern:$port"

forced=$(timeout 20 turnutils_stunclient -f -p "$port" "$server" 2>&1) || {
  echo "FAIL: turnutils_stunclient -f exited with $?"; echo "$forced"; exit 1; }
echo "$forced"
check "RFC 5780: the first answer" "$forced" "RFC 5780 response 1"
check "RFC 5780: the RESPONSE-PORT answer" "$forced" "RFC 5780 response 2"
check "RFC 5780: the padded answer" "$forced" "RFC 5780 response 3"
check "reflexive address printed" "$forced" "UDP reflexive addr: $pattern:[0-9]+"

kill "$pid"; wait "$pid" 2>/dev/null || true
trap - EXIT
cat "$log"
log_text=$(cat "$log")
check "the reflector sent an answer to the RESPONSE-PORT" "$log_text" "answered from .* to $pattern:[0-9]+"
check "the reflector answered a padded request" "$log_text" "[0-9]{3,} bytes modern.*: answered"
if grep -q "error" <<<"$log_text"; then echo "FAIL: the reflector refused a request"; failed=1; fi
exit $failed
