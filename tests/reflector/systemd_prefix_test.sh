#!/usr/bin/env bash
# The installed systemd unit names the program and the options file where
# `cmake --install --prefix DIR` puts them, not where the configured prefix
# would have: an install under another prefix (a staging tree, /opt/...) must
# not run or read anything of /usr/local.
# usage: systemd_prefix_test.sh BUILD-DIR WORK-DIR
# The tree goes under DESTDIR as well, so that a directory the build made
# absolute (/etc for a /usr prefix) still lands inside WORK-DIR.
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix "$prefix" --component reflector >"$work/install.log"
unit=$root$prefix/lib/systemd/system/natprobe-reflector.service
[[ -f $unit ]] || { echo "FAIL: no unit at $unit"; cat "$work/install.log"; exit 1; }
failures=0
program=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
options=$(sed -n 's/^EnvironmentFile=-//p' "$unit")
[[ $program == "$prefix/bin/natprobe-reflector" ]] ||
  { echo "FAIL: ExecStart runs $program, not $prefix/bin/natprobe-reflector"; failures=$((failures + 1)); }
[[ -x $root$program ]] || { echo "FAIL: $program was not installed"; failures=$((failures + 1)); }
[[ -f $root$options ]] || { echo "FAIL: EnvironmentFile $options was not installed"; failures=$((failures + 1)); }
grep -q "^# $options (NATPROBE_REFLECTOR_OPTIONS)" "$unit" ||
  { echo "FAIL: the unit's comment names another options file"; failures=$((failures + 1)); }
[[ $failures -eq 0 ]] || exit 1
echo "unit: $program, options $options"
