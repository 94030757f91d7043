#!/usr/bin/env bash
# Checks a library's export surface against its export list (exports.txt), which
# is read afresh on every run, so the checks follow as exports are added.
#   check_exports.sh lists HEADER MACRO EXPORTS_TXT DEF MAP ORDINALS [COUNT]
#       the functions HEADER declares with MACRO, the list, and the .def and
#       version script the build wrote from it agree; ORDINALS is "alphabetical"
#       (ordinal = place in the alphabetical order of every declared name) or
#       "fixed" (any assignment, 1..N without a gap); COUNT: how many the header
#       must declare
#   check_exports.sh so LIBRARY EXPORTS_TXT [OTHER_EXPORTS_TXT]
#       nm -D shows exactly the list; with the other library's list, none of its
#       names is exported although the library holds their code (both libraries
#       link the whole core)
#   check_exports.sh dll DLL OBJDUMP EXPORTS_TXT [OTHER_EXPORTS_TXT]
#       the same for the DLL's export table (names and ordinals), and it imports
#       only system DLLs
set -euo pipefail
export LC_ALL=C

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
finish() {
  if [[ ${failures} -ne 0 ]]; then echo "${failures} check(s) failed" >&2; exit 1; fi
  echo "all checks passed"
}

# "Name Ordinal" lines of exports.txt, comments and blank lines dropped, sorted by name.
read_exports() { sed 's/#.*//' "$1" | awk 'NF {print $1, $2}' | sort; }

# Compares two sorted lists, printing what one has and the other lacks.
same_list() {  # what expected_file actual_file
  local extra missing
  missing=$(comm -23 "$2" "$3")
  extra=$(comm -13 "$2" "$3")
  [[ -z ${missing} ]] || fail "$1 lacks: $(echo ${missing})"
  [[ -z ${extra} ]] || fail "$1 has unexpected: $(echo ${extra})"
}

# not_exported WHAT EXPORTED_NAMES DEFINED_NAMES OTHER_EXPORTS_TXT: none of the
# other library's names is exported, and (when the library has a symbol table)
# at least one of them is defined inside it, so that hiding is what keeps them out.
not_exported() {
  local what=$1 exported=$2 defined=$3 other=$4 leaked inside
  read_exports "${other}" | awk '{print $1}' >"${tmp}/other"
  leaked=$(comm -12 "${exported}" "${tmp}/other")
  [[ -z ${leaked} ]] || fail "${what} exports the other library's $(tr '\n' ' ' <<<"${leaked}")"
  if [[ -s ${defined} ]]; then
    inside=$(comm -12 "${defined}" "${tmp}/other" | wc -l)
    [[ ${inside} -gt 0 ]] || fail "${what} holds none of the other library's functions: the check proves nothing"
    [[ -n ${leaked} ]] || echo "${what}: ${inside} of the other library's functions inside, none exported"
  else
    echo "${what}: no symbol table (stripped); only the export table was checked"
  fi
}

tmp=$(mktemp -d)
trap 'rm -rf "${tmp}"' EXIT

