#!/usr/bin/env bash
# The independent check of a port-mapping scenario: Debian's natpmpc and upnpc and
# our own PCP client (portmap_oracle.py), run in the client namespace, each asked
# for a UDP mapping. Where `lab.sh expected` says a protocol answers it must answer;
# where it says mappings are granted, each granted one is proven from the server
# namespace (a datagram to the public address and the mapped port arrives at the
# client, or does not where the truth says it does not reach). Every mapping is
# deleted again and the router's miniupnpd must then hold none (its lease file, its
# nftables chains, upnpc -l), and be gone once the lab is down.
#
#   portmap_lab.sh SCENARIO        (NATPROBE_REFLECTOR: the reflector to run)
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no namespaces, a tool
# missing; NATPROBE_REQUIRE_LAB=1 makes that a failure).
set -uo pipefail

LabDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly LabDir Lab="$LabDir/lab.sh" Oracle="$LabDir/portmap_oracle.py"
readonly Gateway=192.0.2.1 Client=192.0.2.2
readonly DescUrl="http://$Gateway:5000/rootDesc.xml"
# One internal (and asked-for external) port per protocol, none that the client
# ever sends from: a port that reaches the client does so through the mapping only.
declare -A PortOf=([natpmp]=40001 [upnp]=40002 [pcp]=40003)
readonly Lifetime=120

scenario=${1:-}
[[ -n $scenario ]] || { echo "usage: portmap_lab.sh SCENARIO" >&2; exit 2; }
prefix="npl$$"
failed=0
fail() {
  echo "FAIL portmap scenario=$scenario: $*"
  failed=1
}
skip() {
  if [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]]; then
    echo "FAILED: $* (NATPROBE_REQUIRE_LAB=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $*" >&2
  exit 77
}

truth=$(bash "$Lab" expected "$scenario") || exit 2
want() { sed -n "s/^$1=//p" <<<"$truth"; }
protocols=$(want port_mapping)

[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces and nftables)"
for tool in ip nft python3 natpmpc upnpc; do
  command -v "$tool" >/dev/null 2>&1 || skip "'$tool' not found (scripts/install-deps.sh installs it)"
done
if [[ $protocols != none ]]; then
  command -v miniupnpd >/dev/null 2>&1 || skip "miniupnpd not found (install miniupnpd-nftables)"
fi
reflector=${NATPROBE_REFLECTOR:-}
[[ -x $reflector ]] || skip "NATPROBE_REFLECTOR does not name the reflector"

daemon=""
cleanup() {
  bash "$Lab" down --prefix "$prefix"
  # Down stops miniupnpd; it must be gone, not merely out of the namespace.
  if [[ -n $daemon ]]; then
    local i
    for ((i = 0; i < 50; i++)); do
      [[ -e /proc/$daemon ]] || return 0
      sleep 0.1
    done
    echo "FAIL portmap scenario=$scenario: miniupnpd ($daemon) still runs after the lab is down"
    exit 1
  fi
}
trap 'cleanup; exit $failed' EXIT
trap 'failed=1; exit 1' INT TERM

bash "$Lab" up "$scenario" --prefix "$prefix" --reflector "$reflector" >/dev/null
status=$?
((status == 77)) && exit 77
((status == 0)) || { failed=1; exit 1; }
state="/tmp/natprobe-lab-$prefix"
[[ -f $state/miniupnpd.daemon ]] && daemon=$(<"$state/miniupnpd.daemon")
on() { bash "$Lab" exec "$1" --prefix "$prefix" "${@:2}"; }

# map PROTOCOL PORT LIFETIME: asks for PORT -> PORT; prints "answered=yes|no
# granted=yes|no external=ADDRESS:PORT" in the client's words.
map() {
  local protocol=$1 port=$2 life=$3 out answered=no granted=no external=""
  case $protocol in
    natpmp)
      # natpmpc retries for a minute when nothing answers: a few seconds do.
      out=$(on client timeout 5 natpmpc -g "$Gateway" -a "$port" "$port" udp "$life" 2>&1)
      grep -q '^Public IP address : ' <<<"$out" && answered=yes
      grep -qE "returned -5[0-9] \(SERVER RETURNED" <<<"$out" && answered=yes
      if [[ $out =~ Mapped\ public\ port\ ([0-9]+)\ protocol\ UDP ]]; then
        granted=yes
        external="$(sed -n 's/^Public IP address : //p' <<<"$out"):${BASH_REMATCH[1]}"
      fi
      ;;
    upnp)
      # The first call finds the gateway by SSDP on the LAN; -i takes it although
      # its external address is in a documentation range.
      out=$(on client timeout 6 upnpc -i -m lan0 -a "$Client" "$port" "$port" UDP "$life" 2>&1)
      grep -q 'ExternalIPAddress = ' <<<"$out" && answered=yes
      if [[ $out =~ external\ ([0-9.]+:[0-9]+)\ UDP\ is\ redirected ]]; then
        granted=yes external=${BASH_REMATCH[1]}
      fi
      ;;
    pcp)
      out=$(on client python3 "$Oracle" pcp "$Gateway" "$Client" "$port" "$port" "$life" 2>&1)
      [[ $out == *answered=yes* ]] && answered=yes
      if [[ $out == *" result=0 "* ]]; then
        granted=yes external=$(sed -n 's/.*external=\([^ ]*\).*/\1/p' <<<"$out")
      fi
      ;;
  esac
  echo "answered=$answered granted=$granted external=$external"
  printf '%s\n' "$out" >"$state/$protocol.out"
}

