#!/usr/bin/env bash
# The lab's ground truth and its comparison, without namespaces (no root needed):
# every scenario's classic answer follows from its mapping and filtering as
# RFC 5780 relates them, every scenario's own truth passes `lab.sh compare`, and
# findings that contradict it fail there.
set -uo pipefail

Lab="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lab.sh"
readonly Lab
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# The classic type that a mapping and a filtering imply.
implied_classic() {
  local nat=$1 mapping=$2 filtering=$3 udp=$4
  if [[ $udp == blocked ]]; then
    echo NatUdpBlocked
  elif [[ $nat == no ]]; then
    [[ $filtering == endpoint-independent ]] && echo NatOpenInternet || echo NatSymmetricFirewall
  elif [[ $mapping != endpoint-independent ]]; then
    echo NatSymmetric
  else
    case $filtering in
      endpoint-independent) echo NatFullCone ;;
      address-dependent) echo NatRestrictedCone ;;
      *) echo NatPortRestrictedCone ;;
    esac
  fi
}

value() { sed -n "s/^$2=//p" <<<"$1"; }

for scenario in $(bash "$Lab" scenarios); do
  truth=$(bash "$Lab" expected "$scenario") || { fail "expected $scenario"; continue; }
  classic=$(value "$truth" classic)
  want=$(implied_classic "$(value "$truth" nat_present)" "$(value "$truth" mapping)" \
    "$(value "$truth" filtering)" "$(value "$truth" udp)")
  if [[ $(value "$truth" family) == 6 ]]; then
    [[ $classic == n/a ]] || fail "$scenario: IPv6, but classic=$classic"
  elif [[ $classic != "$want" ]]; then
    fail "$scenario: classic=$classic, but its mapping and filtering imply $want"
  fi
  # A translator that keeps no port cannot be absent.
  [[ $(value "$truth" nat_present) == no && $(value "$truth" port_preservation) != yes ]] &&
    fail "$scenario: no NAT, yet ports not kept"
  bash "$Lab" compare "$scenario" udp mapping filtering hairpinning port_preservation <<<"$truth" >/dev/null ||
    fail "$scenario: its own truth does not pass compare"
done

# scenario | findings | 0 when they agree with the truth, 1 when not
while IFS='|' read -r scenario findings agree; do
  [[ -n $scenario ]] || continue
  bash "$Lab" compare "${scenario// /}" mapping filtering <<<"$findings" >/dev/null
  status=$?
  [[ $status == "${agree// /}" ]] || fail "compare $scenario '$findings' gave $status, expected $agree"
done <<'EOF'
port-restricted | mapping=endpoint-independent filtering=address-and-port-dependent | 0
port-restricted | mapping=address-dependent filtering=address-and-port-dependent | 1
port-restricted | mapping=endpoint-independent filtering=address-dependent | 1
port-restricted | mapping=endpoint-independent | 1
address-dependent | mapping=address-dependent filtering=address-and-port-dependent port_preservation=no | 0
address-dependent | mapping=address-and-port-dependent filtering=address-and-port-dependent | 1
hairpin | mapping=endpoint-independent filtering=address-and-port-dependent hairpinning=no | 1
symmetric | mapping=address-and-port-dependent filtering=address-and-port-dependent classic=NatPortRestrictedCone | 1
short-lifetime | mapping=endpoint-independent filtering=address-and-port-dependent binding_lifetime=5 | 0
short-lifetime | mapping=endpoint-independent filtering=address-and-port-dependent binding_lifetime=8 | 1
short-lifetime | mapping=endpoint-independent filtering=address-and-port-dependent binding_lifetime=soon | 1
open | mapping=none filtering=endpoint-independent hairpinning=yes | 0
open | mapping=none filtering=endpoint-independent binding_lifetime=30 | 1
blocked | udp=blocked | 0
blocked | udp=open | 1
nat66 | mapping=endpoint-independent filtering=address-and-port-dependent public_address=2001:db8:ff::1 | 0
nat66 | mapping=none filtering=address-and-port-dependent | 1
EOF

((failed)) || echo "PASS truth: $(bash "$Lab" scenarios | wc -l) scenarios"
exit "$failed"
