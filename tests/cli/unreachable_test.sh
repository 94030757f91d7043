#!/usr/bin/env bash
# "Nothing answers" against "cannot be reached", inside a network namespace with
# only its loopback up (unshare -n), so that nothing sent can leave the machine:
# a closed port on 127.0.0.1 and ::1 is port unreachable, a documentation address
# (192.0.2.1, 2001:db8::1) has no route; each exits 1 with its line, at once,
# and says no NAT type (behavior: no findings). A bound socket that never answers stays UDP blocked
# (exit 0). Needs root.
#   unreachable_test.sh NATPROBE
set -euo pipefail
natprobe=$1
if [[ ${EUID} -ne 0 ]] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: needs root and unshare -n, for a network where nothing can leave"
  exit 77
fi
# Runs inside the namespace: lo up (with ::1), then the cases.
inside() {
  set -euo pipefail
  ip link set lo up
  local port='port unreachable (nothing listens on that port)'
  local route='no route to it (no request could leave this host)'
  # command|arguments|exit code|stderr
  local cases=(
    "nat|127.0.0.1:5000|1|natprobe: server 127.0.0.1:5000 cannot be reached: ${port}"
    "nat|127.0.0.1:5000 --format extended|1|natprobe: server 127.0.0.1:5000 cannot be reached: ${port}"
    "mapped|127.0.0.1:5000|1|natprobe: server 127.0.0.1:5000 cannot be reached: ${port}"
    "mapped|[::1]:5000|1|natprobe: server [::1]:5000 cannot be reached: ${port}"
    "mapped|::1 --local ::1|1|natprobe: server [::1]:3478 cannot be reached: ${port}"
    "nat|192.0.2.1|1|natprobe: server 192.0.2.1:3478 cannot be reached: ${route}"
    "mapped|192.0.2.1:3478 --format classic|1|natprobe: server 192.0.2.1:3478 cannot be reached: ${route}"
    "mapped|[2001:db8::1]:3478|1|natprobe: server [2001:db8::1]:3478 cannot be reached: ${route}"
    "behavior|127.0.0.1:5000|1|natprobe: server 127.0.0.1:5000 cannot be reached: ${port}"
    "behavior|[::1]:5000 --json|1|natprobe: server [::1]:5000 cannot be reached: ${port}"
    "behavior|192.0.2.1|1|natprobe: server 192.0.2.1:3478 cannot be reached: ${route}"
    "behavior|[2001:db8::1]|1|natprobe: server [2001:db8::1]:3478 cannot be reached: ${route}"
  )
  local failures=0 entry command arguments expected_code expected out err code started took
  for entry in "${cases[@]}"; do
    IFS='|' read -r command arguments expected_code expected <<<"$entry"
    started=$(date +%s%N)
    set +e
    # shellcheck disable=SC2086  # the arguments split on purpose
    err=$(timeout 20 "$natprobe" "$command" ${arguments} 2>&1 >/tmp/natprobe-out.$$)
    code=$?
    set -e
    took=$((($(date +%s%N) - started) / 1000000))
    out=$(cat /tmp/natprobe-out.$$)
    # The line itself says that the platform reported it (a query that only timed
    # out says "no answer", a probe "UDP blocked"), so the time is shown, not
    # asserted: under load a report that came at once may still take seconds.
    if [[ $code -ne $expected_code || $err != "$expected" || $out == *"NAT type"* ||
      $out == *"NAT behaviour"* ]]; then
      echo "FAIL: $command $arguments: exit $code in $took ms, stderr '$err', stdout '$out'"
      echo "      expected exit $expected_code, '$expected'"
      failures=$((failures + 1))
    else
      echo "ok: $command $arguments: exit $code in $took ms"
    fi
  done
  # A silent socket: requests leave, nothing comes back, nothing is reported.
  # The listener says when it is bound, and the probe starts only then: a probe
  # that came first would meet a closed port.
  local ready line
  exec {ready}< <(exec python3 -c 'import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5001))
print("bound", flush=True)
time.sleep(60)  # its lifetime: it is killed once the probe is done')
  local silent=$!
  if ! read -r -t 30 line <&"$ready" || [[ $line != bound ]]; then
    echo "FAIL: the silent listener did not bind 127.0.0.1:5001"
    return 1
  fi
  set +e
  out=$(timeout 20 "$natprobe" nat 127.0.0.1:5001 2>/tmp/natprobe-err.$$)
  code=$?
  set -e
  err=$(cat /tmp/natprobe-err.$$)
  kill "$silent" 2>/dev/null || true
  wait "$silent" 2>/dev/null || true
  exec {ready}<&-
  rm -f /tmp/natprobe-out.$$ /tmp/natprobe-err.$$
  if [[ $code -ne 0 || $out != "NAT type: UDP blocked"* || -n $err ]]; then
    echo "FAIL: nat against a silent socket: exit $code, stderr '$err', stdout '$out'"
    failures=$((failures + 1))
  else
    echo "ok: nat against a silent socket: UDP blocked, exit 0"
  fi
  [[ $failures -eq 0 ]]
}
export -f inside
export natprobe
unshare -n bash -c inside
