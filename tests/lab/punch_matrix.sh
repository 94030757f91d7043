#!/usr/bin/env bash
# natprobe predict against natprobe punch on every pair of --scenarios (by
# default the classic IPv4 paths, symmetric-seq and upnp-pmp-pcp), each side
# behind a router of its own (`lab.sh punch-verify A B`), then two clients behind
# one port-restricted router with the hairpin rules on and off (`lab.sh
# punch-verify-shared`): each cell in new namespaces, at most --jobs labs at a
# time (4 by default and at most). Prints a markdown table (A | B | predicted |
# punch | winning pair | ms) and the total time, and fails when any cell's punch
# disagrees with its prediction (a known exception, listed in lab.sh, shows as
# one and does not fail).
#
#   tests/lab/punch_matrix.sh [--build DIR] [--jobs J] [--loss PCT] [--scenarios "open full-cone ..."]
#
# ms is the maker's first_success_ms: from its first check to the first answer.
# --loss drops that share of UDP on every translator, both ways. Needs root, like
# the lab (exit 77 = skipped).
set -uo pipefail

readonly Root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly Lab="$Root/tests/lab/lab.sh"

build="$Root/build"
jobs=4
loss=0
scenarios="$(bash "$Lab" scenarios classic | tr '\n' ' ')symmetric-seq upnp-pmp-pcp"
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    *) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-4]$ ]] || { echo "--jobs takes 1 to 4 (labs at a time)" >&2; exit 2; }
[[ $loss =~ ^[0-9]+$ ]] && ((loss <= 100)) || { echo "--loss takes a whole percentage 0..100" >&2; exit 2; }

bash "$Lab" check || exit $?

out=$(mktemp -d /tmp/natprobe-punches.XXXXXX)
trap 'rm -rf "$out"' EXIT

# One line per cell: the lab.sh arguments. Each pair once (A before B in the list).
read -r -a list <<<"$scenarios"
for ((i = 0; i < ${#list[@]}; i++)); do
  for ((j = i; j < ${#list[@]}; j++)); do echo "punch-verify ${list[i]} ${list[j]}"; done
done >"$out/jobs"
echo "punch-verify-shared port-restricted --hairpin on" >>"$out/jobs"
echo "punch-verify-shared port-restricted --hairpin off" >>"$out/jobs"

export Lab build out loss
started=$(date +%s)
nl -ba "$out/jobs" | xargs -P "$jobs" -L 1 bash -c '
  n=$0
  bash "$Lab" "$@" --loss "$loss" --build "$build" >"$out/cell.$n" 2>&1'
elapsed=$(($(date +%s) - started))

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
status=0 passed=0 exceptions=0
echo "| A | B | predicted | punch | winning pair | ms |"
echo "|---|---|---|---|---|---|"
n=0
while read -r command a b rest; do
  n=$((n + 1))
  line=$(grep -E '^(PASS|FAIL) punch' "$out/cell.$n" | head -1)
  if [[ $command == punch-verify-shared ]]; then
    b="$a (same router, hairpin ${rest##* })"
    a="$a (same router)"
  fi
  mark=""
  if [[ $line == PASS* ]]; then
    passed=$((passed + 1))
    [[ $line == *exception=* ]] && { mark=" (known exception)"; exceptions=$((exceptions + 1)); }
  else
    status=1
    mark=" (FAIL)"
  fi
  echo "| $a | $b | $(field predicted "$line") | $(field punch "$line")$mark | $(field pair "$line") | $(field ms "$line") |"
done <"$out/jobs"

for f in "$out"/cell.*; do
  grep -q '^PASS punch' "$f" || { echo; echo "--- ${f##*/} ($(sed -n "${f##*.}p" "$out/jobs")):"; head -20 "$f"; }
done
echo
total=$(wc -l <"$out/jobs")
echo "$passed of $total cells agree ($exceptions known exceptions), loss ${loss} %, $jobs labs at a time, ${elapsed} s"
exit "$status"
