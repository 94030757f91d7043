#!/usr/bin/env bash
# The NAT lab: network namespaces (client, router, server; a second translator
# too in double-nat) joined by veth pairs, with nftables on the router reproducing
# one kind of network path.
#
#   lab.sh up SCENARIO [--loss PCT] [--prefix P] [--reflector PATH | --build DIR | --server coturn]
#   lab.sh down [--prefix P]
#   lab.sh exec client|home|router|server [--prefix P] CMD...
#   lab.sh run SCENARIO [--format classic|extended|both] [--loss PCT] [--checks full|probe]
#                      [--build DIR] [--prefix P]
#     (under --loss the checks default to probe: see LossNote)
#   lab.sh verify SCENARIO [--prefix P]
#   lab.sh discover SCENARIO [--prefix P]
#   lab.sh check | scenarios [classic] | expected SCENARIO
#   lab.sh leftovers [--prefix P]   (what miniupnpd still holds; exit 1 if anything)
#   lab.sh compare SCENARIO [REQUIRED-KEY...] <FINDINGS
#   lab.sh up2 SCENARIO-A SCENARIO-B [--prefix P] [--build DIR]
#   lab.sh up-shared SCENARIO [--hairpin on|off] [--prefix P] [--build DIR]
#   lab.sh pair-verify SCENARIO-A SCENARIO-B | shared-verify SCENARIO [--hairpin on|off]
#   lab.sh pair-expected SCENARIO-A SCENARIO-B
#   lab.sh punch-verify SCENARIO-A SCENARIO-B [--loss PCT] [--build DIR]
#   lab.sh punch-verify-shared SCENARIO [--hairpin on|off] [--loss PCT] [--build DIR]
#     (natprobe predict on the two sides' reports, then natprobe punch on both:
#     the two must agree; PASS|FAIL punch A B predicted=... punch=direct|none ...)
#
# Pair labs (up2, up-shared) hold two clients, a-client and b-client: behind
# routers of their own on one switch with the server, or on one LAN behind one
# router (see "Pair labs" below). pair-verify and shared-verify make one, learn
# with plain sockets whether the two reach each other directly, and compare that
# with what the paths' ground truth gives (pair-expected).
#
# `run` is the whole cycle for one scenario: new namespaces, the reflector, the
# host program's probe/query/socket checks, and teardown. `verify` checks every
# property that `expected` lists (mapping, filtering, hairpinning, port
# preservation, the public address, a short binding lifetime) with plain UDP
# sockets, without the library. `compare` checks any tool's findings, given as
# key=value words named as in `expected`, against the ground truth; `discover`
# does that for coturn's own RFC 5780 client against coturn. `scenarios
# classic` lists the seven paths of the seven classic types (the loss matrix runs
# those).
#
#   client  lan0 ---- lan0  router  wan0 ---- wan0  server
#   192.0.2.2/24    192.0.2.1/24    203.0.113.1/25    198.51.100.10/24 and .11/24
#   (open and sym-firewall: client 203.0.113.130/25, router 203.0.113.129/25)
#
#   double-nat: a second translator, "home", between the client and the router,
#   joined to it in private space as one home router behind another is:
#   client 192.0.2.2 -- 192.0.2.1 home 10.0.0.2/24 -- 10.0.0.1/24 router ...
#   (double-nat-upnp too; cgn: home 100.64.0.2/10 -- 100.64.0.1/10 router)
#
#   upnp-pmp-pcp, pmp-only, cgn, double-nat-upnp: miniupnpd runs in the
#   translator next to the client (router, or home), on its LAN address.
#
#   ipv6-firewall and nat66 (IPv6 only):
#   client 2001:db8:1::2/64 -- 2001:db8:1::1 router 2001:db8:ff::1/64 --
#   server 2001:db8:ff::10 and ::11 (nat66: the server has no route to the LAN)
#
#   The reflector listens on both server addresses, ports 3478/3479 and 4000/4001.
#
# Every address is in a documentation range (the link between home and router in
# 10.0.0.0/24, in cgn 100.64/10) and no namespace has a route that
# leads out of the lab: the veth ends are created inside the namespaces, so the
# host's own interfaces, routes and rulesets are never touched.
#
# Exit status of run/verify: 0 passed, 1 failed, 77 skipped (not root, no nft,
# no namespaces). With NATPROBE_REQUIRE_LAB=1 a skip becomes a failure.
set -uo pipefail

readonly LabDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SkipStatus=77
# The seven paths of the classic types come first; the loss matrix runs those.
readonly ClassicScenarios=(open full-cone restricted port-restricted symmetric sym-firewall blocked)
# Routers that grant port mappings (miniupnpd), and the paths a reachability check
# must tell apart: a carrier-grade NAT, two home routers, a path where only TCP passes.
readonly PortmapScenarios=(upnp-pmp-pcp pmp-only cgn double-nat-upnp tcp-only)
readonly Scenarios=("${ClassicScenarios[@]}" address-dependent hairpin port-remap short-lifetime
  double-nat ipv6-firewall nat66 "${PortmapScenarios[@]}" symmetric-seq)

# Addresses. The server's two addresses answer the probe's change-IP tests.
readonly ServerPrimary=198.51.100.10
readonly ServerAlternate=198.51.100.11
readonly RouterWan=203.0.113.1      # the translator's public address (203.0.113.0/25)
readonly RouterPublicLan=203.0.113.129
readonly ClientPublic=203.0.113.130 # open and sym-firewall: the client owns a public address
readonly RouterPrivateLan=192.0.2.1
readonly ClientPrivate=192.0.2.2
readonly ClientLan=192.0.2.0/24
# cgn: the carrier's side of the home router's WAN, in RFC 6598 shared space.
readonly CarrierLan=100.64.0.1
# miniupnpd's ports: NAT-PMP and PCP share one; the UPnP description and control.
readonly PmpPort=5351 UpnpHttpPort=5000
readonly HomeShared=100.64.0.2
# double-nat and double-nat-upnp: the link between home and router is private
# (RFC 1918), so a hop-limited probe sees a private router beyond the first hop.
readonly HomeWanPrivate=10.0.0.2 OuterLanPrivate=10.0.0.1
# IPv6 scenarios (documentation prefix; every address is added without DAD).
readonly Server6Primary=2001:db8:ff::10
readonly Server6Alternate=2001:db8:ff::11
readonly Router6Wan=2001:db8:ff::1
readonly Router6Lan=2001:db8:1::1
readonly Client6=2001:db8:1::2
# port-remap translates to ports below every range a client draws from (the
# library's 16384-32767, Linux's ephemeral 32768-60999), so no port is kept.
readonly RemapPorts=10000-15999
# symmetric-seq: every new flow takes the next port of this range.
readonly SeqPortBase=40000 SeqPortCount=2000
# address-dependent: public port = client port XOR the destination address's key.
readonly AdmKeyPrimary=256 AdmKeyAlternate=512 AdmKeyOther=768
# The binding lifetime of short-lifetime, in seconds; verify finds a binding alive
# one second before it and gone one second after.
readonly ShortLifetime=5

prefix=""
# The translator's public address in the rules; the second router of a pair lab
# (up2) has its own.
routerWan=$RouterWan
say() { echo "lab: $*" >&2; }

# Why `run --loss` checks the probe alone unless --checks full is given: the
# mapped-address query and the exchange on the caller's socket send three
# requests each, by design, and take the first answer, so a lossy path makes
# them miss by design too; the probe retries each test for seconds and is right
# nearly always (see the loss matrix).
readonly LossNote="under loss only the probe is checked: the mapped-address query and the \
exchange on the caller's socket send three requests each by design, so at 30 % loss (a round \
trip lost 51 % of the time, all three about 13 % of the time) they are expected to miss; \
--checks full runs them anyway. The probe retries each test and is right in about 98 % of runs at \
30 %: a miss is a lost first test (UDP blocked) or a lost change test (a stricter type)"

# A prefix names the three namespaces and the state directory, so that labs of
# different prefixes run side by side.
namespace() { echo "${prefix}-$1"; }
state_dir() { echo "/tmp/natprobe-lab-${prefix}"; }

is_known_scenario() {
  local s
  for s in "${Scenarios[@]}"; do [[ $s == "$1" ]] && return 0; done
  return 1
}

is_public_scenario() { [[ $1 == open || $1 == sym-firewall ]]; }
# A second translator, "home", sits between the client and the router.
has_home() { [[ $1 == double-nat || $1 == double-nat-upnp || $1 == cgn ]]; }
# The namespace whose miniupnpd serves the client (none: prints nothing), and
# which of its protocols answer.
portmap_role() {
  case $1 in
    upnp-pmp-pcp | pmp-only) echo router ;;
    cgn | double-nat-upnp) echo home ;;
  esac
}
is_ipv6_scenario() { [[ $1 == ipv6-firewall || $1 == nat66 ]]; }

client_address() {
  if is_ipv6_scenario "$1"; then
    echo "$Client6"
  elif is_public_scenario "$1"; then
    echo "$ClientPublic"
  else
    echo "$ClientPrivate"
  fi
}

server_addresses() {
  if is_ipv6_scenario "$1"; then echo "$Server6Primary $Server6Alternate"; else echo "$ServerPrimary $ServerAlternate"; fi
}

# The ground truth of one scenario, as key=value lines: what the router is built
# to do, in RFC 4787 terms. `verify` checks each of these with plain sockets
# (binding lifetimes only where a scenario makes them short: the others take 30 s
# and more to show). classic is what the classic probe must say (n/a: it speaks
# IPv4 only). Binding lifetimes are seconds after the last datagram: conntrack
# keeps a UDP flow 30 s after one exchange and 120 s once it has lasted 2 s; the
# cone scenarios' learned port map lets traffic in for 300 s after the last
# outbound datagram.
truth() {
  local scenario=$1
  local family=4 udp=open nat=yes nats=1 public=$RouterWan
  local mapping=endpoint-independent filtering=address-and-port-dependent
  local hairpinning=no preservation=yes lifeMin=30 lifeMax=120 classic=NatPortRestrictedCone
  # How a mapping that changes with the destination draws its port (n/a where it
  # does not change): random, or sequential with this step.
  local allocation=n/a step=n/a
  # Port mapping: the protocols that answer the client, whether they grant a
  # mapping, and whether a granted mapping lets traffic from the server in.
  local portmap=none granted=n/a reaches=n/a cgn=no tcp=open
  # The outer router's address on the link between the two translators, which
  # a hop-limited probe sees at hop 2 (none: a single translator, or none at all).
  local middle=none
  case $scenario in
    double-nat | double-nat-upnp) middle=$OuterLanPrivate ;;
    cgn) middle=$CarrierLan ;;
  esac
  case $scenario in
    upnp-pmp-pcp) portmap=pcp,natpmp,upnp granted=yes reaches=yes ;;
    pmp-only) portmap=natpmp granted=yes reaches=yes ;;
    # The carrier is a full cone (so miniupnpd's STUN test passes and it grants
    # mappings) but lets in only ports that the home router has sent from: a port
    # mapped at home and never used outbound does not reach it. The home router's
    # filtering is the path's.
    cgn) nats=2 cgn=yes portmap=pcp,natpmp,upnp granted=yes reaches=no ;;
    # miniupnpd's own STUN test finds the outer router restrictive and refuses.
    double-nat-upnp) nats=2 portmap=pcp,natpmp,upnp granted=no ;;
    tcp-only) udp=blocked nat=unknown nats=unknown public=unknown mapping=unknown filtering=unknown
      hairpinning=unknown preservation=unknown lifeMin=none lifeMax=none classic=NatUdpBlocked ;;
  esac
  case $scenario in
    open)
      nat=no nats=0 public=$ClientPublic mapping=none filtering=endpoint-independent
      hairpinning=n/a lifeMin=none lifeMax=none classic=NatOpenInternet
      ;;
    full-cone) filtering=endpoint-independent lifeMax=300 classic=NatFullCone ;;
    restricted) filtering=address-dependent lifeMax=300 classic=NatRestrictedCone ;;
    port-restricted | port-remap) [[ $scenario == port-remap ]] && preservation=no ;;
    double-nat) nats=2 ;;
    hairpin) hairpinning=yes ;;
    short-lifetime) lifeMin=$((ShortLifetime - 1)) lifeMax=$((ShortLifetime + 1)) ;;
    symmetric) mapping=address-and-port-dependent preservation=no classic=NatSymmetric allocation=random ;;
    symmetric-seq)
      mapping=address-and-port-dependent preservation=no classic=NatSymmetric allocation=sequential step=1
      ;;
    address-dependent) mapping=address-dependent preservation=no classic=NatSymmetric ;;
    sym-firewall)
      nat=no nats=0 public=$ClientPublic mapping=none hairpinning=n/a classic=NatSymmetricFirewall
      ;;
    upnp-pmp-pcp | pmp-only | cgn | double-nat-upnp | tcp-only) ;;
    blocked)
      udp=blocked nat=unknown nats=unknown public=unknown mapping=unknown filtering=unknown
      hairpinning=unknown preservation=unknown lifeMin=none lifeMax=none classic=NatUdpBlocked
      ;;
    ipv6-firewall) family=6 nat=no nats=0 public=$Client6 mapping=none hairpinning=n/a classic=n/a ;;
    nat66) family=6 public=$Router6Wan classic=n/a ;;
    *) return 1 ;;
  esac
  printf '%s\n' "scenario=$scenario" "family=$family" "udp=$udp" "nat_present=$nat" "nats=$nats" \
    "public_address=$public" "mapping=$mapping" "filtering=$filtering" "hairpinning=$hairpinning" \
    "port_preservation=$preservation" "binding_lifetime_min=$lifeMin" \
    "binding_lifetime_max=$lifeMax" "classic=$classic" "port_mapping=$portmap" \
    "mapping_granted=$granted" "mapping_reaches_outside=$reaches" "cgn=$cgn" \
    "double_nat=$([[ $nats == 2 ]] && echo yes || echo no)" "tcp=$tcp" "middle_router=$middle" \
    "port_allocation=$allocation" "port_allocation_step=$step"
}

