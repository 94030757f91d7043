#!/usr/bin/env bash
# The Debian packages on this machine: builds them with CPack from a Release build
# for /usr, checks their names, versions, dependencies and contents, installs them
# with dpkg -i, runs `natprobe demo`, the installed reflector and C hosts of both
# libraries built against libnatprobe-dev through pkg-config and through
# find_package, then removes
# them with dpkg -r (always: also when a step fails) and checks that nothing they
# installed is left behind.
#   deb_test.sh SOURCE_DIR BUILD_DIR VERSION CC CXX
# BUILD_DIR keeps the Release build between runs. It changes the machine's package
# database, so it runs only when asked: NATPROBE_REQUIRE_PACKAGES=1 (CI's linux
# stage sets it). Without it, it is skipped (77) before anything else; with it, it
# needs root and dpkg, and cannot run without them is a failure.
set -euo pipefail
source_dir=$1
build=$2
version=$3
cc=$4
cxx=$5
packages=(libnatprobe1 libnatprobe-discovery1 libnatprobe-dev natprobe natprobe-reflector)
jobs=${JOBS:-3}

say() { echo "deb_test: $*"; }
skip() {
  if [[ ${NATPROBE_REQUIRE_PACKAGES:-0} == 1 ]]; then
    say "FAILED: cannot run: $1 (NATPROBE_REQUIRE_PACKAGES=1)"
    exit 1
  fi
  say "skipped: $1"
  exit 77
}
if [[ ${NATPROBE_REQUIRE_PACKAGES:-0} != 1 ]]; then
  say "skipped: it installs and purges system packages; set NATPROBE_REQUIRE_PACKAGES=1 to run it"
  exit 77
fi
[[ ${EUID} -eq 0 ]] || skip "not root (dpkg -i needs it)"
for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-architecture flock pkg-config groff man; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done

# One run at a time on this machine (several worktrees build here), and never over
# packages that someone installed by hand: this test removes what it installs.
exec 9> /run/lock/natprobe-deb-test.lock
flock -w 600 9 || { say "FAILED: another run holds /run/lock/natprobe-deb-test.lock"; exit 1; }
status_of() { dpkg-query -W -f '${db:Status-Status}' "$1" 2> /dev/null || echo not-installed; }
for package in "${packages[@]}"; do
  status=$(status_of "$package")
  if [[ -n $status && $status != not-installed ]]; then
    skip "$package is $status here; this test will not replace or remove it"
  fi
done

