#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine: the build's
# CMAKE_CROSSCOMPILING_EMULATOR.
#   wine-run.sh PROGRAM.exe [ARGS...]   run it, with its exit status
#   wine-run.sh --init BUILD_DIR        only create the build's Wine prefix
# Each build folder gets its own prefix (BUILD_DIR/wineprefix), created on first
# use under a lock, so that tests started in parallel never race to create it.
# NATPROBE_WINEPREFIX overrides the prefix.
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: wine-run.sh PROGRAM [ARGS...] | wine-run.sh --init BUILD_DIR" >&2
  exit 2
fi

# Debian's /usr/bin/wine is a wrapper that falls back to wine64 when there is no
# 32-bit Wine; calling wine64 directly skips its "wine32 is missing" hint.
wine=/usr/lib/wine/wine64
[[ -x ${wine} ]] || wine=$(command -v wine64 || command -v wine)

build_root() {  # the nearest folder upwards holding CMakeCache.txt
  local dir
  dir=$(cd "$1" && pwd)
  while [[ ${dir} != / && ! -f ${dir}/CMakeCache.txt ]]; do dir=$(dirname "${dir}"); done
  [[ -f ${dir}/CMakeCache.txt ]] || { echo "wine-run.sh: no build folder above $1" >&2; exit 2; }
  echo "${dir}"
}

init_only=0
if [[ $1 == --init ]]; then
  init_only=1
  root=$(build_root "${2:?--init needs the build folder}")
else
  root=$(build_root "$(dirname "$1")")
fi

export WINEPREFIX=${NATPROBE_WINEPREFIX:-${root}/wineprefix}
export WINEARCH=win64
export WINEDEBUG=-all
export WINELOADER=${wine}
# No Mono or Gecko installer dialogs, and no display for any window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f ${WINEPREFIX}/system.reg ]]; then
  mkdir -p "$(dirname "${WINEPREFIX}")"
  exec 9>"${WINEPREFIX}.lock"
  flock 9
  if [[ ! -f ${WINEPREFIX}/system.reg ]]; then
    "${wine}" wineboot --init >/dev/null 2>&1 </dev/null
    # wineboot returns before the registry is on disk; wait for the server.
    WINEPREFIX=${WINEPREFIX} "$(dirname "${wine}")/wineserver" -w
  fi
  flock -u 9
  exec 9>&-
fi
[[ ${init_only} -eq 1 ]] && exit 0

exec "${wine}" "$@"