# truth_of SCENARIO KEY: one value of the ground truth.
truth_of() { truth "$1" | sed -n "s/^$2=//p"; }

# Prints why the lab cannot run here, or nothing when it can.
lab_unavailable_reason() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (network namespaces and nftables)"
    return
  fi
  local tool
  for tool in ip nft; do
    command -v "$tool" >/dev/null 2>&1 || { echo "'$tool' not found (install iproute2 and nftables)"; return; }
  done
  local probe="natprobe-lab-check-$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "cannot create a network namespace (ip netns add failed)"
    return
  fi
  if ! printf 'table ip check {\n chain c {\n  type nat hook postrouting priority srcnat;\n  masquerade\n }\n}\n' |
    ip netns exec "$probe" nft -f - 2>/dev/null; then
    echo "nftables does not work in a namespace (kernel without nf_tables or nat support?)"
  fi
  ip netns del "$probe" 2>/dev/null
}

# Returns 0 when the lab can run; otherwise prints why and exits with the skip
# status (or fails, when the caller demands the lab).
require_lab() {
  local reason
  reason=$(lab_unavailable_reason)
  [[ -z $reason ]] && return 0
  if [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]]; then
    say "FAILED: the lab cannot run: $reason (NATPROBE_REQUIRE_LAB=1)"
    exit 1
  fi
  say "SKIPPED: the lab cannot run: $reason"
  exit "$SkipStatus"
}

# The lab's routers and servers stand for machines of their own: on a machine
# busy with a parallel test suite they would otherwise wait behind it for the
# CPU, and miss the budgets (a few hundred ms) that the client keeps toward a
# LAN gateway. They run at this priority (lab.sh runs as root).
readonly DaemonNice=-10

nsexec() {
  local ns=$1
  shift
  ip netns exec "$(namespace "$ns")" "$@"
}

# symmetric-seq's map from the flow counter to its port: 0 : 40000, 1 : 40001, ...
seq_port_map() {
  local n
  for ((n = 0; n < SeqPortCount; n++)); do
    ((n)) && printf ', '
    printf '%d : %d' "$n" $((SeqPortBase + n))
  done
}

