#!/usr/bin/env bash
# The Windows package: packs the cross build with CPack, checks that the zip holds
# what a Windows host needs (both DLLs, their import libraries and .def files, and
# the example hosts the build made, named in NATPROBE_PACKED_EXAMPLES), then
# builds the C hosts of both libraries from the unpacked zip with mingw-w64,
# through find_package(natprobe COMPONENTS discovery) and through pkg-config,
# and runs them under Wine.
#   package_test.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE WINE_RUNNER
set -euo pipefail
build=$1
consumer=$2/tests/cli/consumer
toolchain=$3
wine_run=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# (natprobe_DIR names the package folder: the toolchain re-roots CMAKE_PREFIX_PATH
# under the mingw sysroot.)
# The build's own Wine prefix: the consumer's folder must not get a new one.
export NATPROBE_WINEPREFIX=${NATPROBE_WINEPREFIX:-$build/wineprefix}

cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work" > "$work/cpack.log"
zip=$(ls "$work"/natprobe-*-win64.zip)
cmake -E tar tf "$zip" > "$work/list"
examples=()
for example in ${NATPROBE_PACKED_EXAMPLES:-}; do examples+=("bin/$example"); done
for entry in bin/natprobe.dll lib/libnatprobe.dll.a include/natprobe.h lib/natprobe.def \
             bin/natprobe-discovery.dll lib/libnatprobe-discovery.dll.a include/natprobe_discovery.h \
             lib/natprobe-discovery.def bin/natprobe.exe bin/natprobe-reflector.exe \
             lib/cmake/natprobe/natprobeConfig.cmake lib/cmake/natprobe/natprobeDiscoveryTargets.cmake \
             lib/pkgconfig/natprobe.pc lib/pkgconfig/natprobe-discovery.pc "${examples[@]}"; do
  grep -q "/$entry\$" "$work/list" || { echo "missing from the zip: $entry"; exit 1; }
done
echo "zip holds: $(grep -v '/$' "$work/list" | sed 's|^[^/]*/||' | tr '\n' ' ')"
(cd "$work" && cmake -E tar xf "$zip")
prefix=$(dirname "$(ls -d "$work"/natprobe-*-win64/include)")

echo "== find_package(natprobe COMPONENTS discovery)"
cmake -S "$consumer" -B "$work/cmake-host" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dnatprobe_DIR="$prefix/lib/cmake/natprobe" > "$work/configure.log"
cmake --build "$work/cmake-host" > "$work/build.log"
# Windows finds a DLL beside the program.
cp "$prefix/bin/natprobe.dll" "$prefix/bin/natprobe-discovery.dll" "$work/cmake-host/"
"$wine_run" "$work/cmake-host/host.exe"
"$wine_run" "$work/cmake-host/discovery-host.exe"

echo "== pkg-config natprobe"
# Inside the consumer's build folder, where wine-run.sh looks for a build.
pc_host=$work/cmake-host/pc-host
mkdir "$pc_host"
# shellcheck disable=SC2046  # the flags are meant to split
x86_64-w64-mingw32-gcc-posix -Wall -Werror "$consumer/host.c" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR= pkg-config --cflags --libs natprobe) \
  -o "$pc_host/host.exe"
# shellcheck disable=SC2046
x86_64-w64-mingw32-gcc-posix -Wall -Werror "$consumer/discovery_host.c" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR= pkg-config --cflags --libs natprobe-discovery) \
  -o "$pc_host/discovery-host.exe"
cp "$prefix/bin/natprobe.dll" "$prefix/bin/natprobe-discovery.dll" "$pc_host/"
"$wine_run" "$pc_host/host.exe"
"$wine_run" "$pc_host/discovery-host.exe"

echo "== the packed natprobe.exe"
cp "$prefix/bin/natprobe.exe" "$pc_host/"
"$wine_run" "$pc_host/natprobe.exe" --version
