#!/usr/bin/env bash
# Checks the library's export surface against src/client/exports.txt, which is
# read afresh on every run, so the checks follow as exports are added.
#   check_exports.sh lists HEADER EXPORTS_TXT DEF MAP   the three lists agree
#   check_exports.sh so LIBRARY EXPORTS_TXT             nm -D shows exactly the list
#   check_exports.sh dll DLL OBJDUMP EXPORTS_TXT        export table and imports of the DLL
set -euo pipefail
export LC_ALL=C

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
  if [[ ${failures} -ne 0 ]]; then echo "${failures} check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

# "Name Ordinal" lines of exports.txt, comments and blank lines dropped, sorted by name.
read_exports() { grep -vE '^\s*(#|$)' "$1" | awk '{print $1, $2}' | sort; }

# Compares two sorted lists, printing what one has and the other lacks.
same_list() {  # what expected_file actual_file
  local extra missing
  missing=$(comm -23 "$2" "$3")
  extra=$(comm -13 "$2" "$3")
  [[ -z ${missing} ]] || fail "$1 lacks: $(echo ${missing})"
  [[ -z ${extra} ]] || fail "$1 has unexpected: $(echo ${extra})"
}

tmp=$(mktemp -d)
trap 'rm -rf "${tmp}"' EXIT

mode=${1:?mode}
case ${mode} in
  lists)
    header=$2 exports=$3 def=$4 map=$5
    # Every function the public header declares; the ordinals are their
    # alphabetical order, counted over all of them, not only the ones built yet.
    grep -oE '^NATPROBE_API[^(]*[[:space:]*]([A-Za-z0-9_]+)\(' "${header}" |
      sed -E 's/.*[[:space:]*]([A-Za-z0-9_]+)\($/\1/' | sort -u >"${tmp}/declared"
    count=$(wc -l <"${tmp}/declared")
    [[ ${count} -eq 11 ]] || fail "the header declares ${count} exports, not 11"
    awk '{print $1, NR}' "${tmp}/declared" | sort >"${tmp}/ordinals"
    read_exports "${exports}" >"${tmp}/listed"
    [[ -s ${tmp}/listed ]] || fail "exports.txt lists nothing"
    dups=$(awk '{print $1}' "${tmp}/listed" | uniq -d)
    [[ -z ${dups} ]] || fail "exports.txt lists twice: ${dups}"
    # Each listed export is declared and carries its alphabetical ordinal.
    comm -23 "${tmp}/listed" "${tmp}/ordinals" >"${tmp}/wrong"
    while read -r name ordinal; do
      want=$(awk -v n="${name}" '$1 == n {print $2}' "${tmp}/ordinals")
      if [[ -z ${want} ]]; then
        fail "exports.txt: ${name} is not declared in the header"
      else
        fail "exports.txt: ${name} has ordinal ${ordinal}, alphabetical order gives ${want}"
      fi
    done <"${tmp}/wrong"
    # The .def: "Name @N" after EXPORTS, same names and ordinals.
    grep -qE '^LIBRARY[[:space:]]+"?natprobe(\.dll)?"?' "${def}" || fail "natprobe.def: no LIBRARY natprobe.dll line"
    sed -n '/^EXPORTS/,$p' "${def}" | grep -E '^\s+[A-Za-z]' |
      sed -E 's/^\s*([A-Za-z0-9_]+)\s+@([0-9]+).*/\1 \2/' | sort >"${tmp}/def"
    same_list "natprobe.def (name ordinal)" "${tmp}/listed" "${tmp}/def"
    # The version script: the names between global: and local:, and local: *.
    sed -n '/global:/,/local:/p' "${map}" | grep -oE '^\s+[A-Za-z0-9_]+;' | tr -d ' \t;' |
      sort >"${tmp}/map"
    awk '{print $1}' "${tmp}/listed" >"${tmp}/names"
    same_list "natprobe.map" "${tmp}/names" "${tmp}/map"
    tr -d ' \t\n' <"${map}" | grep -qF 'local:*;' || fail "natprobe.map does not hide everything else (local: *;)"
    ;;
  so)
    library=$2 exports=$3
    read_exports "${exports}" | awk '{print $1}' >"${tmp}/names"
    nm -D --defined-only "${library}" | awk 'NF == 3 {print $3}' | sed 's/@.*//' | sort -u >"${tmp}/defined"
    same_list "nm -D --defined-only $(basename "${library}")" "${tmp}/names" "${tmp}/defined"
    ;;
  dll)
    dll=$2 objdump=$3 exports=$4
    read_exports "${exports}" >"${tmp}/listed"
    "${objdump}" -p "${dll}" >"${tmp}/dump"
    # "Ordinal Base N", then "[Ordinal/Name Pointer] Table" rows "[i] Name": ordinal = base + i.
    base=$(awk '/^Ordinal Base/ {print $3; exit}' "${tmp}/dump")
    [[ -n ${base} ]] || fail "no export table in $(basename "${dll}")"
    awk -v base="${base:-0}" '
      /^\[Ordinal\/Name Pointer\] Table/ {table = 1; next}
      table && /^[[:space:]]*\[/ {gsub(/[][]/, " "); print $2, $1 + base; next}
      table {table = 0}' "${tmp}/dump" | sort >"${tmp}/exported"
    same_list "export table of $(basename "${dll}") (name ordinal)" "${tmp}/listed" "${tmp}/exported"
    # Imports: system DLLs only; a GCC runtime DLL here means it was not linked in.
    awk '/DLL Name:/ {print tolower($3)}' "${tmp}/dump" | sort -u >"${tmp}/imports"
    [[ -s ${tmp}/imports ]] || fail "no import table found"
    while read -r imported; do
      case ${imported} in
        kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | advapi32.dll | bcrypt.dll | ntdll.dll) ;;
        *) fail "$(basename "${dll}") imports ${imported}, which is not a system DLL" ;;
      esac
    done <"${tmp}/imports"
    ;;
  *)
    echo "unknown mode ${mode}" >&2
    exit 2
    ;;
esac
finish
