#!/usr/bin/env bash
# A server name that does not resolve: one line on stderr, exit code 1, for nat
# and for mapped. The lookup runs inside a network namespace with no interfaces
# (unshare -n), so the query cannot leave the machine; that needs root.
#   unresolvable_test.sh NATPROBE
set -euo pipefail
natprobe=$1
if [[ ${EUID} -ne 0 ]] || ! unshare -n true 2>/dev/null; then
  echo "SKIP: needs root and unshare -n, to look the name up where no DNS server is reachable"
  exit 77
fi
for command in nat mapped; do
  set +e
  err=$(unshare -n "$natprobe" "$command" no-such-host.invalid:3478 2>&1 >/dev/null)
  code=$?
  set -e
  expected="natprobe: cannot resolve server 'no-such-host.invalid'"
  if [[ $code -ne 1 || $err != "$expected" ]]; then
    echo "FAIL: $command: exit $code, stderr '$err' (expected 1, '$expected')"
    exit 1
  fi
  echo "$command: exit 1, $err"
done
