#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, then builds the C host against it
# twice, through find_package(natprobe) and through pkg-config, and runs both.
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
for file in include/natprobe.h bin/natprobe bin/natprobe-reflector "$libdir/libnatprobe.so" \
            "$libdir/cmake/natprobe/natprobeConfig.cmake" "$libdir/pkgconfig/natprobe.pc" \
            lib/systemd/system/natprobe-reflector.service etc/default/natprobe-reflector; do
  [[ -e $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done

echo "== find_package(natprobe)"
cmake -S "$consumer" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" > "$work/configure.log"
cmake --build "$work/cmake-host" > "$work/build.log"
"$work/cmake-host/host"

echo "== pkg-config natprobe"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion natprobe) == 1.* ]]
# The prefix is not one the dynamic linker searches: as the README says, the host
# records the library's folder (-Wl,-rpath) and then runs with no LD_LIBRARY_PATH.
# shellcheck disable=SC2046  # the flags are meant to split
"$cc" -Wall -Werror "$consumer/host.c" $(pkg-config --cflags --libs natprobe) \
  -Wl,-rpath,"$(pkg-config --variable=libdir natprobe)" -o "$work/pc-host"
env -u LD_LIBRARY_PATH "$work/pc-host"

echo "== the installed natprobe"
"$prefix/bin/natprobe" --version
