#!/usr/bin/env bash
# Installs the binding as a user would, with pip into a fresh virtual environment
# (offline: Debian's setuptools and wheel, no index), then runs its tests with
# pytest against the build's library and reflector, and the discovery library
# that NATPROBE_DISCOVERY_LIBRARY names.
#   run_tests.sh LIBRARY REFLECTOR [PYTHON]   (PYTHON: /usr/bin/python3, Debian's)
set -euo pipefail
library=$1
reflector=$2
python=${3:-/usr/bin/python3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy, so that the build leaves nothing (build/, *.egg-info) in the source tree.
cp -r "$here/.." "$work/src"
rm -rf "$work/src/tests" "$work/src/build" "$work"/src/src/*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$work/src"
cd "$work"  # not the source folder: "import natprobe" must find the installed package
: "${NATPROBE_DISCOVERY_LIBRARY:?must name the discovery library (ctest sets it)}"
NATPROBE_LIBRARY=$library NATPROBE_REFLECTOR=$reflector \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$here"
