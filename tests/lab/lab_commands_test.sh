#!/usr/bin/env bash
# What lab.sh says and runs, with a stand-in for lab_host that answers every check
# at once and writes down which it was asked for (no library, no timing):
# - `run --loss` checks the probe alone and says why; `--checks full` still runs
#   every check under loss; without loss every check runs;
# - `up` says what it built, and `down` removes it.
# Needs root, like the lab (77 = skipped; NATPROBE_REQUIRE_LAB=1 makes it a failure).
#   lab_commands_test.sh REFLECTOR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$here/lab.sh
reflector=$1
work=$(mktemp -d)
chmod 755 "$work"
prefix="nplc$$"
trap 'bash "$lab" down --prefix "$prefix" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
bash "$lab" check >/dev/null 2>&1 || exec bash "$lab" check

# The stand-in: one PASS-shaped line per check of lab_host, and its name in a log.
cat >"$work/host" <<HOST
#!/usr/bin/env bash
echo "\$1" >>"$work/calls"
case \$1 in
  probe) echo "name=NatFullCone ms=1" ;;
  random-port) echo 20000 ;;
  query) echo "rc=0 address=203.0.113.1 port=20000" ;;
  socket) echo "parsed=1 answered=1 address=203.0.113.1 port=20000" ;;
esac
HOST
chmod 755 "$work/host"

failures=0
expect() {
  if "${@:2}"; then echo "ok    $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}
# run_lab ARGS...: lab.sh run full-cone ARGS with the stand-in; the checks it was
# asked for on one line, its stderr in $work/err.
run_lab() {
  : >"$work/calls"
  NATPROBE_LAB_HOST=$work/host NATPROBE_REFLECTOR=$reflector \
    bash "$lab" run full-cone --format classic "$@" >"$work/out" 2>"$work/err" || true
  grep -v random-port "$work/calls" | tr '\n' ' ' | sed 's/ $//'
}

# args|checks asked for|whether the loss note is said
cases=(
  "|probe query socket|no"
  "--loss 30|probe|yes"
  "--loss 30 --checks full|probe query socket|no"
  "--loss 0|probe query socket|no"
  "--checks probe|probe|no"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r args want note <<<"$entry"
  # shellcheck disable=SC2086  # the arguments split on purpose
  got=$(run_lab $args)
  expect "run ${args:-(no options)}: checks '$want' (got '$got')" test "$got" == "$want"
  said=no
  grep -q "under loss only the probe is checked" "$work/err" && said=yes
  expect "run ${args:-(no options)}: the loss note said: $note" test "$said" == "$note"
done

out=$(NATPROBE_REFLECTOR=$reflector bash "$lab" up full-cone --prefix "$prefix" --loss 10 2>&1)
expect "up says what it built: $(head -n 1 <<<"$out")" \
  grep -qE "^lab full-cone is up \(prefix $prefix\): namespaces $prefix-client $prefix-router $prefix-server$" <<<"$out"
expect "up names the server, the loss and how to remove it" \
  grep -qzE "natprobe-reflector on 198\.51\.100\.10 .*loss: 10 %.*lab\.sh down --prefix $prefix" <<<"$out"
bash "$lab" down --prefix "$prefix"
expect "down removes what up built" test ! -e "/run/netns/$prefix-client"

[[ $failures == 0 ]] || { echo "$failures checks failed"; exit 1; }