# nftables ruleset of one translator (router, or home in double-nat) for one
# scenario. The loss rule comes first so that it drops in both directions before
# any other verdict; only the router (the hop next to the server) drops.
router_ruleset() {
  local scenario=$1 loss=$2 role=${3:-router}
  local table=ip udpDropped=0
  # The port-mapping paths reuse the routers above: the carrier of cgn is a full
  # cone, every other translator there port-restricted; tcp-only drops UDP both ways.
  case $scenario/$role in
    cgn/router) scenario=full-cone ;;
    tcp-only/*) scenario="port-restricted" udpDropped=1 ;;
    upnp-pmp-pcp/* | pmp-only/* | cgn/* | double-nat-upnp/*) scenario="port-restricted" ;;
  esac
  is_ipv6_scenario "$scenario" && table=ip6
  echo "table $table lab {"
  case $scenario in
    full-cone | restricted | hairpin)
      # Linux has no full-cone mode. Learn "public port -> client address and
      # port" from outbound traffic once masquerade has rewritten the source, and
      # send new inbound UDP for that port through the learned entry.
      cat <<'EOF'
  map cone { type inet_service : ipv4_addr . inet_service; flags dynamic,timeout; timeout 5m; }
  set peers { type ipv4_addr . inet_service; flags dynamic,timeout; timeout 5m; }
  chain learn {
    type filter hook postrouting priority srcnat + 10; policy accept;
    oifname "wan0" update @cone { udp sport : ct original ip saddr . ct original proto-src }
    oifname "wan0" update @peers { ip daddr . udp sport }
  }
EOF
      echo "  chain inbound {"
      echo "    type nat hook prerouting priority dstnat; policy accept;"
      case $scenario in
        full-cone) echo '    iifname "wan0" udp dport @cone dnat ip to udp dport map @cone' ;;
        # Restricted: only from an address the client has sent to from that public port.
        restricted) echo '    iifname "wan0" ip saddr . udp dport @peers dnat ip to udp dport map @cone' ;;
        # Hairpinning: a datagram from the LAN to a public endpoint goes to the
        # client that owns it (the outbound chain then gives it the sender's
        # public endpoint as its source). From the WAN only replies come in.
        hairpin) echo "    iifname \"lan0\" ip daddr $routerWan udp dport @cone dnat ip to udp dport map @cone" ;;
      esac
      echo "  }"
      ;;
  esac
  echo "  chain forward {"
  echo "    type filter hook forward priority filter; policy accept;"
  if ((loss > 0)) && [[ $role == router ]]; then
    echo "    meta l4proto udp counter numgen random mod 100 < $loss counter drop"
  fi
  ((udpDropped)) && echo '    meta l4proto udp drop'
  case $scenario in
    open) ;;
    blocked) echo '    iifname "lan0" meta l4proto udp drop' ;;
    *)
      # Stateful: replies, and what the cone rules let in on purpose.
      echo '    iifname "wan0" ct state established,related accept'
      echo '    iifname "wan0" ct status dnat accept'
      echo '    iifname "wan0" drop'
      ;;
  esac
  echo "  }"
  local translate=""
  case $scenario in
    open | sym-firewall | ipv6-firewall) ;;
    # A port range alone keeps the client's port; fully-random gives every new
    # flow (every destination) a port of its own.
    symmetric) translate='oifname "wan0" masquerade fully-random' ;;
    # Sequential ports: the rule sees a flow's first datagram only, so every new
    # flow (every destination) takes the next port of the range. The counter goes
    # through a map to the port: nftables writes numgen's value in host order, so
    # "numgen inc ... offset M" used as the port itself lands byte-swapped (40000,
    # 40001, ... become 16540, 16796, ...: a step of 256).
    symmetric-seq)
      translate="oifname \"wan0\" meta l4proto udp snat ip to $routerWan : numgen inc mod $SeqPortCount map { $(seq_port_map) }
    oifname \"wan0\" masquerade"
      ;;
    # nftables has no address-dependent mode; snat to a computed port builds
    # one: the public port is the client's port XOR a key of the destination
    # address, never of the destination port. Per destination address that is
    # one-to-one (no two client ports collide) and never the client's own port.
    address-dependent)
      translate="oifname \"wan0\" ip daddr $ServerPrimary meta l4proto udp snat ip to $routerWan : udp sport ^ $AdmKeyPrimary
    oifname \"wan0\" ip daddr $ServerAlternate meta l4proto udp snat ip to $routerWan : udp sport ^ $AdmKeyAlternate
    oifname \"wan0\" meta l4proto udp snat ip to $routerWan : udp sport ^ $AdmKeyOther
    oifname \"wan0\" masquerade"
      ;;
    # With a port range the client's port never falls in, the kernel draws a
    # port for a client endpoint's first flow and reuses that mapping for its
    # later flows: endpoint-independent, and no port kept.
    port-remap) translate="oifname \"wan0\" meta l4proto udp masquerade to :$RemapPorts" ;;
    # Plain masquerade keeps the client's port when it can and uses one public
    # port for all destinations: endpoint-independent mapping.
    *) translate='oifname "wan0" masquerade' ;;
  esac
  if [[ -n $translate ]]; then
    echo "  chain outbound {"
    echo "    type nat hook postrouting priority srcnat; policy accept;"
    echo "    $translate"
    # A hairpinned datagram leaves by the LAN with the sender's public endpoint
    # as its source (RFC 4787's "external source IP address and port").
    [[ $scenario == hairpin ]] &&
      echo "    oifname \"lan0\" ip saddr $ClientLan ct status dnat snat ip to $routerWan"
    echo "  }"
  fi
  echo "}"
}

# The reflector prints its sockets once every one of them is bound.
wait_for_reflector() {
  local pid=$1 log=$2 alternate=$3 i
  for ((i = 0; i < 300; i++)); do
    grep -qF "$alternate" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# coturn's turnserver as the lab's server, STUN only: two listening addresses give
# it RFC 5780 support (OTHER-ADDRESS, and CHANGE-REQUEST answered from the other
# address and from the other port, 3479). It listens on TCP too, as it does by
# default: natprobe check asks over TCP where UDP gets nothing.
start_coturn() {
  local primary=$1 alternate=$2 log i
  log="$(state_dir)/coturn.log"
  command -v turnserver >/dev/null 2>&1 || { say "turnserver not found (install coturn)"; return 1; }
  # Its own user database in the state directory, not the package's /var/lib/turn.
  nsexec server nice -n "$DaemonNice" turnserver -n --no-cli --stun-only --no-tls --no-dtls --relay-threads 1 \
    --userdb "$(state_dir)/turndb" \
    -L "$primary" -L "$alternate" --log-file stdout --simple-log \
    --pidfile "$(state_dir)/turnserver.pid" </dev/null >"$log" 2>&1 &
  local pid=$!
  for ((i = 0; i < 300; i++)); do
    if nsexec server ss -Hlun 2>/dev/null | grep -F "$alternate" | grep -q ":3479 "; then
      # Bound is not yet ready: it must answer on all four sockets, and from the
      # other address when asked, before a client's first tests go out.
      nsexec server python3 "$LabDir/stun_ready.py" "$primary" "$alternate" 10 && return 0
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "turnserver did not start:"
  sed 's/^/  /' "$log" >&2
  return 1
}

# miniupnpd's chains, in the namespace that runs it: it adds its redirections and
# forward accepts to them, and removes them with its mappings. pmp-only answers
# NAT-PMP alone: PCP comes to the same port with version 2 in its first byte and is
# dropped before miniupnpd reads it, as a NAT-PMP-only gateway would not answer it.
miniupnpd_ruleset() {
  echo "table inet miniupnpd {"
  echo "  chain forward { type filter hook forward priority filter; policy accept; jump miniupnpd; }"
  echo "  chain miniupnpd { }"
  echo "  chain prerouting { type nat hook prerouting priority dstnat; policy accept; jump prerouting_miniupnpd; }"
  echo "  chain postrouting { type nat hook postrouting priority srcnat; policy accept; jump postrouting_miniupnpd; }"
  echo "  chain prerouting_miniupnpd { }"
  echo "  chain postrouting_miniupnpd { }"
  [[ $1 == pmp-only ]] &&
    echo "  chain input { type filter hook input priority filter; policy accept; udp dport $PmpPort @th,64,8 2 drop; }"
  echo "}"
}

# Starts miniupnpd where the scenario has one, with a config of this lab's own in
# the state directory (lease and pid files there too), and waits until it
# listens. Its external address is in a documentation range, which it takes for
# a private one and then refuses to forward; ext_perform_stun has it ask the lab's
# server instead, and forward when that finds no restrictive NAT above it.
# In a pair lab, SIDE (a or b) names the side whose translator runs it; its files
# then carry the side's name, so both sides may have one.
start_miniupnpd() {
  local scenario=$1 tag=${2:+$2-} role dir upnp=yes i
  role=$(portmap_role "$scenario")
  [[ -n $role ]] || return 0
  role=$tag$role
  command -v miniupnpd >/dev/null 2>&1 || { say "miniupnpd not found (install miniupnpd-nftables)"; return 1; }
  dir=$(state_dir)
  miniupnpd_ruleset "$scenario" >"$dir/${tag}miniupnpd.nft"
  nsexec "$role" nft -f "$dir/${tag}miniupnpd.nft" || { say "nft refused miniupnpd's chains"; return 1; }
  [[ $scenario == pmp-only ]] && upnp=no
  cat >"$dir/${tag}miniupnpd.conf" <<EOF
ext_ifname=wan0
listening_ip=lan0
http_port=$UpnpHttpPort
enable_upnp=$upnp
enable_natpmp=yes
ext_perform_stun=yes
ext_stun_host=$ServerPrimary
ext_stun_port=3478
secure_mode=yes
system_uptime=no
lease_file=$dir/${tag}miniupnpd.leases
uuid=6e617470-726f-6265-6c61-626d696e6975
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $ClientLan 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  # miniupnpd logs through syslog with LOG_CONS, and with no /dev/log that goes
  # to /dev/console: a slow device (a few milliseconds a line once its buffer is
  # full) shared by every lab, which held two labs' answers past the client's
  # budgets, and no place for a test's lines. In a mount namespace of its own the
  # console is /dev/null; -d still copies every line to its log. Started without
  # a shell function in between, so that ip, unshare, sh and nice each exec the
  # next and $! is the daemon's own pid.
  ip netns exec "$(namespace "$role")" unshare --mount --propagation private \
    sh -c '{ [ ! -e /dev/console ] || mount --bind /dev/null /dev/console; } && exec "$@"' sh \
    nice -n "$DaemonNice" miniupnpd -d -f "$dir/${tag}miniupnpd.conf" -P "$dir/${tag}miniupnpd.pid" \
    </dev/null >"$dir/${tag}miniupnpd.log" 2>&1 &
  echo "$!" >"$dir/${tag}miniupnpd.daemon"
  echo "$role" >"$dir/${tag}miniupnpd.role"
  for ((i = 0; i < 300; i++)); do
    if nsexec "$role" ss -Hlun 2>/dev/null | grep -q "$RouterPrivateLan:$PmpPort " &&
      { [[ $upnp == no ]] || nsexec "$role" ss -Hltn 2>/dev/null | grep -q ":$UpnpHttpPort "; }; then
      return 0
    fi
    kill -0 "$(<"$dir/${tag}miniupnpd.daemon")" 2>/dev/null || break
    sleep 0.1
  done
  say "miniupnpd did not start listening:"
  sed 's/^/  /' "$dir/${tag}miniupnpd.log" >&2
  return 1
}

# Stops this lab's miniupnpd (it removes its rules on the way out) and checks that
# it is gone; returns 1 if it had to be killed. TAG: "a-" or "b-" in a pair lab.
stop_miniupnpd() {
  local dir pid role i tag=${1:-}
  dir=$(state_dir)
  [[ -f $dir/${tag}miniupnpd.daemon ]] || return 0
  pid=$(<"$dir/${tag}miniupnpd.daemon") role=$(<"$dir/${tag}miniupnpd.role")
  miniupnpd_gone() { ! ip netns pids "$(namespace "$role")" 2>/dev/null | grep -qx "$pid"; }
  miniupnpd_gone && return 0
  kill "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    miniupnpd_gone && return 0
    sleep 0.1
  done
  say "miniupnpd ($pid) did not stop on TERM: killed"
  kill -KILL "$pid" 2>/dev/null
  return 1
}

# What this lab's miniupnpd still holds: its lease file, the rules in its three
# chains and, where it speaks UPnP, what upnpc -l lists. Prints one line per kind
# left over; returns 1 when anything is. In a pair lab, each side's that runs one.
cmd_leftovers() {
  local tag left=0
  for tag in "" a- b-; do leftovers_of "$tag" || left=1; done
  return "$left"
}
leftovers_of() {
  local tag=$1 dir role scenario chain rules listed left=0 client=client
  dir=$(state_dir)
  [[ -f $dir/${tag}miniupnpd.daemon ]] || return 0
  role=$(<"$dir/${tag}miniupnpd.role") scenario=$(<"$dir/scenario")
  if [[ -n $tag ]]; then
    client=${tag}client
    scenario=$(sed -n "s/^${tag%-}=//p" "$dir/pair")
  fi
  if [[ -s $dir/${tag}miniupnpd.leases ]]; then
    echo "${tag:+side ${tag%-}: }leases left: $(tr '\n' ' ' <"$dir/${tag}miniupnpd.leases")"
    left=1
  fi
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    rules=$(nsexec "$role" nft list chain inet miniupnpd "$chain" | grep -cvE '^\s*(table|chain|\}|$)')
    ((rules == 0)) || { echo "$rules rule(s) left in miniupnpd's chain $chain"; left=1; }
  done
  if [[ ,$(truth_of "$scenario" port_mapping), == *,upnp,* ]]; then
    listed=$(nsexec "$client" timeout 5 upnpc -i -u "http://$RouterPrivateLan:$UpnpHttpPort/rootDesc.xml" -l 2>&1 |
      grep -cE '^ *[0-9]+ (UDP|TCP) ')
    ((listed == 0)) || { echo "upnpc -l lists $listed mapping(s)"; left=1; }
  fi
  return "$left"
}

cmd_down() {
  local role ns pid i
  stop_miniupnpd
  stop_miniupnpd a-
  stop_miniupnpd b-
  for role in "${AllRoles[@]}"; do
    ns=$(namespace "$role")
    [[ -e /run/netns/$ns ]] || continue
    # Only processes that this lab started live in its namespaces.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    for ((i = 0; i < 20; i++)); do
      [[ -z $(ip netns pids "$ns" 2>/dev/null) ]] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null || say "could not delete namespace $ns"
  done
  rm -rf "$(state_dir)"
}

# run, verify and discover name their labs npl<pid>. A lab whose process is gone (killed by
# a test time-out before its trap ran) is removed here, by the next run.
remove_stale_labs() {
  local ns owner
  for ns in /run/netns/npl*-client; do
    [[ -e $ns ]] || continue
    owner=${ns#/run/netns/npl}
    owner=${owner%-client}
    [[ $owner =~ ^[0-9]+$ && ! -e /proc/$owner ]] || continue
    (prefix="npl$owner" && say "removing stale lab $prefix" && cmd_down)
  done
  remove_stale_pair_labs
}

cmd_up() {
  local scenario=$1 loss=$2 reflector=$3
  is_known_scenario "$scenario" || { say "unknown scenario '$scenario' (one of: ${Scenarios[*]})"; return 2; }
  [[ $loss =~ ^[0-9]+$ ]] && ((loss <= 100)) || { say "--loss takes a whole percentage 0..100"; return 2; }
  if [[ -n $reflector && $reflector != coturn && ! -x $reflector ]]; then
    say "reflector '$reflector' is not an executable"
    return 2
  fi
  local role
  for role in client home router server; do
    if [[ -e /run/netns/$(namespace "$role") ]]; then
      say "namespace $(namespace "$role") exists already: run 'lab.sh down --prefix $prefix' first"
      return 1
    fi
  done
  mkdir -p "$(state_dir)" || return 1
  if ! build_lab "$scenario" "$loss"; then
    say "up failed; removing what was made"
    cmd_down
    return 1
  fi
  if [[ $reflector == coturn ]]; then
    local primary alternate
    read -r primary alternate <<<"$(server_addresses "$scenario")"
    start_coturn "$primary" "$alternate" || { cmd_down; return 1; }
  elif [[ -n $reflector ]]; then
    local primary alternate
    read -r primary alternate <<<"$(server_addresses "$scenario")"
    # miniupnpd's STUN reader steps over an attribute by its length, without the
    # padding to four bytes: SOFTWARE (18 bytes) throws it off, so its labs go without.
    local quiet=()
    [[ -n $(portmap_role "$scenario") ]] && quiet=(--no-software)
    # Detached from our stdout/stderr so that callers (ctest) do not wait on it.
    nsexec server nice -n "$DaemonNice" "$reflector" --primary "$primary" --alternate "$alternate" "${quiet[@]}" \
      </dev/null >"$(state_dir)/reflector.log" 2>&1 &
    if ! wait_for_reflector $! "$(state_dir)/reflector.log" "$alternate"; then
      if is_ipv6_scenario "$scenario"; then
        # A reflector without IPv6 leaves the lab up for the router checks.
        say "the reflector did not start on $primary (no IPv6?); the lab runs without a server:"
        sed 's/^/  /' "$(state_dir)/reflector.log" >&2
      else
        say "the reflector did not start:"
        cat "$(state_dir)/reflector.log" >&2
        cmd_down
        return 1
      fi
    fi
  fi
  if [[ -n $(portmap_role "$scenario") ]]; then
    if [[ -z $reflector ]]; then
      say "no server: miniupnpd is not started (it asks the server for its public address)"
    else
      start_miniupnpd "$scenario" || { cmd_down; return 1; }
    fi
  fi
  echo "$scenario" >"$(state_dir)/scenario"
}

# What `up` made, for the person who asked: the namespaces, the addresses, the
# server and the loss, and how to use and remove it.
describe_lab() {
  local scenario=$1 loss=$2 reflector=$3 primary alternate role names=() server
  read -r primary alternate <<<"$(server_addresses "$scenario")"
  for role in client home router server; do
    [[ -e /run/netns/$(namespace "$role") ]] && names+=("$(namespace "$role")")
  done
  case $reflector in
    coturn) server="coturn's turnserver on $primary and $alternate, ports 3478 and 3479" ;;
    "") server="no server (none was found or named)" ;;
    *) server="natprobe-reflector on $primary and $alternate, ports 3478/3479 and 4000/4001" ;;
  esac
  echo "lab $scenario is up (prefix $prefix): namespaces ${names[*]}"
  echo "  server: $server"
  echo "  path:   $scenario (the classic probe reads $(truth_of "$scenario" classic)), public address $(truth_of "$scenario" public_address)"
  ((loss > 0)) && echo "  loss: $loss % of UDP packets dropped at the router, both directions"
  echo "  use:    lab.sh exec client --prefix $prefix CMD...   remove: lab.sh down --prefix $prefix"
  return 0
}

build_lab() {
  local scenario=$1 loss=$2 role
  local c r s h=""
  c=$(namespace client)
  r=$(namespace router)
  s=$(namespace server)
  local roles=(client router server)
  has_home "$scenario" && roles+=(home) && h=$(namespace home)
  for role in "${roles[@]}"; do
    ip netns add "$(namespace "$role")" || return 1
  done
  # The veth pairs are born inside the namespaces.
  if [[ -n $h ]]; then
    ip -n "$c" link add lan0 type veth peer name lan0 netns "$h" || return 1
    ip -n "$h" link add wan0 type veth peer name lan0 netns "$r" || return 1
  else
    ip -n "$c" link add lan0 type veth peer name lan0 netns "$r" || return 1
  fi
  ip -n "$r" link add wan0 type veth peer name wan0 netns "$s" || return 1
  local v6=0
  is_ipv6_scenario "$scenario" && v6=1
  for role in "${roles[@]}"; do
    ip -n "$(namespace "$role")" link set lo up || return 1
    nsexec "$role" sysctl -qw net.ipv6.conf.all.disable_ipv6=$((1 - v6)) net.ipv4.conf.all.rp_filter=0 \
      net.ipv4.conf.default.rp_filter=0 >/dev/null || return 1
    if ((v6)); then
      # No duplicate address detection (the addresses are added with nodad) and no
      # router advertisements: the lab's addresses are usable at once.
      local dev
      for dev in lan0 wan0; do
        nsexec "$role" sysctl -qw "net.ipv6.conf.$dev.accept_dad=0" "net.ipv6.conf.$dev.accept_ra=0" \
          >/dev/null 2>&1
      done
    fi
  done
  nsexec router sysctl -qw net.ipv4.ip_forward=1 >/dev/null || return 1
  [[ -n $h ]] && { nsexec home sysctl -qw net.ipv4.ip_forward=1 >/dev/null || return 1; }
  ((v6)) && { nsexec router sysctl -qw net.ipv6.conf.all.forwarding=1 >/dev/null || return 1; }

  if ((v6)); then
    ip -n "$c" addr add "$Client6/64" dev lan0 nodad || return 1
    ip -n "$r" addr add "$Router6Lan/64" dev lan0 nodad || return 1
    ip -n "$r" addr add "$Router6Wan/64" dev wan0 nodad || return 1
    ip -n "$s" addr add "$Server6Primary/64" dev wan0 nodad || return 1
    ip -n "$s" addr add "$Server6Alternate/64" dev wan0 nodad || return 1
  else
    local lanPrefix routerLan clientAddr
    if is_public_scenario "$scenario"; then
      lanPrefix=25 routerLan=$RouterPublicLan clientAddr=$ClientPublic
    else
      lanPrefix=24 routerLan=$RouterPrivateLan clientAddr=$ClientPrivate
    fi
    ip -n "$c" addr add "$clientAddr/$lanPrefix" dev lan0 || return 1
    if [[ $scenario == cgn ]]; then
      # The home router's WAN is in the carrier's shared address space.
      ip -n "$h" addr add "$RouterPrivateLan/24" dev lan0 || return 1
      ip -n "$h" addr add "$HomeShared/10" dev wan0 || return 1
      ip -n "$r" addr add "$CarrierLan/10" dev lan0 || return 1
    elif [[ -n $h ]]; then
      # The home translator's WAN is on the outer router's private LAN.
      ip -n "$h" addr add "$RouterPrivateLan/24" dev lan0 || return 1
      ip -n "$h" addr add "$HomeWanPrivate/24" dev wan0 || return 1
      ip -n "$r" addr add "$OuterLanPrivate/24" dev lan0 || return 1
    else
      ip -n "$r" addr add "$routerLan/$lanPrefix" dev lan0 || return 1
    fi
    ip -n "$r" addr add "$RouterWan/25" dev wan0 || return 1
    ip -n "$s" addr add "$ServerPrimary/24" dev wan0 || return 1
    ip -n "$s" addr add "$ServerAlternate/24" dev wan0 || return 1
  fi
  for role in "${roles[@]}"; do
    ip -n "$(namespace "$role")" link set lan0 up 2>/dev/null
    ip -n "$(namespace "$role")" link set wan0 up 2>/dev/null
  done
  # Routes only between the lab's own ranges; no default route anywhere.
  if ((v6)); then
    ip -n "$c" -6 route add 2001:db8:ff::/64 via "$Router6Lan" || return 1
    # Behind NAT66 the server never learns the LAN: only translated traffic returns.
    if [[ $scenario == ipv6-firewall ]]; then
      ip -n "$s" -6 route add 2001:db8:1::/64 via "$Router6Wan" || return 1
    fi
  else
    # (In double-nat the client's gateway is home, at the same address.)
    ip -n "$c" route add 198.51.100.0/24 via "$routerLan" || return 1
    ip -n "$c" route add 203.0.113.0/24 via "$routerLan" || return 1
    if [[ $scenario == cgn ]]; then
      ip -n "$h" route add 198.51.100.0/24 via "$CarrierLan" || return 1
      ip -n "$h" route add 203.0.113.0/24 via "$CarrierLan" || return 1
    elif [[ -n $h ]]; then
      ip -n "$h" route add 198.51.100.0/24 via "$OuterLanPrivate" || return 1
      ip -n "$h" route add 203.0.113.0/24 via "$OuterLanPrivate" || return 1
    fi
    ip -n "$r" route add 198.51.100.0/24 dev wan0 || return 1
    ip -n "$s" route add 203.0.113.0/24 via "$RouterWan" dev wan0 onlink || return 1
  fi

  router_ruleset "$scenario" "$loss" router >"$(state_dir)/router.nft"
  nsexec router nft -f "$(state_dir)/router.nft" || { say "nft refused the ruleset:"; cat "$(state_dir)/router.nft" >&2; return 1; }
  if [[ -n $h ]]; then
    router_ruleset "$scenario" 0 home >"$(state_dir)/home.nft"
    nsexec home nft -f "$(state_dir)/home.nft" || { say "nft refused the home ruleset:"; cat "$(state_dir)/home.nft" >&2; return 1; }
  fi
  set_binding_lifetime "$scenario" router || return 1
  [[ -z $h ]] || set_binding_lifetime "$scenario" home || return 1
}

# Conntrack's UDP timeouts are per network namespace: written here, so that the
# ground truth does not hang on the host kernel's defaults.
set_binding_lifetime() {
  local scenario=$1 role=$2 unreplied=30 stream=120
  case $scenario in open | blocked) return 0 ;; esac
  [[ $scenario == short-lifetime ]] && unreplied=$ShortLifetime stream=$ShortLifetime
  nsexec "$role" sysctl -qw "net.netfilter.nf_conntrack_udp_timeout=$unreplied" \
    "net.netfilter.nf_conntrack_udp_timeout_stream=$stream" >/dev/null ||
    { say "cannot set the conntrack UDP timeouts in $(namespace "$role")"; return 1; }
}

cmd_exec() {
  local role=$1
  shift
  case $role in
    client | home | router | server | a-client | a-home | a-router | b-client | b-home | b-router) ;;
    *) say "exec takes client, home, router or server (a pair lab: a-client, a-router, b-client, ...)"; return 2 ;;
  esac
  [[ -e /run/netns/$(namespace "$role") ]] || { say "no lab with prefix '$prefix' is up"; return 1; }
  nsexec "$role" "$@"
}

# field NAME LINE: the value of NAME=... in a host-program line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# Runs the host program's checks for one format in an up lab; prints one result
# line per check and returns non-zero if any failed.
run_checks() {
  local scenario=$1 format=$2 checks=$3 host=$4
  local failed=0 line nat ms want
  want=$(truth_of "$scenario" classic)
  line=$(nsexec client "$host" probe "$format" "$ServerPrimary" 2>&1)
  nat=$(field name "$line")
  ms=$(field ms "$line")
  if [[ $nat == "$want" ]]; then
    echo "PASS probe scenario=$scenario format=$format result=$nat ms=$ms"
  else
    echo "FAIL probe scenario=$scenario format=$format result=${nat:-?} expected=$want ms=${ms:-?} ($line)"
    failed=1
  fi
  [[ $checks == full ]] || return "$failed"

  # The query and the caller's-socket exchange from one local port: both must
  # report the same public endpoint (the router's, or the client's own address).
  local port public rc address mapped sline saddr sport
  port=$(nsexec client "$host" random-port)
  public=$(truth_of "$scenario" public_address)
  line=$(nsexec client "$host" query "$format" "$ServerPrimary" "$port" 2>&1)
  rc=$(field rc "$line")
  address=$(field address "$line")
  mapped=$(field port "$line")
  sline=$(nsexec client "$host" socket "$format" "$ServerPrimary" "$port" 2>&1)
  saddr=$(field address "$sline")
  sport=$(field port "$sline")
  if [[ $scenario == blocked ]]; then
    # Nothing answers: the query reports no public endpoint, the socket gets nothing.
    if [[ $address == 203.0.113.* || $(field answered "$sline") != 0 ]]; then
      echo "FAIL query scenario=$scenario format=$format ($line) ($sline)"
      failed=1
    else
      echo "PASS query scenario=$scenario format=$format rc=$rc address=$address port=$mapped (no answer)"
    fi
    return "$failed"
  fi
  local why=""
  [[ $rc == 0 ]] || why+=" query rc=$rc;"
  [[ $address == "$public" ]] || why+=" query address=$address, expected $public;"
  if [[ $(truth_of "$scenario" port_preservation) == yes ]]; then
    [[ $mapped == "$port" ]] || why+=" query port=$mapped, expected the local port $port;"
  elif [[ $scenario == port-remap ]]; then
    # No client port lies in the router's range.
    [[ $mapped =~ ^[0-9]+$ ]] && ((mapped >= ${RemapPorts%-*} && mapped <= ${RemapPorts#*-})) ||
      why+=" query port=$mapped, expected one of the router's $RemapPorts;"
  elif [[ $scenario == address-dependent ]]; then
    [[ $mapped == $((port ^ AdmKeyPrimary)) ]] ||
      why+=" query port=$mapped, expected $((port ^ AdmKeyPrimary)) (the local port XOR $AdmKeyPrimary);"
  else
    [[ $mapped =~ ^[1-9][0-9]*$ ]] || why+=" query port=$mapped;"
  fi
  [[ $(field parsed "$sline") == 1 ]] || why+=" socket exchange did not parse an answer;"
  [[ $saddr == "$address" && $sport == "$mapped" ]] || why+=" socket endpoint $saddr:$sport differs from the query's $address:$mapped;"
  if [[ -z $why ]]; then
    echo "PASS query scenario=$scenario format=$format local=$port mapped=$address:$mapped socket=$saddr:$sport"
  else
    echo "FAIL query scenario=$scenario format=$format:$why ($line) ($sline)"
    failed=1
  fi
  return "$failed"
}

find_binary() {
  local build=$1 name=$2 path
  for path in "$build/tests/lab/$name" "$build/tools/reflector/$name" "$build/tools/$name" "$build/$name"; do
    [[ -x $path ]] && { echo "$path"; return 0; }
  done
  return 1
}

cmd_run() {
  local scenario=$1 format=$2 loss=$3 checks=$4 build=$5
  is_known_scenario "$scenario" || { say "unknown scenario '$scenario' (one of: ${Scenarios[*]})"; return 2; }
  if [[ $(truth_of "$scenario" classic) == n/a ]]; then
    say "the exports speak IPv4 only: nothing to run in $scenario (verify checks its router)"
    return 2
  fi
  local host reflector
  host=${NATPROBE_LAB_HOST:-$(find_binary "$build" lab_host)} || { say "lab_host not found under $build: it is built with the tests (a build with NATPROBE_BUILD_TESTS=ON, the default; target 'lab_host')"; return 1; }
  reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} || { say "natprobe-reflector not found under $build"; return 1; }
  require_lab
  remove_stale_labs
  trap cmd_down EXIT
  trap 'exit 1' INT TERM
  cmd_up "$scenario" "$loss" "$reflector" || return 1
  local formats=("$format") f failed=0
  [[ $format == both ]] && formats=(classic extended)
  for f in "${formats[@]}"; do
    run_checks "$scenario" "$f" "$checks" "$host" || failed=1
  done
  if ((failed)); then
    say "reflector log:"
    sed 's/^/  /' "$(state_dir)/reflector.log" >&2
  fi
  return "$failed"
}

# compare_with_truth SCENARIO FINDINGS [REQUIRED-KEY...]: prints one "key=got,
# expected want;" per finding that contradicts the ground truth, and per required
# key that is missing. FINDINGS are key=value words named as in `expected`; any
# tool's findings can be put in those words. A truth of n/a or unknown accepts
# any finding; binding_lifetime=SECONDS must lie within the lifetime bounds.
compare_with_truth() {
  local scenario=$1 findings=$2
  shift 2
  local truthLines token key value want why="" found=" "
  truthLines=$(truth "$scenario") || { echo " unknown scenario $scenario;"; return 0; }
  for token in $findings; do
    [[ $token == *=* ]] || continue
    key=${token%%=*} value=${token#*=}
    found+="$key "
    if [[ $key == binding_lifetime ]]; then
      local min max
      min=$(sed -n 's/^binding_lifetime_min=//p' <<<"$truthLines")
      max=$(sed -n 's/^binding_lifetime_max=//p' <<<"$truthLines")
      if [[ $min == none ]]; then
        why+=" binding_lifetime=$value, expected no binding;"
      elif ! [[ $value =~ ^[0-9]+([.][0-9]+)?$ ]] || ! awk -v v="$value" -v a="$min" -v b="$max" \
        'BEGIN { exit !(v >= a && v <= b) }'; then
        why+=" binding_lifetime=$value, expected $min to $max;"
      fi
      continue
    fi
    want=$(sed -n "s/^$key=//p" <<<"$truthLines")
    [[ -z $want || $want == n/a || $want == unknown || $key == scenario ]] && continue
    [[ $value == "$want" ]] || why+=" $key=$value, expected $want;"
  done
  for key in "$@"; do
    want=$(sed -n "s/^$key=//p" <<<"$truthLines")
    [[ $want == n/a || $want == unknown || $found == *" $key "* ]] || why+=" no $key (expected $want);"
  done
  printf '%s' "$why"
}

cmd_verify() {
  local scenario=$1
  is_known_scenario "$scenario" || { say "unknown scenario '$scenario'"; return 2; }
  require_lab
  remove_stale_labs
  trap cmd_down EXIT
  trap 'exit 1' INT TERM
  cmd_up "$scenario" 0 "" || return 1
  local checker="$LabDir/nat_behaviour.py" primary alternate
  read -r primary alternate <<<"$(server_addresses "$scenario")"
  nsexec server python3 "$checker" serve "$primary" "$alternate" </dev/null \
    >"$(state_dir)/serve.log" 2>&1 &
  local i
  for ((i = 0; i < 300; i++)); do
    nsexec server ss -Hlun 2>/dev/null | grep -F "$alternate" | grep -q ":5001 " && break
    sleep 0.1
  done
  local lifetime=() min max
  min=$(truth_of "$scenario" binding_lifetime_min)
  max=$(truth_of "$scenario" binding_lifetime_max)
  # Only a short lifetime is tried: alive at the lower bound, gone at the upper.
  [[ $scenario == short-lifetime ]] && lifetime=(--lifetime "$min" "$max")
  local line
  line=$(nsexec client python3 "$checker" check "$primary" "$alternate" "$(client_address "$scenario")" "${lifetime[@]}")

  # Every property of the ground truth that plain sockets can show.
  local why=""
  why=$(compare_with_truth "$scenario" "$line" udp nat_present public_address mapping filtering \
    hairpinning port_preservation port_allocation port_allocation_step)
  local got
  if [[ $(truth_of "$scenario" hairpinning) == yes ]]; then
    # The hairpinned datagram must come from the sender's public address.
    got=$(field hairpin_from "$line")
    [[ ${got%:*} == "$(truth_of "$scenario" public_address)" ]] || why+=" hairpinned from ${got:-?};"
  fi
  if ((${#lifetime[@]})); then
    [[ $(field lifetime_alive "$line") == yes ]] || why+=" binding gone after ${min} s;"
    [[ $(field lifetime_dead "$line") == yes ]] || why+=" binding alive after ${max} s;"
  fi
  if [[ -z $why ]]; then
    echo "PASS verify scenario=$scenario $line"
    return 0
  fi
  echo "FAIL verify scenario=$scenario:$why (got '$line')"
  return 1
}

# An independent RFC 5780 client, coturn's turnutils_natdiscovery, against coturn
# in a new lab: its findings in the words of `expected`, checked by compare.
cmd_discover() {
  local scenario=$1
  is_known_scenario "$scenario" || { say "unknown scenario '$scenario'"; return 2; }
  require_lab
  if ! command -v turnutils_natdiscovery >/dev/null 2>&1 || ! command -v turnserver >/dev/null 2>&1; then
    [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && { say "FAILED: coturn is not installed (NATPROBE_REQUIRE_LAB=1)"; return 1; }
    say "SKIPPED: coturn is not installed (turnserver, turnutils_natdiscovery)"
    return "$SkipStatus"
  fi
  remove_stale_labs
  trap cmd_down EXIT
  trap 'exit 1' INT TERM
  cmd_up "$scenario" 0 coturn || return 1
  local primary alternate out started ms
  read -r primary alternate <<<"$(server_addresses "$scenario")"
  started=$(date +%s%N)
  out=$(nsexec client timeout 60 turnutils_natdiscovery -m -f -H "$primary" 2>&1)
  ms=$((($(date +%s%N) - started) / 1000000))
  local findings="" reflexive localEnd mapping filtering
  # "UDP reflexive addr: ADDRESS:PORT" and "Local addr: : ADDRESS:PORT", IPv6 unbracketed.
  reflexive=$(sed -n 's/.*UDP reflexive addr: \([^ ]*\).*/\1/p' <<<"$out" | head -1)
  localEnd=$(sed -n 's/.*Local addr: : \([^ ]*\).*/\1/p' <<<"$out" | head -1)
  if [[ -z $reflexive ]]; then
    findings="udp=blocked"
  else
    mapping=$(sed -n 's/^NAT with \(.*\) Mapping!$/\1/p' <<<"$out" | head -1)
    filtering=$(sed -n 's/^NAT with \(.*\) Filtering!$/\1/p' <<<"$out" | head -1)
    mapping=$(tr 'A-Z ' 'a-z-' <<<"$mapping")
    filtering=$(tr 'A-Z ' 'a-z-' <<<"$filtering")
    # It says "endpoint independent" where there is no NAT at all: RFC 5780's "no
    # NAT" is the public address being the client's own.
    [[ ${reflexive%:*} == "$(client_address "$scenario")" ]] && mapping=none
    findings="udp=open public_address=${reflexive%:*} mapping=${mapping:-?} filtering=${filtering:-?}"
    findings+=" port_preservation=$([[ ${reflexive##*:} == "${localEnd##*:}" ]] && echo yes || echo no)"
    findings+=" hairpinning=$(grep -q 'successful hairpinning' <<<"$out" && echo yes || echo no)"
  fi
  local why
  why=$(compare_with_truth "$scenario" "$findings" udp public_address mapping filtering \
    port_preservation hairpinning)
  if [[ -z $why ]]; then
    echo "PASS discover scenario=$scenario ms=$ms $findings"
    return 0
  fi
  echo "FAIL discover scenario=$scenario:$why (findings: $findings)"
  local outLine
  while IFS= read -r outLine; do echo "  $outLine"; done <<<"$out" >&2
  return 1
}

