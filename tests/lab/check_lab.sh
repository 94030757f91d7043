#!/usr/bin/env bash
# natprobe check in the NAT lab: for one scenario, new namespaces with our
# reflector or coturn's turnserver on both server addresses, `natprobe check
# SERVER --json` in the client namespace (IPv6 paths with -6 and the IPv6
# server), and the document judged against `lab.sh expected SCENARIO` by
# check_oracle.py. Afterwards miniupnpd, where the path has one, must hold no
# mapping (`lab.sh leftovers`), and be gone once the lab is down.
#
#   check_lab.sh SCENARIO [--server reflector|coturn] [--build DIR] [--prefix P]
#
# The client gets a default route to its gateway, as a host on a real LAN has,
# so that the command finds the gateway (and sends SSDP) on its own; it leads
# nowhere but to the lab's translator. Prints the oracle's PASS/FAIL line (with
# the command's elapsedMs and its verdict). Exit status: 0 passed, 1 failed, 77
# skipped (not root, no namespaces, a tool missing; NATPROBE_REQUIRE_LAB=1
# makes that a failure).
set -uo pipefail

readonly LabDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly Lab="$LabDir/lab.sh" Oracle="$LabDir/check_oracle.py"

scenario=${1:-}
shift || true
# npl<pid>, as lab.sh names its own labs: one left by a killed run is removed by a
# later `lab.sh run`, `verify` or `discover`.
server=reflector build="$LabDir/../../build" prefix="npl$$"
while (($#)); do
  case $1 in
    --server) server=${2:-}; shift 2 ;;
    --build) build=${2:-}; shift 2 ;;
    --prefix) prefix=${2:-}; shift 2 ;;
    *) echo "check_lab: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $scenario ]] || { sed -n '2,16p' "$0"; exit 2; }
case $server in reflector | coturn) ;; *) echo "--server takes reflector or coturn" >&2; exit 2 ;; esac
truth=$(bash "$Lab" expected "$scenario") || exit 2
want() { sed -n "s/^$1=//p" <<<"$truth"; }

skip() {
  if [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]]; then
    echo "check_lab: FAILED: $* (NATPROBE_REQUIRE_LAB=1)" >&2
    exit 1
  fi
  echo "check_lab: SKIPPED: $*" >&2
  exit 77
}
natprobe=${NATPROBE_COMMAND:-$build/tools/natprobe/natprobe}
reflector=${NATPROBE_REFLECTOR:-$build/tools/reflector/natprobe-reflector}
[[ -x $natprobe ]] || { echo "check_lab: no natprobe at $natprobe" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and nftables)"
for tool in ip nft python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "'$tool' not found"
done
if [[ $server == coturn ]]; then
  command -v turnserver >/dev/null 2>&1 || skip "turnserver is not installed (coturn)"
else
  [[ -x $reflector ]] || skip "no reflector at $reflector (NATPROBE_REFLECTOR)"
fi
if [[ $(want port_mapping) != none ]]; then
  command -v miniupnpd >/dev/null 2>&1 || skip "miniupnpd not found (install miniupnpd-nftables)"
  command -v upnpc >/dev/null 2>&1 || skip "upnpc not found (install miniupnpc)"
fi

state="/tmp/natprobe-lab-$prefix"
output="/tmp/natprobe-check-$prefix.json"
failed=0 daemon=""
cleanup() {
  bash "$Lab" down --prefix "$prefix" >/dev/null 2>&1
  rm -f "$output" "$output.err"
  # Down stops miniupnpd; it must be gone, not merely out of the namespace.
  if [[ -n $daemon ]]; then
    local i
    for ((i = 0; i < 50; i++)); do
      [[ -e /proc/$daemon ]] || return 0
      sleep 0.1
    done
    echo "FAIL check scenario=$scenario server=$server: miniupnpd ($daemon) still runs after the lab is down"
    failed=1
  fi
}
trap 'cleanup; exit $failed' EXIT
trap 'failed=1; exit 1' INT TERM

up=(--reflector "$reflector")
[[ $server == coturn ]] && up=(--server coturn)
# The lab starts an IPv4 reflector; an IPv6 path gets its own below.
[[ $server == reflector && $(want family) == 6 ]] && up=()
upLog=$(bash "$Lab" up "$scenario" --prefix "$prefix" "${up[@]}" 2>&1 >/dev/null)
status=$?
((status == 77)) && exit 77
((status == 0)) || { echo "FAIL check scenario=$scenario server=$server: lab.sh up failed: $upLog"; failed=1; exit 1; }
[[ -f $state/miniupnpd.daemon ]] && daemon=$(<"$state/miniupnpd.daemon")
on() { bash "$Lab" exec "$1" --prefix "$prefix" "${@:2}"; }

if [[ $(want family) == 6 ]]; then
  target="[2001:db8:ff::10]" flag=-6
  on client ip -6 route add default via 2001:db8:1::1 || { failed=1; exit 1; }
  if [[ $server == reflector ]]; then
    # UDP and TCP on both IPv6 addresses; ready once the last UDP socket is bound.
    on server "$reflector" --primary none --primary6 2001:db8:ff::10 --alternate6 2001:db8:ff::11 \
      --port 3478 </dev/null >"$state/reflector6.log" 2>&1 &
    for ((i = 0; i < 300; i++)); do
      on server ss -Hlun 2>/dev/null | grep -F 2001:db8:ff::11 | grep -q ":3479 " && break
      sleep 0.1
    done
  fi
else
  target=198.51.100.10 flag=-4
  gateway=192.0.2.1
  [[ $(want nat_present) == no ]] && gateway=203.0.113.129
  on client ip route add default via "$gateway" || { failed=1; exit 1; }
fi

on client timeout 30 "$natprobe" check "$target" "$flag" --json --quiet >"$output" 2>"$output.err"
status=$?
if [[ $status != 0 ]]; then
  echo "FAIL check scenario=$scenario server=$server: natprobe check exited $status: $(tr '\n' ' ' <"$output.err")"
  failed=1
fi
python3 "$Oracle" "$scenario" "$output" --server "$server" || failed=1
if [[ -n $daemon ]]; then
  left=$(bash "$Lab" leftovers --prefix "$prefix") ||
    { echo "FAIL check scenario=$scenario server=$server: miniupnpd holds mappings: $(tr '\n' ';' <<<"$left")"; failed=1; }
fi
if ((failed)) && [[ -s $output ]]; then
  # The document on one line, the behaviour's own tests left out (its findings stay).
  python3 -c '
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    b = d.get("behavior") or {}
    d["behavior"] = {"findings": b.get("findings"), "warnings": b.get("warnings")}
    print("  the document: " + json.dumps(d))
except ValueError:
    print("  the output: " + open(sys.argv[1]).read())' "$output" >&2
fi
exit "$failed"
