#!/usr/bin/env bash
# The manual pages of the build: each renders with man and with groff without a
# warning, natprobe(1) and natprobe-reflector(8) name every subcommand and option
# their program's --help lists, with its help text and examples
# (man_content_check.py), natprobe(3) declares exactly the exports of
# src/client/exports.txt and lists every NatType of the header, and
# natprobe-discovery(3) declares exactly those of src/discovery/exports.txt and
# lists every natprobe_status of its header.
#   man_test.sh MAN_DIR NATPROBE REFLECTOR SOURCE_DIR
set -euo pipefail
man_dir=$1
natprobe=$2
reflector=$3
source_dir=$4
failures=0
expect() {  # expect DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}

for page in natprobe.1 natprobe-reflector.8 natprobe.3 natprobe-discovery.3; do
  file=$man_dir/$page
  expect "$page exists, and its .gz" test -s "$file" -a -s "$file.gz"
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$file" 2>&1)
  expect "$page: groff -man -ww gives no warning${warnings:+: $warnings}" test -z "$warnings"
  lines=$(MANWIDTH=80 man -l "$file.gz" 2> /dev/null | wc -l)
  expect "$page: man -l renders it ($lines lines)" test "$lines" -gt 30
  expect "$page: the gzipped page is the page" cmp -s "$file" <(zcat "$file.gz")
done

# The words of a page without roff's escapes, for plain searches.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' "$man_dir/$1"; }
# option_names HELP: every option an entry of the help text names (-x,--extended).
option_names() {
  local names
  names=$(grep -E '^ {1,6}-' <<<"$1" | sed -E 's/^ +//; s/  .*//' | grep -oE -- '--?[A-Za-z][-A-Za-z]*')
  [[ -n $names ]] || { echo "no options found in a --help" >&2; return 1; }
  echo "$names"
}

top=$("$natprobe" --help)
subcommands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$top" | sed -nE 's/^  ([a-z][-a-z]*) .*/\1/p')
expect "natprobe --help lists subcommands" test -n "$subcommands"
page=$(plain natprobe.1)
options=$(option_names "$top")
for option in $options; do
  expect "natprobe.1 names $option" grep -qF -- "$option" <<<"$page"
done
for subcommand in $subcommands; do
  expect "natprobe.1 has a section for natprobe $subcommand" \
    grep -qE "^\.SS natprobe $subcommand( |$)" <<<"$page"
  options=$(option_names "$("$natprobe" "$subcommand" --help)")
  # Within that subcommand's own section.
  section=$(sed -n "/^\.SS natprobe $subcommand\( \|$\)/,/^\.S[SH] /p" <<<"$page")
  for option in $options; do
    expect "natprobe.1: natprobe $subcommand $option" grep -qF -- "$option" <<<"$section"
  done
done
expect "natprobe.1 has the exit codes" grep -q '^\.SH EXIT STATUS' <<<"$page"

page=$(plain natprobe-reflector.8)
options=$(option_names "$("$reflector" --help)")
for option in $options; do
  expect "natprobe-reflector.8 names $option" grep -qF -- "$option" <<<"$page"
done

# same_functions PAGE EXPORTS_TXT: the page's synopsis declares exactly the list's names.
same_functions() {
  local exports synopsis
  exports=$(sed 's/#.*//' "$source_dir/$2" | awk 'NF {print $1}' | sort)
  synopsis=$(plain "$1" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' |
    sed -nE 's/^\.B .* \**([A-Za-z0-9_]+)\(.*/\1/p' | sort)
  expect "$1 declares exactly the exports of $2" diff <(echo "$exports") <(echo "$synopsis")
}
same_functions natprobe.3 src/client/exports.txt
same_functions natprobe-discovery.3 src/discovery/exports.txt
while read -r name value; do
  expect "natprobe.3 lists $name ($value)" grep -qF ".BR $name \" ($value)\"" <<<"$(plain natprobe.3)"
done < <(sed -nE 's/^ *(Nat[A-Za-z]+) = ([0-9]+).*/\1 \2/p' "$source_dir/include/natprobe.h")
statuses=$(sed -n '/^typedef enum natprobe_status/,/^}/p' "$source_dir/include/natprobe_discovery.h" |
  sed -nE 's/^ *(NATPROBE_[A-Z_]+) = ([0-9]+).*/\1 \2/p')
expect "natprobe_discovery.h has status codes" test -n "$statuses"
while read -r name value; do
  expect "natprobe-discovery.3 lists $name ($value)" \
    grep -qF ".BR $name \" ($value)\"" <<<"$(plain natprobe-discovery.3)"
done <<<"$statuses"

# The content against the programs' --help as they are now: every option with its
# help text, every example with its description, one synopsis line per form.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
expect "natprobe.1 says what natprobe --help says" \
  python3 "$here/man_content_check.py" "$man_dir/natprobe.1" "$natprobe" --subcommands
expect "natprobe-reflector.8 says what natprobe-reflector --help says" \
  python3 "$here/man_content_check.py" "$man_dir/natprobe-reflector.8" "$reflector"

[[ $failures == 0 ]] || { echo "$failures checks failed"; exit 1; }
