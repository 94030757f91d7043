#!/usr/bin/env bash
# The NAT lab under random loss: the seven paths of the classic types (or those
# of --scenarios), both formats, RUNS probes per cell, each in new namespaces, many
# labs side by side. Prints a markdown table of how often the probe was right and
# the probe's wall time per cell, and fails when a cell falls short: at 10 % loss
# or less every run must be right; above that nine in ten of all the runs, and no
# cell so far below nine in ten that chance explains it less than once in 1000
# (a binomial tail: 60 runs per cell, short at 45 right or fewer).
#
#   tests/lab/loss_matrix.sh [--build DIR] [--runs N] [--jobs J] [--loss "10 30"]
#                            [--scenarios "open full-cone ..."]
#
# Needs root, like the lab (exit 77 = skipped, as lab.sh). Time: a probe lasts 1.4
# to 6 s, making and removing the namespaces about 0.3 s; 28 labs at a time run
# 840 probes (60 runs per cell at one loss rate) in about 110 s, 140 probes (10 runs)
# in about 25 s.
set -uo pipefail

readonly Root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
readonly Lab="$Root/tests/lab/lab.sh"

build="$Root/build"
runs=10
jobs=28
losses="10 30"
scenarios=$(bash "$Lab" scenarios classic | tr '\n' ' ')
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --loss) losses=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]] || { echo "--runs and --jobs take positive numbers" >&2; exit 2; }

# Skipped (or failed, with NATPROBE_REQUIRE_LAB=1) as a whole when the lab cannot run.
bash "$Lab" check || exit $?

out=$(mktemp -d /tmp/natprobe-loss.XXXXXX)
trap 'rm -rf "$out"' EXIT

# One line per run: loss scenario format index. Each worker writes its own file.
for loss in $losses; do
  for scenario in $scenarios; do
    for format in classic extended; do
      for ((i = 1; i <= runs; i++)); do echo "$loss $scenario $format $i"; done
    done
  done
done >"$out/jobs"

export Lab build out
started=$(date +%s)
xargs -P "$jobs" -L 1 bash -c '
  bash "$Lab" run "$1" --format "$2" --loss "$0" --checks probe --build "$build" \
    >"$out/$0.$1.$2.$3" 2>&1' <"$out/jobs"
elapsed=$(($(date +%s) - started))

# The fewest right runs of n that a cell with a true rate of nine in ten still
# shows at least once in 1000: below that, the cell itself is broken. A plain
# 90 % bar per cell would fail a sound probe (about 4 % wrong at 30 % loss) in
# several CI runs of a hundred, on chance alone.
cell_need() {
  python3 -c 'import math, sys
n = int(sys.argv[1]); tail = 0.0
for k in range(n + 1):
    tail += math.comb(n, k) * 0.9 ** k * 0.1 ** (n - k)
    if tail >= 0.001:
        print(k); break' "$1"
}
status=0
total=0
right_total=0
lossy_need=$(cell_need "$runs")
printf '| scenario | expected |'
for loss in $losses; do printf ' classic %s %% | extended %s %% |' "$loss" "$loss"; done
printf '\n|---|---|'
for loss in $losses; do printf -- '---|---|'; done
printf '\n'
for scenario in $scenarios; do
  expected=$(bash "$Lab" expected "$scenario" | sed -n "s/^classic=//p")
  printf '| %s | %s |' "$scenario" "$expected"
  for loss in $losses; do
    for format in classic extended; do
      right=$(cat "$out/$loss.$scenario.$format".* | grep -c '^PASS probe')
      if ((loss <= 10)); then need=$runs; else need=$lossy_need; fi
      mark=""
      if ((right < need)); then mark=" (short)"; status=1; fi
      if ((loss > 10)); then total=$((total + runs)); right_total=$((right_total + right)); fi
      printf ' %d/%d%s |' "$right" "$runs" "$mark"
    done
  done
  printf '\n'
done

# Probe wall time per cell, over the runs that gave the right result.
printf '\n| scenario | format |'
for loss in $losses; do printf ' ms at %s %% (mean, min-max) |' "$loss"; done
printf '\n|---|---|'
for loss in $losses; do printf -- '---|'; done
printf '\n'
for scenario in $scenarios; do
  for format in classic extended; do
    printf '| %s | %s |' "$scenario" "$format"
    for loss in $losses; do
      cat "$out/$loss.$scenario.$format".* | sed -n 's/^PASS probe .*ms=\([0-9]*\).*/\1/p' |
        awk '{ s += $1; if (min == "" || $1 < min) min = $1; if ($1 > max) max = $1; n++ }
             END { if (n) printf " %d (%d-%d) |", s / n, min, max; else printf " - |" }'
    done
    printf '\n'
  done
done

# Show what went wrong in the runs that were not right.
for f in "$out"/*.*.*.*; do
  grep -q '^FAIL' "$f" && { echo; echo "--- ${f##*/}:"; grep -v '^  ' "$f"; }
done
echo
if ((total > 0)); then
  echo "above 10 % loss: $right_total of $total right (at least nine in ten needed)"
  ((right_total * 10 >= total * 9)) || status=1
fi
echo "$(wc -l <"$out/jobs") runs, $jobs labs at a time, ${elapsed} s"
exit "$status"
