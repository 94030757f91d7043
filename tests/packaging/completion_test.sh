#!/usr/bin/env bash
# The bash completion against the built programs: every subcommand and every
# option that a --help lists is completed, option values are completed from the
# choices the help gives (and nothing else is offered in their place).
#   completion_test.sh COMPLETION_FILE NATPROBE REFLECTOR
set -euo pipefail
completion=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
# The completion runs the program by the name typed: put the build's programs first.
ln -s "$(realpath "$2")" "$bin/natprobe"
ln -s "$(realpath "$3")" "$bin/natprobe-reflector"
PATH=$bin:$PATH
# shellcheck disable=SC1090
source "$completion"
failures=0
expect() {
  if "${@:2}"; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}
# complete WORD...: the completions of the last word of the command line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _natprobe
  printf '%s\n' "${COMPREPLY[@]}"
}
option_names() {
  local names
  names=$(grep -E '^ {1,6}-' <<<"$1" | sed -E 's/^ +//; s/  .*//' | grep -oE -- '--?[A-Za-z][-A-Za-z]*')
  [[ -n $names ]] || { echo "no options found in a --help" >&2; return 1; }
  echo "$names"
}
# offers WORDS COMPLETIONS: every word is among the completions.
offers() {
  local word
  for word in $1; do grep -qxF -- "$word" <<<"$2" || { echo "  missing: $word"; return 1; }; done
}

top=$(natprobe --help)
subcommands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$top" | sed -nE 's/^  ([a-z][-a-z]*) .*/\1/p')
expect "natprobe <TAB> offers the subcommands: ${subcommands//$'\n'/ }" \
  test "$(complete_line natprobe "" | sort)" == "$(sort <<<"$subcommands")"
options=$(option_names "$top")
expect "natprobe - offers: ${options//$'\n'/ }" offers "$options" "$(complete_line natprobe -)"
for subcommand in $subcommands; do
  options=$(option_names "$(natprobe "$subcommand" --help)")
  expect "natprobe $subcommand - offers: ${options//$'\n'/ }" \
    offers "$options" "$(complete_line natprobe "$subcommand" -)"
  expect "natprobe $subcommand 127.0.0.1 - still offers its options" \
    offers "$options" "$(complete_line natprobe "$subcommand" 127.0.0.1 -)"
done
options=$(option_names "$(natprobe-reflector --help)")
expect "natprobe-reflector - offers: ${options//$'\n'/ }" \
  offers "$options" "$(complete_line natprobe-reflector -)"
expect "natprobe-reflector <TAB> offers its options (no subcommands)" \
  offers "$options" "$(complete_line natprobe-reflector "")"

# Values: the choices from the help, or nothing at all.
expect "natprobe-reflector --alternate <TAB> offers none" \
  test "$(complete_line natprobe-reflector --alternate "")" == none
expect "natprobe-reflector --port <TAB> offers nothing" \
  test -z "$(complete_line natprobe-reflector --port "")"
expect "natprobe mapped --local <TAB> offers nothing" \
  test -z "$(complete_line natprobe mapped --local "")"
expect "natprobe mapped --local 127.0.0.1 --e completes --extended" \
  test "$(complete_line natprobe mapped --local 127.0.0.1 --e)" == --extended
expect "natprobe ma completes mapped" test "$(complete_line natprobe ma)" == mapped

[[ $failures == 0 ]] || { echo "$failures checks failed"; exit 1; }
