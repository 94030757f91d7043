#!/usr/bin/env bash
# The whole test suite: dependencies, format check, then every build and its tests.
#   bash scripts/test.sh                 everything, in the order below
#   bash scripts/test.sh linux windows   only the named stages
# Stages: format, linux (RelWithDebInfo + benchmarks, with the NAT lab tests),
# asan (address,undefined), tsan (thread), windows (mingw-w64, tests under Wine),
# release (the Release builds of docs/building.md, native and Windows, with a smoke test, and
# a build without the tools), fuzz (scripts/fuzz.sh, when present). Every build
# treats warnings as errors (NATPROBE_WERROR=ON). Builds go to build/ci-<stage>; a
# second run reuses them. It stops at the first failing stage and prints a summary.
# Environment: NATPROBE_SKIP_INSTALL=1 skips scripts/install-deps.sh (it also
# skips itself when not root); NATPROBE_KEEP_GOING=1 runs the later stages after a
# failed one (the exit status still fails); JOBS=N overrides the parallelism
# (default nproc); NATPROBE_TEST_ATTEMPTS=N runs a failed test up to N times in all
# (default 2, 1 for none). Many tests drive real sockets, namespaces and daemons
# and can lose a race with a machine that is busy with everything else. A test
# that fails every attempt fails the stage, and the summary names each test that
# passed only on a later attempt, so that such a test is seen and made sturdier.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "${root}"
jobs=${JOBS:-$(nproc)}
all_stages=(format linux asan tsan windows release fuzz)
stages=("$@")
[[ ${#stages[@]} -gt 0 ]] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" ${stage} "* ]] || {
    echo "test.sh: unknown stage '${stage}' (known: ${all_stages[*]})" >&2
    exit 2
  }
done

summary=()
failed_stages=()
tests_passed=0
tests_failed=0
tests_retried=()
attempts=${NATPROBE_TEST_ATTEMPTS:-2}
[[ ${attempts} =~ ^[1-9][0-9]*$ ]] || {
  echo "test.sh: NATPROBE_TEST_ATTEMPTS must be a positive number" >&2
  exit 2
}
started=${SECONDS}

print_summary() {
  echo
  echo "==== test.sh summary ($((SECONDS - started)) s) ===="
  local line
  for line in "${summary[@]}"; do echo "  ${line}"; done
  echo "tests: ${tests_passed} passed, ${tests_failed} failed"
  if [[ ${#tests_retried[@]} -gt 0 ]]; then
    echo "passed only on a later attempt: ${tests_retried[*]}"
  fi
}

# run_stage NAME COMMAND...: runs one stage, records its outcome, stops on failure.
run_stage() {
  local name=$1
  shift
  local begin=${SECONDS}
  echo
  echo "==== stage ${name} ===="
  if "$@"; then
    summary+=("$(printf '%-8s passed  %5d s' "${name}" $((SECONDS - begin)))")
  else
    summary+=("$(printf '%-8s FAILED  %5d s' "${name}" $((SECONDS - begin)))")
    failed_stages+=("${name}")
    if [[ ${NATPROBE_KEEP_GOING:-0} != 1 ]]; then
      print_summary
      echo "test.sh: stage '${name}' failed; see its output above." >&2
      exit 1
    fi
    echo "test.sh: stage '${name}' failed; going on (NATPROBE_KEEP_GOING=1)." >&2
  fi
}

# Adds the counts of ctest's closing line ("97% tests passed, 1 tests failed out of 30").
count_ctest() {
  local log=$1 line failed total
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "${log}" | tail -1 || true)
  [[ -n ${line} ]] || return 0
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"${line}")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"${line}")
  tests_passed=$((tests_passed + total - failed))
  tests_failed=$((tests_failed + failed))
  # A test with a failed attempt that is not in the closing list of failures
  # passed on a later one.
  local name stage=${2:-}
  while read -r name; do
    [[ -n ${name} ]] || continue
    if ! grep -qE "^[[:space:]]+[0-9]+ - ${name} " "${log}"; then
      tests_retried+=("${stage:+${stage}:}${name}")
    fi
  done < <(sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.*\*\*\*(Failed|Timeout|Exception).*$/\1/p' "${log}" | sort -u)
}

# build_and_test NAME "CMAKE ARGS" "CTEST ARGS" [PREFIX COMMAND...]: configure,
# build and run ctest in build/ci-NAME; PREFIX runs ctest (setarch, env).
build_and_test() {
  local name=$1 cmake_args=$2 ctest_args=$3
  shift 3
  local dir=build/ci-${name} log
  # shellcheck disable=SC2086  # the argument strings split on purpose
  cmake -G Ninja -S . -B "${dir}" ${cmake_args} -DNATPROBE_WERROR=ON || return 1
  ninja -C "${dir}" -j "${jobs}" || return 1
  log=$(mktemp)
  local status=0
  # shellcheck disable=SC2086
  "$@" ctest --test-dir "${dir}" -j "${jobs}" --output-on-failure --no-tests=error \
    --timeout 900 --repeat "until-pass:${attempts}" ${ctest_args} 2>&1 | tee "${log}" ||
    status=$?
  count_ctest "${log}" "${name}"
  rm -f "${log}"
  return "${status}"
}

stage_install() {
  if [[ ${NATPROBE_SKIP_INSTALL:-0} == 1 ]]; then
    echo "skipped (NATPROBE_SKIP_INSTALL=1)"
  elif [[ ${EUID} -ne 0 ]]; then
    echo "skipped: not root; run scripts/install-deps.sh as root once"
  else
    bash scripts/install-deps.sh
  fi
}

stage_format() {
  local files
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
  [[ ${#files[@]} -gt 0 ]] || { echo "no sources found" >&2; return 1; }
  echo "clang-format check of ${#files[@]} files ($(clang-format --version))"
  clang-format --dry-run -Werror "${files[@]}"
}

stage_linux() {
  # The NAT lab, the Debian packages and the check of the systemd unit run here
  # only, and must not quietly skip themselves in CI.
  build_and_test linux \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATPROBE_BUILD_BENCH=ON" "" env NATPROBE_REQUIRE_LAB=1 \
    NATPROBE_REQUIRE_PACKAGES=1 NATPROBE_REQUIRE_SYSTEMD=1
}

stage_asan() {
  build_and_test asan "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATPROBE_SANITIZE=address,undefined" \
    "-LE lab" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}

stage_tsan() {
  # ThreadSanitizer maps its shadow memory at fixed places; with the large mmap
  # randomisation of newer kernels (vm.mmap_rnd_bits 32) that fails with
  # "unexpected memory mapping". Running without address randomisation avoids it.
  local prefix=(env)
  if setarch "$(uname -m)" -R true 2>/dev/null; then prefix=(setarch "$(uname -m)" -R); fi
  build_and_test tsan "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNATPROBE_SANITIZE=thread" "-LE lab" \
    "${prefix[@]}" env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
}

stage_windows() {
  local status=0
  # An absolute toolchain path: CMake makes a relative one absolute on the first
  # configure only, and the package test configures a host with it again.
  build_and_test windows \
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=${root}/cmake/mingw-w64-x86_64.cmake" \
    "-LE lab" env || status=$?
  # Leave no wineserver behind for the prefix of this build.
  WINEPREFIX=${root}/build/ci-windows/wineprefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  return "${status}"
}

# run_ctest DIR ARGS...: ctest in DIR, counted in the summary.
run_ctest() {
  local dir=$1 log status=0
  shift
  log=$(mktemp)
  ctest --test-dir "${dir}" -j "${jobs}" --output-on-failure --no-tests=error --timeout 300 \
    --repeat "until-pass:${attempts}" "$@" 2>&1 | tee "${log}" || status=$?
  count_ctest "${log}" "${dir#build/ci-}"
  rm -f "${log}"
  return "${status}"
}

# The build commands of docs/building.md must stay true: this stage runs them as it
# writes them (checked against docs/building.md, so a change there must be made here as
# well), in build folders of their own and with warnings as errors. The build is
# the point; a few quick tests show that what was built runs.
readme_native=(cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=Release)
readme_windows=(cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  -DCMAKE_BUILD_TYPE=Release)
release_smoke_native='^(net_test|message_test|client_socket_exports_test|abi_.*|cli_program_.*|cli_install_host|reflector_tool_test)$'
release_smoke_windows='^(wine_prefix_setup|message_test|client_socket_exports_test|abi_.*|cli_program_bad_port)$'

# readme_command ARGS...: fails unless docs/building.md shows this command on a line of its own.
readme_command() {
  # grep reads to the end (no -q): quitting at the first match would let sed die
  # of SIGPIPE on a long page, which pipefail reports as a missing line.
  sed -e 's/[[:space:]]*#.*$//' docs/building.md | grep -xF -- "$*" >/dev/null || {
    echo "docs/building.md no longer shows '$*'; update stage_release in scripts/test.sh" >&2
    return 1
  }
}

# release_build DIR README-FOLDER CONFIGURE...: the page's configure command with
# its build folder replaced by DIR, then ninja.
release_build() {
  local dir=$1 folder=$2
  shift 2
  readme_command "$@" && readme_command ninja -C "${folder}" || return 1
  local args=() arg
  for arg in "$@"; do
    [[ ${arg} == "${folder}" ]] && arg=${dir}
    args+=("${arg}")
  done
  "${args[@]}" -DNATPROBE_WERROR=ON && ninja -C "${dir}" -j "${jobs}"
}

stage_release() {
  local status=0
  # Without the option, warnings stay warnings (configure only: nothing to build).
  cmake -G Ninja -S . -B build/ci-release-defaults -DNATPROBE_BUILD_TESTS=OFF >/dev/null || return 1
  if grep -q -e '-Werror' build/ci-release-defaults/build.ninja; then
    echo "a build without NATPROBE_WERROR=ON treats warnings as errors" >&2
    return 1
  fi
  # The library and its tests without the tools (no optimisation: building is the test).
  cmake -G Ninja -S . -B build/ci-release-no-tools -DNATPROBE_BUILD_TOOLS=OFF \
    -DNATPROBE_WERROR=ON && ninja -C build/ci-release-no-tools -j "${jobs}" || return 1
  release_build build/ci-release build "${readme_native[@]}" || return 1
  run_ctest build/ci-release -R "${release_smoke_native}" || return 1
  release_build build/ci-release-win build-win "${readme_windows[@]}" || return 1
  run_ctest build/ci-release-win -R "${release_smoke_windows}" || status=$?
  WINEPREFIX=${root}/build/ci-release-win/wineprefix /usr/lib/wine/wineserver -k 2>/dev/null || true
  return "${status}"
}

stage_fuzz() {
  if [[ -f scripts/fuzz.sh ]]; then
    NATPROBE_WERROR=ON bash scripts/fuzz.sh "${NATPROBE_FUZZ_SECONDS:-40}"
  else
    echo "skipped: scripts/fuzz.sh does not exist"
  fi
}

run_stage install stage_install
for stage in "${stages[@]}"; do run_stage "${stage}" "stage_${stage}"; done
print_summary
if [[ ${#failed_stages[@]} -gt 0 ]]; then
  echo "test.sh: failed stages: ${failed_stages[*]}" >&2
  exit 1
fi