# ---------------------------------------------------------------------------
# Pair labs: two clients, the ground for proving a direct path between two hosts.
#
#   up2 A B: each client behind a router (and home) of its own scenario; the two
#   routers' WAN sides and the server meet on one switch (a bridge namespace):
#     P-a-client -- P-a-router wan0 203.0.113.1/26 --+
#     P-b-client -- P-b-router wan0 203.0.113.2/26 --+-- P-switch (br0) -- P-server
#   Each side's LAN is its own (both 192.0.2.0/24, as two homes would be); a public
#   client (open, sym-firewall) is 203.0.113.130/26 behind .129 (a) or
#   203.0.113.194/26 behind .193 (b). Each router keeps its single-client rules;
#   only b's public address differs (203.0.113.2).
#
#   up-shared S: two clients on one LAN (a bridge namespace, P-lan) behind one router:
#     P-a-client 192.0.2.2, P-b-client 192.0.2.3 -- P-lan -- P-router -- P-server
#   (public scenarios: 203.0.113.130 and .131/25 behind .129.)
readonly PairWan=(203.0.113.1 203.0.113.2)
readonly PairPublicRouter=(203.0.113.129 203.0.113.193)
readonly PairPublicClient=(203.0.113.130 203.0.113.194)
readonly PairPublicNet=(203.0.113.128/26 203.0.113.192/26)
readonly SharedClients=(192.0.2.2 192.0.2.3)
readonly SharedPublicClients=(203.0.113.130 203.0.113.131)
# Every role a lab of any kind may have made; down removes each that exists.
readonly AllRoles=(client home router server a-client a-home a-router b-client b-home b-router switch lan)

