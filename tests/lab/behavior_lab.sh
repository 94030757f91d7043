#!/usr/bin/env bash
# natprobe behavior in the NAT lab: for one scenario, new namespaces with our
# reflector or coturn's turnserver on both server addresses, the command in the
# client namespace, and every finding compared with `lab.sh expected SCENARIO`.
# In the same lab, one after the other, the discovery library's hosts get the
# same check: natprobe-example-own-socket (a session on the program's own
# sockets) when NATPROBE_EXAMPLE_OWN_SOCKET names it, and the Python binding's
# behavior() when NATPROBE_PYTHON_BINDING names its source folder (with
# NATPROBE_DISCOVERY_LIBRARY naming the library). Each host opens new sockets,
# so the translator's state from the one before does not touch its findings.
#
#   behavior_lab.sh SCENARIO [--server reflector|coturn] [--loss PCT] [--runs N]
#                   [--jobs N] [--build DIR] [--no-hairpin]
#
# --no-hairpin runs the command and the Python binding without the hairpin test:
# hairpinning must be not-tested and every other finding the ground truth's (the
# own-socket example, which has no such switch, is left out).
#
# Prints one PASS/FAIL line per run and host (with the findings and the host's
# own time) and a summary line "behavior SCENARIO server=S loss=L right=R of N"
# (a run is right when every host was). With --runs, at most --jobs labs are up
# at a time. Exit status: 0 when every run was right, 1 otherwise, 77 when the
# lab cannot run (see lab.sh).
set -uo pipefail

readonly LabDir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly Lab="$LabDir/lab.sh"
readonly Keys=(udp nat_present public_address mapping filtering hairpinning port_preservation)

scenario=${1:-}
shift || true
server=reflector loss=0 runs=1 jobs=1 build="$LabDir/../../build" no_hairpin=0
while (($#)); do
  case $1 in
    --server) server=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-hairpin) no_hairpin=1; shift ;;
    *) echo "behavior_lab: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $scenario ]] || { sed -n '2,17p' "$0"; exit 2; }
case $server in reflector | coturn) ;; *) echo "--server takes reflector or coturn" >&2; exit 2 ;; esac
natprobe=${NATPROBE_COMMAND:-$build/tools/natprobe/natprobe}
reflector=${NATPROBE_REFLECTOR:-$build/tools/reflector/natprobe-reflector}
[[ -x $natprobe ]] || { echo "behavior_lab: no natprobe at $natprobe" >&2; exit 2; }

