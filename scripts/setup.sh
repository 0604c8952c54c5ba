#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build clang-format
  libopencv-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libwebsocketpp-dev libasio-dev libcpp-httplib-dev
  libleveldb-dev libsnappy-dev libsqlite3-dev libpqxx-dev uuid-dev
  libeigen3-dev libzip-dev zip libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfaiss-dev liblapack-dev
  postgresql-15 python3 python3-websockets curl
  # The AArch64 build and its tests under emulation: the whole tree against an arm64 sysroot
  # that scripts/aarch64_sysroot.sh makes with mmdebstrap; GoogleTest's sources (googletest)
  # for runtime-only cross builds with cmake/aarch64-toolchain.cmake.
  g++-aarch64-linux-gnu qemu-user googletest mmdebstrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