# Scenarios a pair lab can take: the IPv4 ones. The port-mapping paths keep their
# routers' rules but start no miniupnpd there (a pair lab proves paths made by
# the hosts alone).
is_pair_scenario() { is_known_scenario "$1" && ! is_ipv6_scenario "$1"; }
# A shared lab has one translator: no home.
is_shared_scenario() { is_pair_scenario "$1" && ! has_home "$1"; }

# The address of side $1's (a or b) router on the switch, and of its client.
pair_index() { [[ $1 == a ]] && echo 0 || echo 1; }

# build_pair_side SIDE SCENARIO: SIDE's client, home and router, linked to the
# switch. Run with prefix set to the lab's; the side's namespaces are P-SIDE-*.
build_pair_side() {
  local side=$1 scenario=$2 i
  i=$(pair_index "$side")
  local base=$prefix dir
  dir=$(state_dir)
  local prefix="$base-$side" routerWan=${PairWan[$i]}
  local c r h="" roles=(client router) role
  c=$(namespace client) r=$(namespace router)
  has_home "$scenario" && roles+=(home) && h=$(namespace home)
  for role in "${roles[@]}"; do ip netns add "$(namespace "$role")" || return 1; done
  if [[ -n $h ]]; then
    ip -n "$c" link add lan0 type veth peer name lan0 netns "$h" || return 1
    ip -n "$h" link add wan0 type veth peer name lan0 netns "$r" || return 1
  else
    ip -n "$c" link add lan0 type veth peer name lan0 netns "$r" || return 1
  fi
  ip -n "$r" link add wan0 type veth peer name "port-$side" netns "$base-switch" || return 1
  for role in "${roles[@]}"; do
    ip -n "$(namespace "$role")" link set lo up || return 1
    nsexec "$role" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.conf.all.rp_filter=0 \
      net.ipv4.conf.default.rp_filter=0 >/dev/null || return 1
  done
  nsexec router sysctl -qw net.ipv4.ip_forward=1 >/dev/null || return 1
  [[ -z $h ]] || nsexec home sysctl -qw net.ipv4.ip_forward=1 >/dev/null || return 1
  local gateway=$RouterPrivateLan
  if is_public_scenario "$scenario"; then
    gateway=${PairPublicRouter[$i]}
    ip -n "$c" addr add "${PairPublicClient[$i]}/26" dev lan0 || return 1
    ip -n "$r" addr add "$gateway/26" dev lan0 || return 1
  else
    ip -n "$c" addr add "$ClientPrivate/24" dev lan0 || return 1
    if [[ $scenario == cgn ]]; then
      ip -n "$h" addr add "$RouterPrivateLan/24" dev lan0 || return 1
      ip -n "$h" addr add "$HomeShared/10" dev wan0 || return 1
      ip -n "$r" addr add "$CarrierLan/10" dev lan0 || return 1
    elif [[ -n $h ]]; then
      ip -n "$h" addr add "$RouterPrivateLan/24" dev lan0 || return 1
      ip -n "$h" addr add "${PairPublicClient[$i]}/26" dev wan0 || return 1
      ip -n "$r" addr add "${PairPublicRouter[$i]}/26" dev lan0 || return 1
    else
      ip -n "$r" addr add "$RouterPrivateLan/24" dev lan0 || return 1
    fi
  fi
  ip -n "$r" addr add "$routerWan/26" dev wan0 || return 1
  for role in "${roles[@]}"; do
    ip -n "$(namespace "$role")" link set lan0 up 2>/dev/null
    ip -n "$(namespace "$role")" link set wan0 up 2>/dev/null
  done
  ip -n "$base-switch" link set dev "port-$side" master br0 up || return 1
  # Routes only between the lab's own ranges; no default route anywhere.
  ip -n "$c" route add 198.51.100.0/24 via "$gateway" || return 1
  ip -n "$c" route add 203.0.113.0/24 via "$gateway" || return 1
  if [[ $scenario == cgn ]]; then
    ip -n "$h" route add 198.51.100.0/24 via "$CarrierLan" || return 1
    ip -n "$h" route add 203.0.113.0/24 via "$CarrierLan" || return 1
  elif [[ -n $h ]]; then
    ip -n "$h" route add 198.51.100.0/24 via "${PairPublicRouter[$i]}" || return 1
    ip -n "$h" route add 203.0.113.0/24 via "${PairPublicRouter[$i]}" || return 1
  fi
  ip -n "$r" route add 198.51.100.0/24 dev wan0 || return 1
  # The other side's public LAN (where its client or home has a public address).
  local other=$((1 - i))
  ip -n "$r" route add "${PairPublicNet[$other]}" via "${PairWan[$other]}" dev wan0 || return 1
  router_ruleset "$scenario" "$pairLoss" router >"$dir/$side-router.nft"
  nsexec router nft -f "$dir/$side-router.nft" ||
    { say "nft refused the $side router's ruleset"; return 1; }
  if [[ -n $h ]]; then
    router_ruleset "$scenario" 0 home >"$dir/$side-home.nft"
    nsexec home nft -f "$dir/$side-home.nft" ||
      { say "nft refused the $side home ruleset"; return 1; }
  fi
  guard_router_input router || return 1
  [[ -z $h ]] || guard_router_input home || return 1
  set_binding_lifetime "$scenario" router || return 1
  [[ -z $h ]] || set_binding_lifetime "$scenario" home || return 1
}

