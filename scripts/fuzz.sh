#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, ASan and UBSan, then fuzzes
# each for a bounded time, starting from its committed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [BUILD_DIR]      (defaults: 60, build-fuzz)
#   FUZZ_TARGETS="decode_classic_fuzz ..." limits the run to those targets;
#   NATPROBE_WERROR=ON makes warnings errors (scripts/test.sh sets it).
# The committed corpus is only read: new inputs go to a scratch folder. A
# failing input is kept under BUILD_DIR/fuzz-findings/TARGET/; commit it as
# tests/fuzz/regressions/TARGET/<what-broke> so that ctest replays it for good.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
build=${2:-${root}/build-fuzz}

cmake -S "${root}" -B "${build}" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DNATPROBE_FUZZ=ON -DNATPROBE_SANITIZE=address,undefined \
  -DNATPROBE_BUILD_TESTS=ON ${NATPROBE_WERROR:+-DNATPROBE_WERROR=${NATPROBE_WERROR}} >/dev/null

list=${build}/fuzz_targets.txt
mapfile -t lines <"${list}"
selected=()
for line in "${lines[@]}"; do
  name=${line%%$'\t'*}
  if [[ -z ${FUZZ_TARGETS:-} || " ${FUZZ_TARGETS} " == *" ${name} "* ]]; then
    selected+=("${line}")
  fi
done
if [[ ${#selected[@]} -eq 0 ]]; then
  echo "fuzz.sh: no fuzz target selected (see ${list})" >&2
  exit 2
fi

names=()
for line in "${selected[@]}"; do names+=("${line%%$'\t'*}"); done
ninja -C "${build}" -j "${JOBS:-$(nproc)}" "${names[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for line in "${selected[@]}"; do
  IFS=$'\t' read -r name program corpusList <<<"${line}"
  IFS=',' read -r -a corpus <<<"${corpusList}"
  existing=()
  for dir in "${corpus[@]}"; do [[ -d ${dir} ]] && existing+=("${dir}"); done

  scratch=$(mktemp -d)
  findings=${build}/fuzz-findings/${name}
  mkdir -p "${findings}"
  echo "== ${name}: ${seconds} s from ${existing[*]}"
  # The scratch folder comes first: libFuzzer writes new inputs to the first one.
  if "${program}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="${findings}/" \
      "${scratch}" "${existing[@]}" >"${build}/fuzz-${name}.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' \
      "${build}/fuzz-${name}.log" || true
  else
    echo "!! ${name} failed; log: ${build}/fuzz-${name}.log, input(s):"
    ls -1 "${findings}"
    failed+=("${name}")
  fi
  rm -rf "${scratch}"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: no finding in ${names[*]}"