work=$(mktemp -d)
reflector_pid=""
installed=0
cleanup() {
  local status=$?
  if [[ -n $reflector_pid ]]; then
    kill "$reflector_pid" 2> /dev/null || true
    wait "$reflector_pid" 2> /dev/null || true
  fi
  if [[ $installed == 1 ]]; then
    say "removing the packages after a failure"
    dpkg --purge "${packages[@]}" > /dev/null || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
started=$SECONDS

say "== build and pack (Release, prefix /usr, in $build)"
cmake -G Ninja -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNATPROBE_BUILD_TESTS=OFF -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" > "$work/configure.log"
ninja -C "$build" -j "$jobs" > "$work/build.log" || { cat "$work/build.log"; exit 1; }
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=()
for package in "${packages[@]}"; do
  deb=$work/debs/${package}_${version}-1_${arch}.deb
  [[ -f $deb ]] || { say "FAILED: no $deb; cpack made: $(ls "$work/debs")"; exit 1; }
  debs+=("$deb")
  printf '  %-40s %7d bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
made=("$work"/debs/*.deb)
[[ ${#made[@]} == "${#packages[@]}" ]] ||
  { say "FAILED: more packages than expected: $(ls "$work/debs")"; exit 1; }

say "== control fields and contents"
field() { dpkg-deb -f "$work/debs/${1}_${version}-1_${arch}.deb" "$2"; }
contents() { dpkg-deb -c "$work/debs/${1}_${version}-1_${arch}.deb" | awk '{print $6}' | sed 's|^\.||'; }
failures=0
expect() {  # expect DESCRIPTION COMMAND...: one check, reported by name
  if "${@:2}"; then echo "  ok    $1"; else echo "  FAIL  $1"; failures=$((failures + 1)); fi
}
has() { contents "$1" | grep -qx -- "$2"; }
lacks() { ! has "$@"; }
for package in "${packages[@]}"; do
  expect "$package: version $version-1" test "$(field "$package" Version)" == "$version-1"
  expect "$package: copyright" has "$package" "/usr/share/doc/$package/copyright"
done
expect "${#packages[@]} synopses of their own" test "$(for package in "${packages[@]}"; do
  field "$package" Description | head -1; done | sort -u | grep -vc 'built using CMake')" == "${#packages[@]}"
# dpkg-shlibdeps found the C and C++ run-times; the library itself is private to
# no one: only -dev needs it, the command links the code in.
expect "libnatprobe1 depends on libc6 (shlibdeps)" grep -q 'libc6 (>=' <<<"$(field libnatprobe1 Depends)"
expect "libnatprobe-discovery1 depends on libc6 and libstdc++6 (shlibdeps)" \
  grep -q 'libc6 (>=.*libstdc++6\|libstdc++6.*libc6 (>=' <<<"$(field libnatprobe-discovery1 Depends)"
expect "natprobe depends on libstdc++6 (shlibdeps)" grep -q 'libstdc++6' <<<"$(field natprobe Depends)"
expect "natprobe-reflector depends on libc6 (shlibdeps)" \
  grep -q 'libc6 (>=' <<<"$(field natprobe-reflector Depends)"
expect "libnatprobe-dev depends on exactly these libnatprobe1 and libnatprobe-discovery1" \
  test "$(field libnatprobe-dev Depends)" == \
  "libnatprobe1 (= $version-1), libnatprobe-discovery1 (= $version-1)"
# library package: one shared library each, with its shlibs line, and no link
for library in libnatprobe:libnatprobe1 libnatprobe-discovery:libnatprobe-discovery1; do
  name=${library%%:*} package=${library#*:}
  expect "$package has a shlibs file for $name.so.1" \
    grep -qx "$name 1 $package (>= $version-1)" \
    <(dpkg-deb --ctrl-tarfile "$work/debs/${package}_${version}-1_${arch}.deb" | tar -xO ./shlibs)
  expect "$package: $name.so.1 in /usr/lib/$multiarch" has "$package" "/usr/lib/$multiarch/$name.so.1"
  expect "$package: no unversioned link" lacks "$package" "/usr/lib/$multiarch/$name.so"
  expect "libnatprobe-dev: the unversioned link $name.so" has libnatprobe-dev "/usr/lib/$multiarch/$name.so"
done
for file in /usr/include/natprobe.h /usr/include/natprobe_discovery.h \
            "/usr/lib/$multiarch/pkgconfig/natprobe.pc" "/usr/lib/$multiarch/pkgconfig/natprobe-discovery.pc" \
            "/usr/lib/$multiarch/cmake/natprobe/natprobeConfig.cmake" \
            "/usr/lib/$multiarch/cmake/natprobe/natprobeDiscoveryTargets.cmake" \
            /usr/share/man/man3/natprobe.3.gz /usr/share/man/man3/natprobe-discovery.3.gz; do
  expect "libnatprobe-dev: $file" has libnatprobe-dev "$file"
done
for file in /usr/bin/natprobe /usr/share/man/man1/natprobe.1.gz \
            /usr/share/bash-completion/completions/natprobe; do
  expect "natprobe: $file" has natprobe "$file"
done
for file in /usr/bin/natprobe-reflector /usr/share/man/man8/natprobe-reflector.8.gz \
            /usr/share/bash-completion/completions/natprobe-reflector \
            /usr/lib/systemd/system/natprobe-reflector.service /etc/default/natprobe-reflector; do
  expect "natprobe-reflector: $file" has natprobe-reflector "$file"
done
reflector_control() {
  dpkg-deb --ctrl-tarfile "$work/debs/natprobe-reflector_${version}-1_${arch}.deb" | tar -xO "$1"
}
expect "natprobe-reflector: /etc/default/natprobe-reflector is its one conffile" \
  test "$(reflector_control ./conffiles)" == /etc/default/natprobe-reflector
# shellcheck disable=SC2016  # the unit's own variable, not this script's
expect "natprobe-reflector: the unit runs /usr/bin/natprobe-reflector" \
  grep -q '^ExecStart=/usr/bin/natprobe-reflector \$NATPROBE_REFLECTOR_OPTIONS$' \
  <(dpkg-deb --fsys-tarfile "$work/debs/natprobe-reflector_${version}-1_${arch}.deb" |
    tar -xO ./usr/lib/systemd/system/natprobe-reflector.service)
# Every file that `cmake --install` puts in place is in one of the packages: an
# install rule without a component would otherwise be dropped from them quietly.
DESTDIR=$work/tree cmake --install "$build" > /dev/null
(cd "$work/tree" && find . ! -type d | sed 's|^\.||' | sort) > "$work/installed.list"
for package in "${packages[@]}"; do contents "$package"; done | grep -v '/$' |
  grep -v '^/usr/share/doc/' | sort > "$work/packaged.list"
expect "the packages hold exactly what cmake --install installs" \
  diff "$work/installed.list" "$work/packaged.list"
[[ $failures == 0 ]] || { say "FAILED: $failures checks of the packages"; exit 1; }

say "== dpkg -i"
# What exists before, so that afterwards only the packages' own paths must be gone.
for package in "${packages[@]}"; do contents "$package"; done | sed 's|/$||' | grep . | sort -u \
  > "$work/paths.list"
while read -r path; do [[ -e $path || -L $path ]] && echo "$path"; done < "$work/paths.list" \
  > "$work/before.list"
installed=1
dpkg -i "${debs[@]}" > "$work/dpkg-install.log" || { cat "$work/dpkg-install.log"; exit 1; }
for package in "${packages[@]}"; do
  expect "$package installed" test "$(status_of "$package")" == installed
done
expect "dpkg knows /etc/default/natprobe-reflector as a conffile" \
  grep -q '^ /etc/default/natprobe-reflector [0-9a-f]\{32\}' \
  <(dpkg-query -W -f '${Conffiles}\n' natprobe-reflector)
# With a merged /usr, /lib/<multiarch> is the same folder as /usr/lib/<multiarch>.
expect "ldconfig knows libnatprobe.so.1" grep -Eq "libnatprobe.so.1 .*=> (/usr)?/lib/$multiarch/" \
  <(ldconfig -p)
expect "ldconfig knows libnatprobe-discovery.so.1" \
  grep -Eq "libnatprobe-discovery.so.1 .*=> (/usr)?/lib/$multiarch/" <(ldconfig -p)

say "== natprobe demo (the installed command)"
/usr/bin/natprobe demo --quiet > "$work/demo.log" 2>&1 || { cat "$work/demo.log"; exit 1; }
expect "natprobe demo: all 6 operations answered" grep -q "All 6 operations got their answer" \
  "$work/demo.log"
expect "natprobe --version is $version" test "$(/usr/bin/natprobe --version)" == "natprobe $version"

say "== manual pages and completion (installed)"
for page in man1/natprobe.1.gz man8/natprobe-reflector.8.gz man3/natprobe.3.gz man3/natprobe-discovery.3.gz; do
  zcat "/usr/share/man/$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2> "$work/groff.log" || true
  expect "$page renders without warnings" test ! -s "$work/groff.log"
  expect "man -l $page" test "$(MANWIDTH=80 man -l "/usr/share/man/$page" 2> /dev/null | wc -l)" -gt 20
done
completed=$(bash -c 'source /usr/share/bash-completion/completions/natprobe
  COMP_WORDS=(natprobe ma); COMP_CWORD=1; _natprobe; echo "${COMPREPLY[*]}"')
expect "the installed completion completes natprobe ma -> mapped" test "$completed" == mapped

say "== a C host against libnatprobe-dev and the installed reflector"
/usr/bin/natprobe-reflector --port 0 > "$work/reflector.log" 2>&1 &
reflector_pid=$!
for _ in $(seq 300); do
  [[ $(grep -c '^listening on' "$work/reflector.log") -ge 4 ]] && break
  sleep 0.1
done
port=$(sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/reflector.log" | head -1)
[[ -n $port ]] || { cat "$work/reflector.log"; say "FAILED: the reflector did not start"; exit 1; }
host_source=$source_dir/tests/packaging/host
# pkg-config and CMake look in their default places only: no variable points here.
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR CMAKE_PREFIX_PATH natprobe_DIR
expect "pkg-config: libdir is /usr/lib/$multiarch" \
  test "$(realpath -m "$(pkg-config --variable=libdir natprobe)")" == "/usr/lib/$multiarch"
# shellcheck disable=SC2046  # the flags are meant to split
"$cc" -Wall -Wextra -Werror "$host_source/host.c" $(pkg-config --cflags --libs natprobe) \
  -o "$work/pc-host"
expect "the pkg-config host loads the installed library" \
  grep -Eq "libnatprobe.so.1 => (/usr)?/lib/$multiarch/libnatprobe.so.1" <(ldd "$work/pc-host")
expect "the pkg-config host against the reflector" "$work/pc-host" "127.0.0.1:$port"
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror "$source_dir/tests/cli/consumer/discovery_host.c" \
  $(pkg-config --cflags --libs natprobe-discovery) -o "$work/pc-discovery-host"
expect "the pkg-config discovery host loads the installed library" \
  grep -Eq "libnatprobe-discovery.so.1 => (/usr)?/lib/$multiarch/libnatprobe-discovery.so.1" \
  <(ldd "$work/pc-discovery-host")
expect "the pkg-config discovery host runs" "$work/pc-discovery-host"
cmake -S "$host_source" -B "$work/cmake-host" -DCMAKE_C_COMPILER="$cc" > "$work/host-configure.log"
cmake --build "$work/cmake-host" > "$work/host-build.log"
expect "find_package found /usr/lib/$multiarch/cmake/natprobe" \
  grep -qx "natprobe_DIR:PATH=/usr/lib/$multiarch/cmake/natprobe" "$work/cmake-host/CMakeCache.txt"
expect "the find_package host against the reflector" "$work/cmake-host/host" "127.0.0.1:$port"
expect "the find_package discovery host runs" "$work/cmake-host/discovery-host"
kill "$reflector_pid"
wait "$reflector_pid" || true
reflector_pid=""
expect "the reflector answered the hosts" grep -q ' stopped: [1-9][0-9]* datagrams' "$work/reflector.log"

say "== dpkg -r, and nothing left behind"
for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u > "$work/dpkg-L.list"
dpkg -r "${packages[@]}" > "$work/dpkg-remove.log" || { cat "$work/dpkg-remove.log"; exit 1; }
if ! grep -qxF /etc/default/natprobe-reflector "$work/before.list"; then
  expect "dpkg -r keeps the conffile" test -f /etc/default/natprobe-reflector
fi
# Configuration files stay after dpkg -r by design; --purge takes them too.
dpkg --purge "${packages[@]}" > "$work/dpkg-purge.log" 2>&1 || { cat "$work/dpkg-purge.log"; exit 1; }
installed=0
left=()
while read -r path; do
  [[ $path != /. ]] || continue  # dpkg -L may name the root itself
  [[ -e $path || -L $path ]] || continue
  grep -qxF -- "$path" "$work/before.list" || left+=("$path")
done < "$work/dpkg-L.list"
expect "every path the packages installed is gone (${#left[@]} left: ${left[*]:-none})" \
  test "${#left[@]}" == 0
for package in "${packages[@]}"; do
  status=$(status_of "$package")
  expect "$package is not installed (${status:-not-installed})" \
    test "${status:-not-installed}" == not-installed
done
expect "ldconfig forgot libnatprobe.so.1 and libnatprobe-discovery.so.1" \
  bash -c '! ldconfig -p | grep -Eq "libnatprobe(-discovery)?.so.1"'
say "done in $((SECONDS - started)) s"
[[ $failures == 0 ]] || { say "FAILED: $failures checks"; exit 1; }
