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
