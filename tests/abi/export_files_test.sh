#!/usr/bin/env bash
# cmake/export_files.cmake: the .def and version script it writes from a list,
# and the lists it refuses (the build then stops instead of linking a library
# with a wrong export table).
#   export_files_test.sh CMAKE EXPORT_FILES_SCRIPT
set -euo pipefail
cmake=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

run() {  # run LIST_TEXT: writes the list, runs the script; its output in $work/out
  printf '%b' "$1" >"$work/exports.txt"
  rm -f "$work/out.def" "$work/out.map"
  "$cmake" -DLIST="$work/exports.txt" -DLIBRARY=example.dll -DDEF="$work/out.def" \
    -DMAP="$work/out.map" -P "$script" >"$work/out" 2>&1
}

# A list with a comment, a blank line and a trailing comment gives exactly these files.
if run '# a comment\n\nalpha 2\nbeta 1   # trailing words\n'; then
  expected_def=$'LIBRARY example.dll\nEXPORTS\n    alpha @2\n    beta @1'
  expected_map=$'{\n  global:\n    alpha;\n    beta;\n  local:\n    *;\n};'
  [[ $(cat "$work/out.def") == "$expected_def" ]] || { echo "FAIL: the .def is"; cat "$work/out.def"; failures=$((failures + 1)); }
  [[ $(cat "$work/out.map") == "$expected_map" ]] || { echo "FAIL: the map is"; cat "$work/out.map"; failures=$((failures + 1)); }
else
  echo "FAIL: a good list was refused:"; cat "$work/out"; failures=$((failures + 1))
fi

# list text | what the refusal must say
refused=(
  'alpha 1\nalpha 2\n|alpha is listed twice'
  'alpha 1\nbeta 1\n|ordinal 1 is given twice'
  'alpha\n|is not .Name Ordinal.'
  'alpha 0\n|is not .Name Ordinal.'
  'alpha one\n|is not .Name Ordinal.'
  'al-pha 1\n|is not .Name Ordinal.'
  '# nothing\n|lists no export'
)
for case in "${refused[@]}"; do
  list=${case%%|*} message=${case#*|}
  if run "$list"; then
    echo "FAIL: accepted: $(printf '%b' "$list" | tr '\n' ';')"; failures=$((failures + 1))
  elif ! grep -q -- "$message" "$work/out"; then
    echo "FAIL: refused without '$message':"; cat "$work/out"; failures=$((failures + 1))
  elif [[ -e $work/out.def || -e $work/out.map ]]; then
    echo "FAIL: a refused list still wrote files"; failures=$((failures + 1))
  else
    echo "ok    refused: $(printf '%b' "$list" | tr '\n' ';') ($message)"
  fi
done
[[ $failures == 0 ]] || { echo "$failures checks failed"; exit 1; }
echo "all checks passed"