# Whether the lab can run at all: lab.sh's own answer, from a verb that builds nothing.
if [[ $(id -u) -ne 0 ]]; then
  [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && { echo "behavior_lab: FAILED: needs root" >&2; exit 1; }
  echo "behavior_lab: SKIPPED: needs root" >&2
  exit 77
fi
if [[ $server == coturn ]] && ! command -v turnserver >/dev/null 2>&1; then
  [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && { echo "behavior_lab: FAILED: turnserver not installed" >&2; exit 1; }
  echo "behavior_lab: SKIPPED: turnserver is not installed (coturn)" >&2
  exit 77
fi

truth() { bash "$Lab" expected "$scenario" | sed -n "s/^$1=//p"; }
family=$(truth family)
if [[ $family == 6 ]]; then
  primary=2001:db8:ff::10 alternate=2001:db8:ff::11 target="[2001:db8:ff::10]" flag=-6
else
  primary=198.51.100.10 alternate=198.51.100.11 target=198.51.100.10 flag=-4
fi

# One run in labs of its own; prints a result line per host, returns 0 when
# every host was right.
one_run() {
  local prefix=$1 up=() json words why ms
  if [[ $server == coturn ]]; then
    up=(--server coturn)
  elif [[ $family == 4 ]]; then
    up=(--reflector "$reflector")
  fi
  if ! bash "$Lab" up "$scenario" --loss "$loss" --prefix "$prefix" "${up[@]}" >/dev/null 2>"/tmp/natprobe-behavior-$prefix.log"; then
    echo "FAIL behavior scenario=$scenario server=$server: lab.sh up failed: $(tr '\n' ' ' <"/tmp/natprobe-behavior-$prefix.log")"
    rm -f "/tmp/natprobe-behavior-$prefix.log"
    return 1
  fi
  rm -f "/tmp/natprobe-behavior-$prefix.log"
  if [[ $server == reflector && $family == 6 ]]; then
    # The lab starts an IPv4 reflector; IPv6 takes --primary6/--alternate6.
    bash "$Lab" exec server --prefix "$prefix" "$reflector" --primary none --primary6 "$primary" \
      --alternate6 "$alternate" --port 3478 </dev/null >/dev/null 2>&1 &
    local i
    for ((i = 0; i < 300; i++)); do
      bash "$Lab" exec server --prefix "$prefix" ss -Hlun 2>/dev/null | grep -F "$alternate" | grep -q ":3479 " && break
      sleep 0.1
    done
  fi
  # The short lifetime is measured too (trying up to 8 s: the run takes as long).
  local extra=() lifetime_ms=0 failed=0
  [[ $scenario == short-lifetime ]] && extra=(--lifetime=8) lifetime_ms=8000
  ((no_hairpin)) && extra+=(--no-hairpin)
  json=$(bash "$Lab" exec client --prefix "$prefix" timeout 30 "$natprobe" behavior "$target" "$flag" "${extra[@]}" --json --quiet 2>&1)
  check_host natprobe "$(json_words "$json")" || failed=1
  if [[ -n ${NATPROBE_EXAMPLE_OWN_SOCKET:-} ]] && ((!no_hairpin)); then
    # A session has no lifetime test: the example is checked on the rest.
    local err="/tmp/natprobe-behavior-$prefix.err"
    json=$(bash "$Lab" exec client --prefix "$prefix" timeout 30 "$NATPROBE_EXAMPLE_OWN_SOCKET" "$primary" 2>"$err")
    words=$(json_words "$json")
    [[ $words == unparsable ]] && words+=" $(tr '\n' ' ' <"$err")"
    rm -f "$err"
    check_host own-socket "$words" nolifetime || failed=1
  fi
  if [[ -n ${NATPROBE_PYTHON_BINDING:-} ]]; then
    words=$(bash "$Lab" exec client --prefix "$prefix" env PYTHONPATH="$NATPROBE_PYTHON_BINDING" \
      NATPROBE_DISCOVERY_LIBRARY="${NATPROBE_DISCOVERY_LIBRARY:-}" timeout 30 python3 -c "$PythonHost" \
      "$target" "$lifetime_ms" "$no_hairpin" 2>&1)
    check_host python "$words" || failed=1
  fi
  bash "$Lab" down --prefix "$prefix" >/dev/null 2>&1
  return "$failed"
}

# The findings of a JSON document of `natprobe behavior --json` (the command's,
# or the library's natprobe_behavior_json) as the words of `lab.sh expected`,
# then ms=ELAPSED; "unparsable" when there is no document.
json_words() {
  python3 -c '
import json, sys
try:
    f = json.loads(sys.argv[1])
except ValueError:
    print("unparsable"); sys.exit(0)
g = f["findings"]
print("udp=%s nat_present=%s public_address=%s mapping=%s filtering=%s hairpinning=%s port_preservation=%s ms=%s"
      % (g["udp"], g["natPresent"], g["publicAddress"], g["mapping"], g["filtering"], g["hairpinning"],
         g["portPreservation"], f["elapsedMs"])
      + ("" if "bindingLifetime" not in g else " binding_lifetime=" + g["bindingLifetime"]))' "$1"
}

# The Python binding's behavior() in the client namespace: its Behavior's own
# fields in the same words (not the library's JSON, so that the binding's reading
# of the result is what is checked). Arguments: the target, the lifetime to try (ms),
# 1 to skip the hairpin test.
readonly PythonHost='
import sys
try:
    import natprobe
    b = natprobe.behavior(sys.argv[1], lifetime_max_ms=int(sys.argv[2]), hairpin=sys.argv[3] != "1")
except Exception as error:
    print("unparsable", repr(error)); sys.exit(0)
words = ("udp=%s nat_present=%s public_address=%s mapping=%s filtering=%s hairpinning=%s port_preservation=%s ms=%d"
         % (b.udp, b.nat_present, b.public_address or "unknown", b.mapping, b.filtering, b.hairpinning,
            b.port_preservation, b.elapsed_ms))
life = b.lifetime
if life is not None:
    seconds = lambda ms: "%g" % (ms / 1000)
    value = "unknown"
    if life.server_limit is not None:
        value = "cannot-tell"
    elif life.measured and life.dead_ms == 0:
        value = "more-than-" + seconds(life.alive_ms)
    elif life.measured and life.alive_ms == 0:
        value = "less-than-" + seconds(life.dead_ms)
    elif life.measured:
        value = seconds((life.alive_ms + life.dead_ms) // 2)
    words += " binding_lifetime=" + value
print(words)'

# check_host HOST WORDS [nolifetime]: one host's findings against the ground truth;
# prints its PASS/FAIL line, returns 0 when right.
check_host() {
  local host=$1 words=$2 ms why
  ms=$(sed -n 's/.* ms=\([0-9]*\).*/\1/p' <<<"$words")
  words=$(sed 's/ ms=[0-9]*//' <<<"$words")
  if [[ $words == unparsable* ]]; then
    echo "FAIL behavior scenario=$scenario server=$server loss=$loss host=$host: no findings (${words#unparsable})"
    return 1
  fi
  local keys=("${Keys[@]}")
  [[ $scenario == short-lifetime && $# -lt 3 ]] && keys+=(binding_lifetime)
  if ((no_hairpin)); then
    # Skipped, the hairpin is not tested, whatever the router does with it.
    if [[ " $words " != *" hairpinning=not-tested "* ]]; then
      echo "FAIL behavior scenario=$scenario server=$server loss=$loss host=$host ms=$ms hairpinning is not not-tested ($words)"
      return 1
    fi
    words=$(sed 's/ hairpinning=not-tested//' <<<"$words")
    local key rest=()
    for key in "${keys[@]}"; do [[ $key == hairpinning ]] || rest+=("$key"); done
    keys=("${rest[@]}")
  fi
  if why=$(bash "$Lab" compare "$scenario" "${keys[@]}" <<<"$words"); then
    echo "PASS behavior scenario=$scenario server=$server loss=$loss host=$host ms=$ms $words"
    return 0
  fi
  echo "FAIL behavior scenario=$scenario server=$server loss=$loss host=$host ms=$ms ${why#FAIL compare scenario=$scenario:} ($words)"
  return 1
}

trap 'for p in $(ls /run/netns 2>/dev/null | sed -n "s/^\(npb$$-[0-9]*\)-client$/\1/p"); do bash "$Lab" down --prefix "$p" >/dev/null 2>&1; done' EXIT
results=$(mktemp)
for ((run = 1; run <= runs; run++)); do
  # A run's lines in a file of their own, and a mark when every host was right.
  (one_run "npb$$-$run" >"$results.$run" && touch "$results.$run.right") &
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
done
wait
right=0
for ((run = 1; run <= runs; run++)); do
  cat "$results.$run"
  [[ -e $results.$run.right ]] && right=$((right + 1))
  rm -f "$results.$run" "$results.$run.right"
done
rm -f "$results"
echo "behavior $scenario server=$server loss=$loss right=$right of $runs"
((right == runs))
