#!/usr/bin/env bash
# The reflector's systemd unit, as built: systemd-analyze verify must accept it
# without a single complaint (it exits 0 on unknown keys and bad values, only
# printing them), and its security review must stay at "OK" exposure or better.
# usage: systemd_unit_test.sh UNIT-FILE REFLECTOR WORK-DIR
# The ExecStart program is pointed at the build's reflector, since verify checks
# that it exists. 77 (skipped) where systemd-analyze is missing; with
# NATPROBE_REQUIRE_SYSTEMD=1 (CI) that is a failure.
set -euo pipefail
unit=$1
reflector=$2
work=$3

if ! command -v systemd-analyze >/dev/null; then
  if [[ ${NATPROBE_REQUIRE_SYSTEMD:-0} == 1 ]]; then
    echo "FAILED: systemd-analyze is not installed (NATPROBE_REQUIRE_SYSTEMD=1)"
    exit 1
  fi
  echo "SKIPPED: systemd-analyze is not installed (the systemd package)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
name=$(basename "$unit")
grep -q '^ExecStart=/[^ ]*/natprobe-reflector ' "$unit" || {
  echo "FAIL: no ExecStart line running natprobe-reflector in $unit"
  exit 1
}
sed "s#^ExecStart=[^ ]*#ExecStart=${reflector}#" "$unit" >"$work/$name"

status=0
output=$(systemd-analyze verify "$work/$name" 2>&1) || status=$?
if [[ $status -ne 0 || -n $output ]]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$output"
  exit 1
fi
echo "verify: no complaints"

# The exposure score runs from 0 to 10 (shown) or 0 to 100 (the threshold):
# 20 is the top of "OK", which a unit without the hardening is far above.
status=0
output=$(systemd-analyze security --offline=yes --threshold=20 "$work/$name" 2>&1) || status=$?
echo "$output" | tail -n 1
if [[ $status -ne 0 ]]; then
  echo "FAIL: exposure above the threshold:"
  echo "$output" | grep -v '✓'
  exit 1
fi
