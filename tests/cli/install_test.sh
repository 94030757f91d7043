#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds the C hosts of both
# libraries against it twice, through find_package(natprobe COMPONENTS discovery)
# and through pkg-config, and runs them; a component the package does not have
# is not found.
#   install_test.sh BUILD_DIR SOURCE_DIR CC LIBDIR (lib, or lib/<multiarch> for /usr)
set -euo pipefail
build=$1
consumer=$2/tests/cli/consumer
cc=$3
libdir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log"
for file in include/natprobe.h include/natprobe_discovery.h bin/natprobe bin/natprobe-reflector \
            "$libdir/libnatprobe.so" "$libdir/libnatprobe-discovery.so" \
            "$libdir/cmake/natprobe/natprobeConfig.cmake" "$libdir/pkgconfig/natprobe.pc" \
            "$libdir/pkgconfig/natprobe-discovery.pc" \
            lib/systemd/system/natprobe-reflector.service etc/default/natprobe-reflector; do
  [[ -e $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done

echo "== find_package(natprobe COMPONENTS discovery)"
cmake -S "$consumer" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" > "$work/configure.log"
cmake --build "$work/cmake-host" > "$work/build.log"
"$work/cmake-host/host"
"$work/cmake-host/discovery-host"

echo "== find_package(natprobe COMPONENTS nosuch) is not found"
mkdir "$work/nosuch"
printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(nosuch LANGUAGES NONE)' \
  'find_package(natprobe 1.0 REQUIRED COMPONENTS discovery nosuch)' > "$work/nosuch/CMakeLists.txt"
if cmake -S "$work/nosuch" -B "$work/nosuch/build" -DCMAKE_PREFIX_PATH="$prefix" \
  > "$work/nosuch.log" 2>&1; then
  echo "find_package accepted a component natprobe does not have"; exit 1
fi
grep -q nosuch "$work/nosuch.log" || { cat "$work/nosuch.log"; exit 1; }

echo "== pkg-config natprobe"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion natprobe) == 1.* ]]
# The prefix is not one the dynamic linker searches: as the README says, the host
# records the library's folder (-Wl,-rpath) and then runs with no LD_LIBRARY_PATH.
# shellcheck disable=SC2046  # the flags are meant to split
"$cc" -Wall -Werror "$consumer/host.c" $(pkg-config --cflags --libs natprobe) \
  -Wl,-rpath,"$(pkg-config --variable=libdir natprobe)" -o "$work/pc-host"
env -u LD_LIBRARY_PATH "$work/pc-host"
[[ $(pkg-config --modversion natprobe-discovery) == 1.* ]]
# shellcheck disable=SC2046
"$cc" -Wall -Werror "$consumer/discovery_host.c" $(pkg-config --cflags --libs natprobe-discovery) \
  -Wl,-rpath,"$(pkg-config --variable=libdir natprobe-discovery)" -o "$work/pc-discovery-host"
env -u LD_LIBRARY_PATH "$work/pc-discovery-host"

echo "== the installed natprobe"
"$prefix/bin/natprobe" --version
