#!/usr/bin/env bash
# packaging.deb installs and purges system packages, so a plain ctest (as root
# too) must skip it: without NATPROBE_REQUIRE_PACKAGES=1 the script exits 77 at
# once and says how to run it. The arguments lead nowhere (no source folder, no
# compiler), so a script that went on would fail at its build before any dpkg step.
#   deb_opt_in_test.sh DEB_TEST_SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set +e
out=$(env -u NATPROBE_REQUIRE_PACKAGES timeout 30 bash "$script" "$work/no-source" "$work/no-build" \
  0.0.0 /nonexistent/cc /nonexistent/c++ 2>&1)
code=$?
set -e
if [[ $code -ne 77 || $out != *"set NATPROBE_REQUIRE_PACKAGES=1 to run it"* ]]; then
  echo "FAIL: without NATPROBE_REQUIRE_PACKAGES: exit $code, output:"
  echo "$out"
  exit 1
fi
if [[ -e $work/no-build ]]; then
  echo "FAIL: the script went on to its build folder"
  exit 1
fi
echo "ok: skipped (77) without NATPROBE_REQUIRE_PACKAGES: $out"