# A translator of a pair lab drops new UDP that comes in by its WAN for itself, as a
# home router's firewall does, in a table of its own next to the scenario's
# unchanged one. Without it, a host's first datagram that reaches the other's
# router before that router has the other host's flow (one of the two always
# does, when both send at once) is delivered to the router's own stack, and
# conntrack keeps it: the other host's own datagrams to that sender then clash
# with it, masquerade gives them a new port, and neither side's filter lets the
# other in. Which host sent first would decide the result (measured: between two
# port-restricted routers, none). Dropped, the datagram leaves no state behind.
guard_router_input() {
  printf '%s\n' 'table ip pairlab {' '  chain input {' \
    '    type filter hook input priority filter; policy accept;' \
    '    iifname "wan0" meta l4proto udp ct state new drop' '  }' '}' | nsexec "$1" nft -f - ||
    { say "nft refused the input guard in $(namespace "$1")"; return 1; }
}

# A namespace holding one bridge, br0: a switch between the lab's hosts.
make_switch() {
  local ns=$1
  ip netns add "$ns" || return 1
  ip -n "$ns" link set lo up || return 1
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 >/dev/null || return 1
  ip -n "$ns" link add br0 type bridge || return 1
  ip -n "$ns" link set br0 up || return 1
}

make_server() {
  ip netns add "$(namespace server)" || return 1
  ip -n "$(namespace server)" link set lo up || return 1
  nsexec server sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0 >/dev/null || return 1
}

build_pair_lab() {
  local a=$1 b=$2 s
  s=$(namespace server)
  make_switch "$(namespace switch)" || return 1
  make_server || return 1
  ip -n "$s" link add wan0 type veth peer name port-server netns "$(namespace switch)" || return 1
  ip -n "$(namespace switch)" link set dev port-server master br0 up || return 1
  ip -n "$s" addr add "$ServerPrimary/24" dev wan0 || return 1
  ip -n "$s" addr add "$ServerAlternate/24" dev wan0 || return 1
  ip -n "$s" link set wan0 up || return 1
  ip -n "$s" route add 203.0.113.0/26 dev wan0 || return 1
  ip -n "$s" route add "${PairPublicNet[0]}" via "${PairWan[0]}" dev wan0 || return 1
  ip -n "$s" route add "${PairPublicNet[1]}" via "${PairWan[1]}" dev wan0 || return 1
  build_pair_side a "$a" || return 1
  build_pair_side b "$b" || return 1
}

# The shared case: the router's rules are its scenario's, or those of hairpin
# (port-restricted with the hairpin rules) when hairpinning is on.
build_shared_lab() {
  local scenario=$1 r s l i
  r=$(namespace router) s=$(namespace server) l=$(namespace lan)
  make_switch "$l" || return 1
  make_server || return 1
  ip netns add "$r" || return 1
  ip -n "$r" link set lo up || return 1
  nsexec router sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0 net.ipv4.ip_forward=1 >/dev/null || return 1
  ip -n "$r" link add lan0 type veth peer name port-router netns "$l" || return 1
  ip -n "$r" link add wan0 type veth peer name wan0 netns "$s" || return 1
  ip -n "$l" link set dev port-router master br0 up || return 1
  local gateway=$RouterPrivateLan lanPrefix=24 clients=("${SharedClients[@]}")
  if is_public_scenario "$scenario"; then
    gateway=$RouterPublicLan lanPrefix=25 clients=("${SharedPublicClients[@]}")
  fi
  ip -n "$r" addr add "$gateway/$lanPrefix" dev lan0 || return 1
  ip -n "$r" addr add "$RouterWan/25" dev wan0 || return 1
  ip -n "$s" addr add "$ServerPrimary/24" dev wan0 || return 1
  ip -n "$s" addr add "$ServerAlternate/24" dev wan0 || return 1
  ip -n "$r" link set lan0 up && ip -n "$r" link set wan0 up && ip -n "$s" link set wan0 up || return 1
  ip -n "$r" route add 198.51.100.0/24 dev wan0 || return 1
  ip -n "$s" route add 203.0.113.0/24 via "$RouterWan" dev wan0 onlink || return 1
  for i in 0 1; do
    local side=${PairSides[$i]} c
    c=$(namespace "$side-client")
    ip netns add "$c" || return 1
    ip -n "$c" link set lo up || return 1
    ip netns exec "$c" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 >/dev/null || return 1
    ip -n "$c" link add lan0 type veth peer name "port-$side" netns "$l" || return 1
    ip -n "$l" link set dev "port-$side" master br0 up || return 1
    ip -n "$c" addr add "${clients[$i]}/$lanPrefix" dev lan0 || return 1
    ip -n "$c" link set lan0 up || return 1
    ip -n "$c" route add 198.51.100.0/24 via "$gateway" || return 1
    ip -n "$c" route add 203.0.113.0/24 via "$gateway" || return 1
  done
  router_ruleset "$scenario" "$pairLoss" router >"$(state_dir)/router.nft"
  nsexec router nft -f "$(state_dir)/router.nft" || { say "nft refused the ruleset"; return 1; }
  guard_router_input router || return 1
  set_binding_lifetime "$scenario" router || return 1
}
readonly PairSides=(a b)
# Loss on each translator of a pair lab (punch-verify --loss), both ways.
pairLoss=0

# Starts the reflector (with the rendezvous) in the server namespace and waits
# until it has bound every socket.
start_pair_reflector() {
  local reflector=$1 quiet=()
  [[ -n $reflector ]] || return 0
  # As in the single-client labs: miniupnpd's STUN reader cannot step over SOFTWARE.
  [[ -n $(portmap_role "$2")$(portmap_role "$3") ]] && quiet=(--no-software)
  nsexec server nice -n "$DaemonNice" "$reflector" --primary "$ServerPrimary" --alternate "$ServerAlternate" --rendezvous "${quiet[@]}" \
    </dev/null >"$(state_dir)/reflector.log" 2>&1 &
  wait_for_reflector $! "$(state_dir)/reflector.log" "$ServerAlternate" && return 0
  say "the reflector did not start:"
  sed 's/^/  /' "$(state_dir)/reflector.log" >&2
  return 1
}

# pair_up KIND SCENARIO-A SCENARIO-B REFLECTOR: makes a pair lab (KIND up2) or a
# shared one (KIND shared; B is the router's scenario after the hairpin choice).
pair_up() {
  local kind=$1 a=$2 b=$3 reflector=$4 role
  for role in "${AllRoles[@]}"; do
    if [[ -e /run/netns/$(namespace "$role") ]]; then
      say "namespace $(namespace "$role") exists already: run 'lab.sh down --prefix $prefix' first"
      return 1
    fi
  done
  mkdir -p "$(state_dir)" || return 1
  local built=0
  if [[ $kind == up2 ]]; then
    build_pair_lab "$a" "$b" && built=1
  else
    build_shared_lab "$b" && built=1
  fi
  if ((!built)); then
    say "up failed; removing what was made"
    cmd_down
    return 1
  fi
  start_pair_reflector "$reflector" "$a" "$b" || { cmd_down; return 1; }
  printf '%s\n' "kind=$kind" "a=$a" "b=$b" >"$(state_dir)/pair"
  echo "$kind $a $b" >"$(state_dir)/scenario"
}

# The public address of side SIDE's path in a pair lab, as the server sees it.
pair_public() {
  local side=$1 scenario=$2 i
  i=$(pair_index "$side")
  case $(truth_of "$scenario" public_address) in
    "$RouterWan") echo "${PairWan[$i]}" ;;
    "$ClientPublic") echo "${PairPublicClient[$i]}" ;;
    *) truth_of "$scenario" public_address ;;
  esac
}

