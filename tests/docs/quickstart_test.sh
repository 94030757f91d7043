#!/usr/bin/env bash
# Runs the README's quick starts as a reader would type them: every ```sh block
# under a "<!-- quickstart: NAME -->" marker, in a scratch folder of its own,
# against this build installed into a scratch prefix (PATH, pkg-config and the
# dynamic linker point there; "sudo" runs the command as it is). A line that ends
# in "&" starts a server: its output goes to a log, and the next line runs once
# the log says the server is listening. Background servers end with the block.
#   quickstart_test.sh BUILD_DIR README LIBDIR [NAME...]
set -euo pipefail
build=$1
readme=$2
libdir=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"

# extract NAME: the block's lines, on stdout.
extract() {
  awk -v name="$1" '
    $0 == "<!-- quickstart: " name " -->" { armed = 1; next }
    armed && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }'
}

mapfile -t names < <(sed -n 's/^<!-- quickstart: \([a-z-]*\) -->$/\1/p' "$readme")
[[ ${#names[@]} -gt 0 ]] || { echo "no quick starts found in $readme"; exit 1; }
[[ $# -gt 0 ]] && names=("$@")

failed=0
for name in "${names[@]}"; do
  block=$(extract "$name" <"$readme")
  [[ -n $block ]] || { echo "quick start '$name': no sh block after its marker"; exit 1; }
  dir=$work/$name
  mkdir -p "$dir/home"
  script=$dir/run.sh
  {
    echo 'set -euo pipefail'
    echo 'sudo() { "$@"; }'
    echo 'trap '\''kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true'\'' EXIT'
    # wait_listening LOG: until the server's log says it listens (at most 30 s).
    echo 'wait_listening() { for _ in $(seq 300); do grep -q "listening" "$1" && return 0; sleep 0.1; done; cat "$1"; return 1; }'
    n=0
    while IFS= read -r line; do
      if [[ $line =~ ^(.*[^[:space:]])[[:space:]]+\&[[:space:]]*(#.*)?$ ]]; then
        n=$((n + 1))
        echo "${BASH_REMATCH[1]} >server$n.log 2>&1 &"
        echo "wait_listening server$n.log"
      else
        printf '%s\n' "$line"
      fi
    done <<<"$block"
  } >"$script"
  echo "== quick start '$name'"
  if (cd "$dir" && env HOME="$dir/home" PATH="$work/prefix/bin:$PATH" \
        PKG_CONFIG_PATH="$work/prefix/$libdir/pkgconfig" \
        LD_LIBRARY_PATH="$work/prefix/$libdir" bash "$script"); then
    echo "== quick start '$name' passed"
  else
    echo "== quick start '$name' FAILED; it ran:"
    cat "$script"
    failed=1
  fi
done
exit "$failed"
