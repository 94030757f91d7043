#!/usr/bin/env bash
# Every pair of the classic IPv4 paths (or of --scenarios), each side behind a
# router of its own (`lab.sh pair-verify A B`), then two clients behind one
# port-restricted router with the hairpin rules on and off (`lab.sh
# shared-verify`): each cell in new namespaces, at most --jobs labs at a time (4 by
# default and at most), each under a prefix of its own (npp4<pid>). Prints a
# markdown table (A | B | expected | plain sockets | ms) and fails when any cell's
# sockets disagree with the paths' rules.
#
#   tests/lab/pair_matrix.sh [--build DIR] [--jobs J] [--scenarios "open full-cone ..."]
#
# ms is the time from both sides' first datagram until each had heard the other
# (the lab round trip is well under a millisecond; a cell that must wait for the
# second round shows about 50). Needs root, like the lab (exit 77 = skipped).
set -uo pipefail

readonly Root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly Lab="$Root/tests/lab/lab.sh"

build="$Root/build"
jobs=4
scenarios=$(bash "$Lab" scenarios classic | tr '\n' ' ')
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    *) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[[ $jobs =~ ^[1-4]$ ]] || { echo "--jobs takes 1 to 4 (labs at a time)" >&2; exit 2; }

bash "$Lab" check || exit $?

out=$(mktemp -d /tmp/natprobe-pairs.XXXXXX)
trap 'rm -rf "$out"' EXIT

# One line per cell: the lab.sh arguments. Each pair once (A before B in the list).
read -r -a list <<<"$scenarios"
for ((i = 0; i < ${#list[@]}; i++)); do
  for ((j = i; j < ${#list[@]}; j++)); do echo "pair-verify ${list[i]} ${list[j]}"; done
done >"$out/jobs"
echo "shared-verify port-restricted --hairpin on" >>"$out/jobs"
echo "shared-verify port-restricted --hairpin off" >>"$out/jobs"

export Lab build out
started=$(date +%s)
nl -ba "$out/jobs" | xargs -P "$jobs" -L 1 bash -c '
  n=$0
  bash "$Lab" "$@" --build "$build" >"$out/cell.$n" 2>&1'
elapsed=$(($(date +%s) - started))

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
status=0
echo "| A | B | expected | plain sockets | ms |"
echo "|---|---|---|---|---|"
n=0
while read -r command a b rest; do
  n=$((n + 1))
  line=$(grep -E '^(PASS|FAIL) pair' "$out/cell.$n" | head -1)
  [[ $line == PASS* ]] || status=1
  if [[ $command == pair-verify ]]; then
    want=$(bash "$Lab" pair-expected "$a" "$b")
    got=$(field result "$line")
    ms=$(field ms "$line")
  else
    b="$a (same router, hairpin ${rest##* })"
    a="$a (same router)"
    want=$(sed -n 's/.*expected=\([^ ]*\).*/\1/p' <<<"$line")
    got=$(sed -n 's/.*sockets=\([^ ]*\).*/\1/p' <<<"$line")
    ms=$(field ms "$line")
    [[ -n $want ]] || want="?"
  fi
  mark=""
  [[ $line == PASS* ]] || mark=" (FAIL)"
  echo "| $a | $b | $want | ${got:-?}$mark | ${ms:--} |"
done <"$out/jobs"

for f in "$out"/cell.*; do
  grep -q '^PASS pair' "$f" || { echo; echo "--- ${f##*/} ($(sed -n "${f##*.}p" "$out/jobs")):"; head -20 "$f"; }
done
echo
echo "$(wc -l <"$out/jobs") labs, $jobs at a time, ${elapsed} s"
exit "$status"
