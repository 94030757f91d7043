#!/usr/bin/env bash
# The bash completion against the built programs: every subcommand and every
# option that a --help lists is completed, option values are completed from the
# choices the help gives (and nothing else is offered in their place).
#   completion_test.sh COMPLETION_FILE NATPROBE REFLECTOR
# The values are checked against the programs themselves: each lowercase word of
# an option's help that the program takes as that option's value must be offered,
# and nothing else. Those runs (which end in a usage error) happen in a network
# namespace of their own, so that a word taken for a host name is never looked up.
set -euo pipefail
if [[ -z ${NATPROBE_COMPLETION_INSIDE:-} ]]; then
  for isolate in "unshare -n" "unshare -rn"; do
    if $isolate true 2>/dev/null; then
      NATPROBE_COMPLETION_INSIDE=1 exec $isolate bash "$0" "$@"
    fi
  done
  echo "note: no network namespace here (unshare -n); the value checks are left out"
  NATPROBE_COMPLETION_INSIDE=none
fi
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
  # Every option of an entry ("-4 Excludes: -6" and "--a ADDRESS, --b ADDRESS"
  # name two), and those the usage alone names (natprobe-reflector --version).
  names=$({
    grep -E '^ {1,6}-' <<<"$1" | sed -E 's/^ +//; s/  .*//'
    sed -n '1,/^$/p' <<<"$1" | grep -iE '^ *(usage:|natprobe)' || true
  } | grep -oE -- '(^|[][ |,])--?[A-Za-z0-9][-A-Za-z0-9]*' | sed -E 's/^[][ |,]//' | sort -u)
  [[ -n $names ]] || { echo "no options found in a --help" >&2; return 1; }
  echo "$names"
}
# value_options HELP: "OPTION" for each option whose entry gives it a value
# (a hint after its name), one a line.
value_options() {
  grep -E '^ {1,6}-' <<<"$1" | sed -E 's/^ +//; s/  .*//; s/ (Excludes|Needs): .*//' |
    sed -E 's/, (-)/\n\1/g' | awk 'NF > 1 { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}
# help_words_of HELP OPTION: the lowercase words of the option's entry (with its
# continuation lines) and of the usage's bracket for it, one a line.
help_words_of() {
  python3 -c '
import re, sys
option, text = sys.argv[1], sys.stdin.read()
found, inside = [], False
for line in text.splitlines():
    depth, body = len(line) - len(line.lstrip()), line.strip()
    if 1 <= depth <= 6 and body.startswith("-"):
        inside = option in re.split(r"[ ,]+", re.split(r" {2,}", body, maxsplit=1)[0])
    elif depth <= 6:
        inside = False
    if inside:
        found.append(body)
found += re.findall(r"\[" + re.escape(option) + r" [^]]*\]", text)
words = re.findall(r"(?<![A-Za-z0-9-])[a-z][-a-z0-9]*", " ".join(found))
print("\n".join(sorted(set(words))))
' "$2" <<<"$1"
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

# first_error COMMAND...: the first line the program writes to stderr.
first_error() { timeout 10 "$@" 2>&1 >/dev/null | head -n 1 || true; }
# check_values HELP "PREFIX" "TAIL": for each option of HELP that takes a value,
# PREFIX OPTION VALUE TAIL stops at the usage error of PREFIX TAIL exactly when the
# program takes VALUE; the completion must offer those help words and no others.
# An option whose check comes after that error (a made-up value gets as far) is
# left out: the program cannot tell us its values that way.
check_values() {
  local help=$1 prefix tail option baseline word expected offered
  read -r -a prefix <<<"$2"
  read -r -a tail <<<"$3"
  [[ -n $3 ]] || tail=("")
  baseline=$(first_error "${prefix[@]}" "${tail[@]}")
  for option in $(value_options "$help"); do
    if [[ $(first_error "${prefix[@]}" "$option" made-up-value "${tail[@]}") == "$baseline" ]]; then
      echo "note  ${prefix[*]} $option: a made-up value gets as far as '$baseline'; not checked"
      continue
    fi
    expected=""
    for word in $(help_words_of "$help" "$option"); do
      if [[ $(first_error "${prefix[@]}" "$option" "$word" "${tail[@]}") == "$baseline" ]]; then
        expected+="$word"$'\n'
      fi
    done
    expected=$(sort -u <<<"$expected" | sed '/^$/d')
    offered=$(complete_line "${prefix[@]}" "$option" "" | sort -u | sed '/^$/d')
    expect "${prefix[*]} $option <TAB> offers what the program takes: '${expected//$'\n'/ }'" \
      test "$offered" == "$expected"
  done
}
# check_flags HELP "PREFIX": after an option that takes no value the completion
# goes on as if it were not there.
check_flags() {
  local help=$1 prefix option values
  read -r -a prefix <<<"$2"
  values=" $(value_options "$help" | tr '\n' ' ') "
  for option in $(option_names "$help"); do
    [[ $values == *" $option "* || $option == -h || $option == --help || $option == --version ]] &&
      continue
    expect "${prefix[*]} $option <TAB> completes as ${prefix[*]} <TAB> does" \
      test "$(complete_line "${prefix[@]}" "$option" "")" == "$(complete_line "${prefix[@]}" "")"
  done
}
if [[ $NATPROBE_COMPLETION_INSIDE == 1 ]]; then
  for subcommand in $subcommands; do
    check_values "$(natprobe "$subcommand" --help)" "natprobe $subcommand" ""
  done
  # --threads 0 is a usage error of its own, reported after the options before it.
  check_values "$(natprobe-reflector --help)" "natprobe-reflector" "--threads 0"
fi
for subcommand in $subcommands; do
  check_flags "$(natprobe "$subcommand" --help)" "natprobe $subcommand"
done
check_flags "$(natprobe-reflector --help)" "natprobe-reflector"

[[ $failures == 0 ]] || { echo "$failures checks failed"; exit 1; }