# The expected result of a pair, from the two paths' ground truth. Each host learns
# its public endpoint from the server and sends to the other's; a host that hears
# the other answers the source it heard. With X and Y the two sides:
#   stable(X)     X's datagrams to Y leave from the endpoint the server saw
#                 (mapping none or endpoint-independent);
#   admits(X, Y)  X's path lets in Y's first datagrams: X's filtering is
#                 endpoint-independent; or address-dependent and stable(X) (X has
#                 sent to Y's address from the port Y aims at); or address- and
#                 port-dependent and stable(X) and stable(Y);
#   answer(Y, X)  X's answer to the source it heard gets through Y's path: Y's
#                 filtering is endpoint-independent or address-dependent (Y sent to
#                 X's address), or stable(X) (X answers from the endpoint Y sent to).
#   direct        admits(X, Y) and answer(Y, X), for X, Y = a, b or b, a;
#                 never where UDP is blocked on either side.
# So: endpoint-independent mapping on both sides is direct; endpoint-independent
# filtering anywhere lets a symmetric peer in; address-dependent filtering
# (restricted) rescues a symmetric peer; port-restricted vs symmetric is not direct
# without predicting the symmetric side's port.
pair_stable() { [[ $(truth_of "$1" mapping) == none || $(truth_of "$1" mapping) == endpoint-independent ]]; }
pair_admits() {
  local x=$1 y=$2
  case $(truth_of "$x" filtering) in
    endpoint-independent) return 0 ;;
    address-dependent) pair_stable "$x" ;;
    address-and-port-dependent) pair_stable "$x" && pair_stable "$y" ;;
    *) return 1 ;;
  esac
}
pair_answer() {
  local y=$1 x=$2
  case $(truth_of "$y" filtering) in
    endpoint-independent | address-dependent) return 0 ;;
    *) pair_stable "$x" ;;
  esac
}
# pair_expected A B: prints "direct" or "none".
pair_expected() {
  local a=$1 b=$2
  if [[ $(truth_of "$a" udp) != open || $(truth_of "$b" udp) != open ]]; then
    echo none
  elif { pair_admits "$a" "$b" && pair_answer "$b" "$a"; } || { pair_admits "$b" "$a" && pair_answer "$a" "$b"; }; then
    echo direct
  else
    echo none
  fi
}
# shared_expected SCENARIO HAIRPIN: the two public endpoints reach each other
# only through a router that hairpins; the local addresses always do (one LAN,
# the router is not on the path).
shared_expected() {
  local scenario=$1
  if [[ $(truth_of "$scenario" udp) != open ]]; then
    echo "public=none local=direct"
  elif [[ $(truth_of "$scenario" hairpinning) == yes || $(truth_of "$scenario" nat_present) == no ]]; then
    echo "public=direct local=direct"
  else
    echo "public=none local=direct"
  fi
}

# pair-verify A B / shared-verify S: a new lab, pair_truth.py's plain sockets, and
# the result compared with the one the two paths' ground truth gives. Prints the
# matrix cell; 0 when the two agree.
cmd_pair_verify() {
  local kind=$1 a=$2 b=$3 build=$4 hairpin=$5 reflector label want
  reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} ||
    { say "natprobe-reflector not found under $build"; return 1; }
  require_lab
  remove_stale_labs
  trap cmd_down EXIT
  trap 'exit 1' INT TERM
  local started line why="" got
  started=$(date +%s%N)
  pair_up "$kind" "$a" "$b" "$reflector" || return 1
  if [[ $kind == up2 ]]; then
    label="a=$a b=$b"
    want=$(pair_expected "$a" "$b")
    line=$(python3 "$LabDir/pair_truth.py" pair "$(namespace a-client)" "$(namespace b-client)" "$ServerPrimary")
    got=$(field result "$line")
    [[ $got == "$want" ]] || why+=" sockets say $got, the paths' rules $want;"
    local side scenario public
    for side in a b; do
      scenario=$a
      [[ $side == b ]] && scenario=$b
      [[ $(truth_of "$scenario" udp) == open ]] || continue
      public=$(field "${side}_public" "$line")
      [[ ${public%:*} == "$(pair_public "$side" "$scenario")" ]] ||
        why+=" $side's public endpoint $public, expected the address $(pair_public "$side" "$scenario");"
    done
  else
    label="shared=$a hairpin=$hairpin"
    want=$(shared_expected "$b")
    line=$(python3 "$LabDir/pair_truth.py" pair "$(namespace a-client)" "$(namespace b-client)" "$ServerPrimary" --local)
    got="public=$(field result "$line") local=$(field local "$line")"
    [[ $got == "$want" ]] || why+=" sockets say $got, the router's rules $want;"
    # A hairpinned datagram comes from the router's public address, not from the
    # sender's LAN one. Its port is the sender's public one unless both first
    # datagrams cross the router at once: their two hairpin flows then clash, and
    # conntrack gives one of them a new port (seen once in a few runs).
    if [[ $want == public=direct* && $(truth_of "$b" nat_present) == yes ]]; then
      local from
      for from in "$(field a_from "$line")" "$(field b_from "$line")"; do
        [[ ${from%:*} == "$RouterWan" ]] || why+=" a hairpinned datagram came from $from;"
      done
    fi
  fi
  local ms=$((($(date +%s%N) - started) / 1000000))
  if [[ -z $why ]]; then
    echo "PASS pair $label expected=${want// /,} sockets=${got// /,} lab_ms=$ms $line"
    return 0
  fi
  echo "FAIL pair $label:$why (got '$line')"
  return 1
}

# Where the punch's result is not the one the prediction gives, and why: "A:B
# PREDICTED RESULT ALLOCATION|reason", each of the four a glob pattern (B
# "shared-on" or "shared-off" for two clients behind one router; RESULT "direct",
# "none", or "aN/bM", the two exit codes, when they are neither both 0 nor both
# 3; ALLOCATION "allocation-reported" when a report names its portAllocation,
# else "allocation-unreported"). A cell listed here passes, but its line still
# says what happened ("exception=...").
readonly PunchExceptions=(
  "blocked:* relay-needed a1/b[13] *|a host whose UDP is blocked never hears the rendezvous: it exits 1 (no answer within --wait), the other host 3 (the peer never came); no path, as relay-needed says"
  "*:blocked relay-needed a[13]/b1 *|a host whose UDP is blocked never hears the rendezvous: it exits 1 (no answer within --wait), the other host 3 (the peer never came); no path, as relay-needed says"
  "symmetric-seq:symmetric-seq relay-needed direct *|two sequential translators: each side's check toward the other's predicted port N leaves from its own N + 1, so no flows match; under loss a first datagram lost past one translator moves that side's ports on by one and the guesses can line up, a path by luck that predict rightly does not promise"
)

# punch_exception "A:B PREDICTED RESULT ALLOCATION": prints the reason of the
# first entry that matches.
punch_exception() {
  local cell predicted result allocation entry pattern p1 p2 p3 p4
  read -r cell predicted result allocation <<<"$1"
  for entry in "${PunchExceptions[@]}"; do
    pattern=${entry%%|*}
    read -r p1 p2 p3 p4 <<<"$pattern"
    # shellcheck disable=SC2053 # the entries are glob patterns
    [[ $cell == $p1 && $predicted == $p2 && $result == $p3 && $allocation == $p4 ]] &&
      { echo "${entry#*|}"; return 0; }
  done
  return 1
}

# The report a client hands to predict: check's where its translator grants port
# mappings (or the two share a LAN: check names the local addresses), behavior's
# elsewhere.
punch_report() {
  local side=$1 scenario=$2 natprobe=$3 out=$4 kind=behavior
  [[ -n $(portmap_role "$scenario") || $5 == shared ]] && kind=check
  nsexec "$side-client" timeout 30 "$natprobe" "$kind" "$ServerPrimary" --json >"$out" 2>"$out.err"
}

# punch-verify A B / punch-verify-shared S: a new lab (miniupnpd where a side's
# router has one), each side's report, natprobe predict on the two, then natprobe
# punch on both sides at once; passes when the punch's result is the one the
# prediction gives (direct, direct-with-port-prediction, via-port-mapping: a
# path; relay-needed: exit 3 on both sides).
cmd_punch_verify() {
  local kind=$1 a=$2 b=$3 build=$4 hairpin=$5 reflector natprobe
  reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} ||
    { say "natprobe-reflector not found under $build"; return 1; }
  natprobe=${NATPROBE_COMMAND:-$build/tools/natprobe/natprobe}
  [[ -x $natprobe ]] || { say "natprobe not found at $natprobe"; return 1; }
  [[ $pairLoss =~ ^[0-9]+$ ]] && ((pairLoss <= 100)) || { say "--loss takes a whole percentage 0..100"; return 2; }
  require_lab
  remove_stale_labs
  trap cmd_down EXIT
  trap 'exit 1' INT TERM
  pair_up "$kind" "$a" "$b" "$reflector" || return 1
  local dir side scenario label cell why="" i
  dir=$(state_dir)
  if [[ $kind == up2 ]]; then
    label="$a $b" cell="$a:$b"
    for side in a b; do
      scenario=$a
      [[ $side == b ]] && scenario=$b
      [[ -n $(portmap_role "$scenario") ]] || continue
      # miniupnpd's STUN test asks the server for answers from its other address
      # and port: the input guard lets the server's own in.
      nsexec "$side-$(portmap_role "$scenario")" nft insert rule ip pairlab input \
        iifname '"wan0"' ip saddr 198.51.100.0/24 accept || return 1
      start_miniupnpd "$scenario" "$side" || return 1
      # A default route to the gateway, as on a real LAN, so that the commands find
      # the gateway on their own; it leads only to the side's translator.
      ip -n "$(namespace "$side-client")" route add default via "$RouterPrivateLan" || return 1
    done
  else
    label="$a shared-$hairpin" cell="$a:shared-$hairpin"
  fi
  # Both reports at once: they ask the server from two different paths.
  punch_report a "$a" "$natprobe" "$dir/a.report" "$kind" &
  local reportA=$!
  punch_report b "$([[ $kind == up2 ]] && echo "$b" || echo "$a")" "$natprobe" "$dir/b.report" "$kind"
  wait "$reportA"
  local predicted
  "$natprobe" predict "$dir/a.report" "$dir/b.report" --json >"$dir/predict.json" 2>"$dir/predict.err"
  predicted=$(jq -r '.forecast // "none"' "$dir/predict.json" 2>/dev/null)
  [[ -n $predicted ]] || predicted=none
  # The maker first; its code, from its stderr, to the taker.
  local punch=(punch "$ServerPrimary" --wait 8 --timeout 5 --json) code=""
  nsexec a-client "$natprobe" "${punch[@]}" >"$dir/a.punch" 2>"$dir/a.punch.err" &
  local maker=$!
  for ((i = 0; i < 100; i++)); do
    code=$(sed -n 's/.*Code: \([0-9A-Za-z-]*\).*/\1/p' "$dir/a.punch.err" | head -1)
    [[ -n $code ]] && break
    kill -0 "$maker" 2>/dev/null || break
    sleep 0.05
  done
  local statusA statusB
  if [[ -n $code ]]; then
    nsexec b-client "$natprobe" "${punch[@]}" --code "$code" >"$dir/b.punch" 2>"$dir/b.punch.err"
    statusB=$?
  else
    why+=" the maker showed no code;"
    statusB=-
  fi
  wait "$maker"
  statusA=$?
  local result pair="-" ms="-"
  if [[ $statusA == 0 && $statusB == 0 ]]; then
    result=direct
    pair=$(jq -r '.pair | "\(.local.kind)-\(.remote.kind)"' "$dir/a.punch" 2>/dev/null)
    ms=$(jq -r '.pair.first_success_ms' "$dir/a.punch" 2>/dev/null)
  elif [[ $statusA == 3 && $statusB == 3 ]]; then
    result=none
  else
    result="a$statusA/b$statusB"
  fi
  local want
  case $predicted in
    direct | direct-with-port-prediction | via-port-mapping) want=direct ;;
    relay-needed) want=none ;;
    *) want="?" ;;
  esac
  [[ $result == "$want" ]] || why+=" predicted $predicted, punch $result;"
  if [[ $kind == up2 ]]; then
    local left
    left=$(cmd_leftovers) || why+=" miniupnpd holds: ${left//$'\n'/; };"
  fi
  local exception="" verdict=PASS
  if [[ -n $why ]]; then
    verdict=FAIL
    local allocation=allocation-unreported
    jq -e '(.behavior // .).findings.portAllocation // empty' "$dir/a.report" "$dir/b.report" \
      >/dev/null 2>&1 && allocation=allocation-reported
    if exception=$(punch_exception "$cell $predicted $result $allocation"); then
      verdict=PASS
      why=" exception=\"$exception\"$why"
    fi
  fi
  # NATPROBE_PUNCH_KEEP=DIR keeps the reports, the forecast and the punches' output.
  if [[ -n ${NATPROBE_PUNCH_KEEP:-} ]]; then
    mkdir -p "$NATPROBE_PUNCH_KEEP" &&
      cp "$dir"/{a,b}.report* "$dir"/predict.* "$dir"/{a,b}.punch* "$NATPROBE_PUNCH_KEEP"/ 2>/dev/null
  fi
  local line="$verdict punch $label predicted=$predicted punch=$result pair=${pair:--} ms=${ms:--}"
  ((pairLoss > 0)) && line+=" loss=$pairLoss"
  echo "$line${why:+ ;$why}"
  if [[ $verdict == FAIL ]]; then
    for f in a.report.err b.report.err predict.err a.punch.err b.punch.err; do
      [[ -s $dir/$f ]] && { echo "--- $f"; tail -5 "$dir/$f"; }
    done
    [[ -s $dir/a.punch ]] && { echo "--- a.punch"; jq -c '{outcome,candidates,peer,checks}' "$dir/a.punch"; }
    [[ -s $dir/b.punch ]] && { echo "--- b.punch"; jq -c '{outcome,candidates,peer,checks}' "$dir/b.punch"; }
    return 1
  fi
  return 0
}

