#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is needed, builds the
# natprobe command and runs `natprobe demo` (a reflector inside the process on
# 127.0.0.1 and 127.0.0.2, and every operation of the library against it).
#   sudo bash scripts/demo.sh
# Environment: NATPROBE_SKIP_INSTALL=1 skips scripts/install-deps.sh (it is also
# skipped when not root); JOBS=N overrides the build's parallelism.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "${root}"

if [[ ${NATPROBE_SKIP_INSTALL:-0} == 1 ]]; then
  echo "demo.sh: skipping the package install (NATPROBE_SKIP_INSTALL=1)"
elif [[ ${EUID} -ne 0 ]]; then
  echo "demo.sh: not root, so not installing packages; run scripts/install-deps.sh as root once"
else
  bash scripts/install-deps.sh
fi

build=build/demo
cmake -G Ninja -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DNATPROBE_BUILD_TESTS=OFF
ninja -C "${build}" -j "${JOBS:-$(nproc)}" natprobe_command
echo
exec "${build}/tools/natprobe/natprobe" demo