mode=${1:?mode}
case ${mode} in
  lists)
    header=$2 macro=$3 exports=$4 def=$5 map=$6 ordinals=$7 count=${8:-}
    library=$(basename "${def}" .def)
    # Every function the header declares with the macro (comments and preprocessor
    # lines left out), a declaration possibly broken over lines.
    perl -0777 -pe 's{/\*.*?\*/}{ }gs; s{//[^\n]*}{}g; s{^[ \t]*#[^\n]*}{}gm; s{\s+}{ }g' "${header}" |
      grep -oE "(^|[^A-Za-z0-9_])${macro} [^;(]*[ *]([A-Za-z0-9_]+) ?\(" |
      sed -E 's/.*[ *]([A-Za-z0-9_]+) ?\($/\1/' | sort -u >"${tmp}/declared"
    declared=$(wc -l <"${tmp}/declared")
    [[ ${declared} -gt 0 ]] || fail "the header declares nothing with ${macro}"
    [[ -z ${count} || ${declared} -eq ${count} ]] || fail "the header declares ${declared} exports, not ${count}"
    read_exports "${exports}" >"${tmp}/listed"
    awk '{print $1}' "${tmp}/listed" >"${tmp}/names"
    dups=$(uniq -d "${tmp}/names")
    [[ -z ${dups} ]] || fail "exports.txt lists twice: ${dups}"
    same_list "exports.txt (names)" "${tmp}/declared" "${tmp}/names"
    : >"${tmp}/wrong"
    case ${ordinals} in
      alphabetical)
        awk '{print $1, NR}' "${tmp}/declared" | sort >"${tmp}/ordinals"
        comm -23 "${tmp}/listed" "${tmp}/ordinals" | while read -r name ordinal; do
          want=$(awk -v n="${name}" '$1 == n {print $2}' "${tmp}/ordinals")
          [[ -z ${want} ]] || echo "exports.txt: ${name} has ordinal ${ordinal}, alphabetical order gives ${want}"
        done >"${tmp}/wrong"
        ;;
      fixed)
        # Ordinals are forever: no duplicate and no gap, so that a new export can
        # only take the next number.
        awk '{print $2}' "${tmp}/listed" | sort -n >"${tmp}/given"
        seq 1 "$(wc -l <"${tmp}/listed")" >"${tmp}/dense"
        diff -q "${tmp}/given" "${tmp}/dense" >/dev/null ||
          echo "exports.txt: the ordinals are not 1..$(wc -l <"${tmp}/listed") each once: $(tr '\n' ' ' <"${tmp}/given")" >"${tmp}/wrong"
        ;;
      *) echo "unknown ordinal rule ${ordinals}" >&2; exit 2 ;;
    esac
    while read -r line; do fail "${line}"; done <"${tmp}/wrong"
    # The .def: "LIBRARY <library>.dll", then "Name @N" after EXPORTS.
    grep -qE "^LIBRARY[[:space:]]+\"?${library}(\\.dll)?\"?[[:space:]]*\$" "${def}" ||
      fail "$(basename "${def}"): no LIBRARY ${library}.dll line"
    sed -n '/^EXPORTS/,$p' "${def}" | grep -E '^\s+[A-Za-z]' |
      sed -E 's/^\s*([A-Za-z0-9_]+)\s+@([0-9]+).*/\1 \2/' | sort >"${tmp}/def"
    same_list "$(basename "${def}") (name ordinal)" "${tmp}/listed" "${tmp}/def"
    # The version script: the names between global: and local:, and local: *.
    sed -n '/global:/,/local:/p' "${map}" | grep -oE '^\s+[A-Za-z0-9_]+;' | tr -d ' \t;' |
      sort >"${tmp}/map"
    same_list "$(basename "${map}")" "${tmp}/names" "${tmp}/map"
    tr -d ' \t\n' <"${map}" | grep -qF 'local:*;' || fail "$(basename "${map}") does not hide everything else (local: *;)"
    ;;
  so)
    library=$2 exports=$3 other=${4:-}
    read_exports "${exports}" | awk '{print $1}' >"${tmp}/names"
    nm -D --defined-only "${library}" | awk 'NF == 3 {print $3}' | sed 's/@.*//' | sort -u >"${tmp}/exported"
    same_list "nm -D --defined-only $(basename "${library}")" "${tmp}/names" "${tmp}/exported"
    if [[ -n ${other} ]]; then
      { nm --defined-only "${library}" 2>/dev/null || true; } | awk 'NF == 3 {print $3}' | sort -u >"${tmp}/defined"
      not_exported "$(basename "${library}")" "${tmp}/exported" "${tmp}/defined" "${other}"
    fi
    ;;
  dll)
    dll=$2 objdump=$3 exports=$4 other=${5:-}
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
    # iphlpapi.dll: the routes and addresses of the reachability check.
    awk '/DLL Name:/ {print tolower($3)}' "${tmp}/dump" | sort -u >"${tmp}/imports"
    [[ -s ${tmp}/imports ]] || fail "no import table found"
    while read -r imported; do
      case ${imported} in
        kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll | advapi32.dll | bcrypt.dll | ntdll.dll | iphlpapi.dll) ;;
        *) fail "$(basename "${dll}") imports ${imported}, which is not a system DLL" ;;
      esac
    done <"${tmp}/imports"
    if [[ -n ${other} ]]; then
      awk '{print $1}' "${tmp}/exported" | sort -u >"${tmp}/exported_names"
      # COFF symbol table rows end in the name ("[ 12](sec  1)...(scl   2) ... 0x... name").
      { "${objdump}" -t "${dll}" 2>/dev/null || true; } | awk '/\(sec +[1-9]/ {print $NF}' |
        sort -u >"${tmp}/defined"
      not_exported "$(basename "${dll}")" "${tmp}/exported_names" "${tmp}/defined" "${other}"
    fi
    ;;
  *)
    echo "unknown mode ${mode}" >&2
    exit 2
    ;;
esac
finish
