#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, fuzz and
# benchmark it, natively and as a Windows cross build run under Wine.
# Run as root (CI does). One package a line, sorted: add yours in its place.
set -euo pipefail

if [[ ${EUID} -ne 0 ]]; then
  echo "install-deps.sh: run as root (apt-get install needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update

# miniupnpd is a lab tool only: tests/lab runs it inside a router namespace with a
# config of its own. Its package must never start the system's daemon, on install
# or later: debconf is answered "no start" before it asks, invoke-rc.d is refused
# for it during the install (an existing policy-rc.d is kept as it is), and the
# unit is masked afterwards.
printf '%s\n' 'miniupnpd miniupnpd/start_daemon boolean false' \
  'miniupnpd miniupnpd/force_igd_desc_v1 boolean false' | debconf-set-selections
policy=/usr/sbin/policy-rc.d
ownPolicy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\n# install-deps.sh: no miniupnpd service during the install\n[ "$1" = miniupnpd ] && exit 101\nexit 0\n' >"$policy"
  chmod 755 "$policy"
  ownPolicy=1
fi
trap '((ownPolicy)) && rm -f "$policy"' EXIT
# --no-upgrade: what is installed already stays as it is (no surprise upgrades of a
# developer's machine); recommends are kept, as Wine's start-up wants some of them.
apt-get install -y --no-upgrade \
  binutils-mingw-w64-x86-64 \
  clang \
  clang-format \
  cmake \
  coturn \
  default-jdk-headless \
  default-jre-headless \
  dpkg-dev \
  g++ \
  g++-mingw-w64-x86-64 \
  g++-mingw-w64-x86-64-posix \
  git \
  googletest \
  groff-base \
  iproute2 \
  libbenchmark-dev \
  libcli11-dev \
  libclang-rt-14-dev \
  libjstun-java \
  man-db \
  miniupnpc \
  miniupnpd-nftables \
  natpmpc \
  nftables \
  ninja-build \
  nlohmann-json3-dev \
  pkg-config \
  python3 \
  python3-pip \
  python3-pytest \
  python3-setuptools \
  python3-venv \
  python3-wheel \
  systemd \
  util-linux \
  wine \
  wine64 \
  zip

# The lab starts miniupnpd itself; the system's service stays off for good.
systemctl --root=/ mask miniupnpd.service >/dev/null 2>&1 || ln -sf /dev/null /etc/systemd/system/miniupnpd.service
if [[ -f /etc/default/miniupnpd ]]; then
  sed -i 's/^START_DAEMON=.*/START_DAEMON=0/' /etc/default/miniupnpd
fi
