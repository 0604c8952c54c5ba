#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test; then the same for the camera's
# processor: the whole tree cross-built for AArch64 in $build/aarch64 and every test run there
# under qemu-user (PELLUCOR_AARCH64=0 leaves that part out). Ends with CTest's summaries.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
# Formatting first: it takes seconds, and a tree that differs fails before a long build.
bash scripts/check_format.sh

build="${PELLUCOR_BUILD_DIR:-$here/build}"
jobs="${PELLUCOR_JOBS:-$(nproc)}"
# Further configure options, such as -DPELLUCOR_SANITIZE_ADDRESS=ON for a sanitizer run in a
# build directory of its own; a directory keeps the options it was first configured with.
read -r -a cmake_args <<<"${PELLUCOR_CMAKE_ARGS:-}"
# CI builds with warnings as errors, so that the tree stays warning-free.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLUCOR_WARNINGS_AS_ERRORS=ON "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"

# Services the integration tests talk to (a PostgreSQL server of the tests' own), stopped
# again however the tests end.
source scripts/test_services.sh
trap 'pellucor_stop_test_services' EXIT
pellucor_start_test_services "$build/test-services"

status=0
# Each test carries its own time limit (cmake/Testing.cmake).
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=$?

if [ "${PELLUCOR_AARCH64:-1}" != 0 ]; then
  # The sysroot is made once and kept (in the cache folder unless PELLUCOR_AARCH64_SYSROOT
  # names one); the toolchain file reads it from the environment.
  PELLUCOR_AARCH64_SYSROOT="$(bash scripts/aarch64_sysroot.sh)"
  export PELLUCOR_AARCH64_SYSROOT
  cross="$build/aarch64"
  cmake -S . -B "$cross" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLUCOR_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-sysroot-toolchain.cmake"
  cmake --build "$cross" -j "$jobs"
  # The test programs' time limits are scaled for the emulator in the tree itself.
  (cd "$cross" && ctest --output-on-failure -j "$jobs") || status=$?
fi
exit "$status"
