#!/usr/bin/env bash
# Server texts that look like an address but are not a.b.c.d: the command refuses
# each on its form (one line, exit code 2), neither probing the address the
# library would make of it nor looking it up as a name; a name whose first label
# begins with a digit is still looked up. Every run is inside a network namespace
# with no interfaces (unshare -n): were a text taken after all, nothing it sends
# could leave the machine. That needs root.
#   address_forms_test.sh NATPROBE
set -euo pipefail
natprobe=$1
if [[ ${EUID} -ne 0 ]] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: needs root and unshare -n, so that a wrongly taken address sends nothing"
  exit 77
fi
shorthand='write all four parts in decimal, a.b.c.d (shorthand, octal and hex forms are not taken)'
neither='is not a host name or IPv4 address: the last label of a name cannot begin with a digit, and an address is four decimal parts, a.b.c.d'
# command|server|exit code|stderr
cases=(
  "nat|1.2.3|2|natprobe: server address '1.2.3' is not a valid IPv4 address: ${shorthand}"
  "mapped|10.1:3478|2|natprobe: server address '10.1' is not a valid IPv4 address: ${shorthand}"
  "nat|1.2.3.4.5|2|natprobe: server address '1.2.3.4.5' is not a valid IPv4 address: ${shorthand}"
  "nat|1.2.3.4.|2|natprobe: server address '1.2.3.4.' is not a valid IPv4 address: ${shorthand}"
  "mapped|1.2.3x|2|natprobe: server '1.2.3x' ${neither}"
  "mapped|example.123abc|2|natprobe: server 'example.123abc' ${neither}"
  "nat|123abc:3478|2|natprobe: server '123abc' ${neither}"
  "nat|0x01020304|2|natprobe: server address '0x01020304' is not a valid IPv4 address: ${shorthand}"
  "mapped|1.2.3.4444|2|natprobe: server address '1.2.3.4444' is not a valid IPv4 address: each part must be 0-255"
  # Names, even with a digit in front, go to the resolver (which fails here).
  "mapped|163.example|1|natprobe: cannot resolve server '163.example'"
  "mapped|3com.invalid.|1|natprobe: cannot resolve server '3com.invalid.'"
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r command server expected_code expected <<<"$entry"
  set +e
  err=$(timeout 20 unshare -n "$natprobe" "$command" "$server" 2>&1 >/dev/null)
  code=$?
  set -e
  if [[ $code -ne $expected_code || $err != "$expected" ]]; then
    echo "FAIL: $command $server: exit $code, stderr '$err'"
    echo "      expected exit $expected_code, '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: $command $server: exit $code"
  fi
done
[[ $failures -eq 0 ]]