# pair-verify and the matrix name their labs npp4<pid>; one whose process is gone
# is removed by the next run, as remove_stale_labs does for npl<pid>.
remove_stale_pair_labs() {
  local ns owner
  for ns in /run/netns/npp4*-server; do
    [[ -e $ns ]] || continue
    owner=${ns#/run/netns/npp4}
    owner=${owner%-server}
    [[ $owner =~ ^[0-9]+$ ]] || continue
    # A killed owner that nobody has reaped yet is as gone as one that was.
    [[ -e /proc/$owner && $(sed -n 's/^State:\s*\(.\).*/\1/p' "/proc/$owner/status" 2>/dev/null) != Z ]] && continue
    (prefix="npp4$owner" && say "removing stale pair lab $prefix" && cmd_down)
  done
}

main() {
  local command=${1:-}
  [[ -n $command ]] && shift
  local positional=() loss=0 format=both checks="" build="" reflector="" hairpin=""
  while (($#)); do
    case $1 in
      --loss) loss=${2:-}; shift 2 ;;
      --prefix) prefix=${2:-}; shift 2 ;;
      --format) format=${2:-}; shift 2 ;;
      --checks) checks=${2:-}; shift 2 ;;
      --build) build=${2:-}; shift 2 ;;
      --reflector) reflector=${2:-}; shift 2 ;;
      --hairpin) hairpin=${2:-}; shift 2 ;;
      --server)
        case ${2:-} in
          coturn) reflector=coturn ;;
          reflector) ;;
          *) say "--server takes reflector or coturn"; return 2 ;;
        esac
        shift 2
        ;;
      --) shift; positional+=("$@"); break ;;
      *)
        positional+=("$1")
        shift
        # exec passes everything after the role to the command untouched.
        if [[ $command == exec && ${#positional[@]} -eq 1 ]]; then
          while [[ ${1:-} == --prefix ]]; do prefix=$2; shift 2; done
          positional+=("$@")
          break
        fi
        ;;
    esac
  done
  if [[ -z $prefix ]]; then
    # run/verify/discover make a lab of their own; up/down/exec default to one shared name.
    case $command in
      run | verify | discover) prefix="npl$$" ;;
      pair-verify | shared-verify | punch-verify | punch-verify-shared) prefix="npp4$$" ;;
      *) prefix="natlab" ;;
    esac
  fi
  [[ $prefix =~ ^[A-Za-z0-9_.]+(-[A-Za-z0-9_.]+)*$ ]] || { say "bad prefix '$prefix'"; return 2; }
  case $format in classic | extended | both) ;; *) say "--format takes classic, extended or both"; return 2 ;; esac
  case $checks in full | probe | "") ;; *) say "--checks takes full or probe"; return 2 ;; esac
  if [[ -z $checks ]]; then
    checks=full
    if [[ $command == run && $loss =~ ^[0-9]+$ ]] && ((loss > 0)); then
      checks=probe
      say "$LossNote"
    fi
  fi
  [[ -n $build ]] || build="$LabDir/../../build"

  case $command in
    up)
      ((${#positional[@]} == 1)) || { say "usage: lab.sh up SCENARIO [--loss PCT] [--prefix P] [--reflector PATH]"; return 2; }
      require_lab
      if [[ -z $reflector ]]; then
        reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} ||
          say "natprobe-reflector not found under $build: the lab runs without a server"
      fi
      cmd_up "${positional[0]}" "$loss" "$reflector" && describe_lab "${positional[0]}" "$loss" "$reflector"
      ;;
    up2 | pair-verify | punch-verify)
      ((${#positional[@]} == 2)) || { say "usage: lab.sh $command SCENARIO-A SCENARIO-B [--prefix P] [--build DIR]"; return 2; }
      local side
      for side in "${positional[@]}"; do
        is_pair_scenario "$side" || { say "'$side' is not an IPv4 scenario (one of: ${Scenarios[*]})"; return 2; }
      done
      if [[ $command == pair-verify ]]; then
        cmd_pair_verify up2 "${positional[0]}" "${positional[1]}" "$build" ""
        return
      fi
      if [[ $command == punch-verify ]]; then
        pairLoss=$loss
        cmd_punch_verify up2 "${positional[0]}" "${positional[1]}" "$build" ""
        return
      fi
      require_lab
      [[ -n $reflector ]] || reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} ||
        say "natprobe-reflector not found under $build: the lab runs without a server"
      pair_up up2 "${positional[0]}" "${positional[1]}" "$reflector" || return 1
      echo "pair lab ${positional[0]} x ${positional[1]} is up (prefix $prefix): namespaces" \
        "$(namespace a-client) $(namespace a-router) $(namespace b-client) $(namespace b-router)" \
        "$(namespace switch) $(namespace server)"
      echo "  public addresses: a $(pair_public a "${positional[0]}"), b $(pair_public b "${positional[1]}");" \
        "expected: $(pair_expected "${positional[0]}" "${positional[1]}")"
      echo "  use:    lab.sh exec a-client|b-client --prefix $prefix CMD...   remove: lab.sh down --prefix $prefix"
      ;;
    up-shared | shared-verify | punch-verify-shared)
      ((${#positional[@]} == 1)) || { say "usage: lab.sh $command SCENARIO [--hairpin on|off] [--prefix P] [--build DIR]"; return 2; }
      local shared=${positional[0]} rules
      if ! is_shared_scenario "$shared"; then
        say "up-shared takes an IPv4 scenario with one translator"
        return 2
      fi
      [[ -n $hairpin ]] || { [[ $shared == hairpin ]] && hairpin=on || hairpin=off; }
      case $shared/$hairpin in
        port-restricted/on | hairpin/on) rules=hairpin ;;
        hairpin/off) rules="port-restricted" ;;
        */off) rules=$shared ;;
        */on) say "the hairpin rules are port-restricted's: --hairpin on takes port-restricted"; return 2 ;;
        *) say "--hairpin takes on or off"; return 2 ;;
      esac
      if [[ $command == shared-verify ]]; then
        cmd_pair_verify shared "$shared" "$rules" "$build" "$hairpin"
        return
      fi
      if [[ $command == punch-verify-shared ]]; then
        pairLoss=$loss
        cmd_punch_verify shared "$shared" "$rules" "$build" "$hairpin"
        return
      fi
      require_lab
      [[ -n $reflector ]] || reflector=${NATPROBE_REFLECTOR:-$(find_binary "$build" natprobe-reflector)} ||
        say "natprobe-reflector not found under $build: the lab runs without a server"
      pair_up shared "$shared" "$rules" "$reflector" || return 1
      echo "shared lab $shared (router rules: $rules, hairpin $hairpin) is up (prefix $prefix): namespaces" \
        "$(namespace a-client) $(namespace b-client) $(namespace lan) $(namespace router) $(namespace server)"
      echo "  expected: $(shared_expected "$rules")"
      echo "  use:    lab.sh exec a-client|b-client --prefix $prefix CMD...   remove: lab.sh down --prefix $prefix"
      ;;
    pair-expected)
      ((${#positional[@]} == 2)) || { say "usage: lab.sh pair-expected SCENARIO-A SCENARIO-B"; return 2; }
      is_pair_scenario "${positional[0]}" && is_pair_scenario "${positional[1]}" ||
        { say "pair-expected takes two IPv4 scenarios"; return 2; }
      pair_expected "${positional[0]}" "${positional[1]}"
      ;;
    down) cmd_down ;;
    leftovers) cmd_leftovers ;;
    exec)
      ((${#positional[@]} >= 2)) || { say "usage: lab.sh exec client|home|router|server CMD..."; return 2; }
      cmd_exec "${positional[@]}"
      ;;
    run)
      ((${#positional[@]} == 1)) || { say "usage: lab.sh run SCENARIO [--format F] [--loss PCT] [--checks full|probe] [--build DIR]"; return 2; }
      cmd_run "${positional[0]}" "$format" "$loss" "$checks" "$build"
      ;;
    verify)
      ((${#positional[@]} == 1)) || { say "usage: lab.sh verify SCENARIO"; return 2; }
      cmd_verify "${positional[0]}"
      ;;
    compare)
      # Findings from stdin, key=value words; exit 1 on any contradiction.
      ((${#positional[@]} >= 1)) || { say "usage: lab.sh compare SCENARIO [REQUIRED-KEY...] <FINDINGS"; return 2; }
      is_known_scenario "${positional[0]}" || { say "unknown scenario '${positional[0]}'"; return 2; }
      local findings why
      findings=$(cat)
      why=$(compare_with_truth "${positional[0]}" "$findings" "${positional[@]:1}")
      [[ -z $why ]] && { echo "PASS compare scenario=${positional[0]}"; return 0; }
      echo "FAIL compare scenario=${positional[0]}:$why"
      return 1
      ;;
    discover)
      ((${#positional[@]} == 1)) || { say "usage: lab.sh discover SCENARIO"; return 2; }
      cmd_discover "${positional[0]}"
      ;;
    check) require_lab ;;
    scenarios)
      case ${positional[0]:-} in
        "") printf '%s\n' "${Scenarios[@]}" ;;
        classic) printf '%s\n' "${ClassicScenarios[@]}" ;;
        *) say "usage: lab.sh scenarios [classic]"; return 2 ;;
      esac
      ;;
    expected)
      truth "${positional[0]:-}" || { say "unknown scenario '${positional[0]:-}' (one of: ${Scenarios[*]})"; return 2; }
      ;;
    *)
      # The header comment is the usage text.
      sed -n '2,/^[^#]/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'
      return 2
      ;;
  esac
}

main "$@"