unmap() {
  local protocol=$1 port=$2
  case $protocol in
    natpmp) on client timeout 5 natpmpc -g "$Gateway" -a "$port" "$port" udp 0 ;;
    upnp) on client timeout 5 upnpc -i -u "$DescUrl" -d "$port" UDP ;;
    pcp) on client python3 "$Oracle" pcp "$Gateway" "$Client" "$port" "$port" 0 ;;
  esac >/dev/null 2>&1
}

# arrives FROM TO ADDRESS PORT LISTEN-PORT: whether datagrams sent in namespace
# FROM to ADDRESS:PORT arrive at LISTEN-PORT in namespace TO (a few tries, each
# waited on).
arrives() {
  local from=$1 to=$2 address=$3 port=$4 lport=$5 log="$state/listen.$5" i
  on "$to" python3 "$Oracle" listen "$lport" 2 >"$log" 2>&1 &
  local listener=$!
  for ((i = 0; i < 50; i++)); do
    grep -q ready "$log" 2>/dev/null && break
    sleep 0.1
  done
  for ((i = 0; i < 8; i++)); do
    on "$from" python3 "$Oracle" send "$address" "$port"
    grep -q '^got from' "$log" && break
    sleep 0.1
    grep -q '^got from' "$log" && break
  done
  wait "$listener"
  grep -q '^got from' "$log"
}

for protocol in natpmp upnp pcp; do
  port=${PortOf[$protocol]}
  expectAnswer=no
  [[ ,$protocols, == *,$protocol,* ]] && expectAnswer=yes
  started=$(date +%s%N)
  result=$(map "$protocol" "$port" "$Lifetime")
  ms=$((($(date +%s%N) - started) / 1000000))
  answered=$(sed -n 's/.*answered=\([^ ]*\).*/\1/p' <<<"$result")
  granted=$(sed -n 's/.*granted=\([^ ]*\).*/\1/p' <<<"$result")
  external=$(sed -n 's/.*external=\([^ ]*\).*/\1/p' <<<"$result")
  line="$protocol ms=$ms $result"
  if [[ $answered != "$expectAnswer" ]]; then
    fail "$line: expected answered=$expectAnswer ($(tr '\n' ' ' <"$state/$protocol.out"))"
    unmap "$protocol" "$port"
    continue
  fi
  if [[ $expectAnswer == no ]]; then
    echo "PASS portmap scenario=$scenario $line"
    continue
  fi
  if [[ $granted != "$(want mapping_granted)" ]]; then
    fail "$line: expected granted=$(want mapping_granted) ($(tr '\n' ' ' <"$state/$protocol.out"))"
  elif [[ $granted == yes ]]; then
    # The mapping's external address is the public one the server sees.
    [[ ${external%:*} == "$(want public_address)" ]] ||
      fail "$line: external address ${external%:*}, expected $(want public_address)"
    got=no
    arrives server client "$(want public_address)" "${external##*:}" "$port" && got=yes
    line+=" reaches=$got"
    [[ $got == "$(want mapping_reaches_outside)" ]] ||
      fail "$line: expected reaches=$(want mapping_reaches_outside)"
  fi
  unmap "$protocol" "$port"
  ((failed)) || echo "PASS portmap scenario=$scenario $line"
done

# After the deletions miniupnpd holds no mapping: no lease, no rule in its chains,
# none listed over UPnP.
if [[ -n $daemon ]]; then
  left=$(bash "$Lab" leftovers --prefix "$prefix") || fail "$(tr '\n' ';' <<<"$left")"
fi

# tcp-only: UDP to the server is dropped on the way, TCP to its port 3478 passes.
if [[ $(want tcp) == open && $(want udp) == blocked ]]; then
  log="$state/tcp.listen"
  on server python3 "$Oracle" tcp-listen 198.51.100.10 3478 >"$log" 2>&1 &
  for ((i = 0; i < 50; i++)); do
    grep -q ready "$log" 2>/dev/null && break
    sleep 0.1
  done
  tcp=$(on client python3 "$Oracle" tcp-connect 198.51.100.10 3478 3)
  [[ $tcp == connected=yes ]] || fail "TCP to the server's port 3478 did not connect"
  arrives client server 198.51.100.10 5999 5999 && fail "UDP passed the router"
  ((failed)) || echo "PASS portmap scenario=$scenario tcp=open udp=blocked"
fi
exit "$failed"
