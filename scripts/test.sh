#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. Ends with CTest's summary.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh

build="${PELLUCOR_BUILD_DIR:-$here/build}"
jobs="${PELLUCOR_JOBS:-$(nproc)}"
# Further configure options, such as -DPELLUCOR_SANITIZE_ADDRESS=ON for a sanitizer run in a
# build directory of its own; a directory keeps the options it was first configured with.
read -r -a cmake_args <<<"${PELLUCOR_CMAKE_ARGS:-}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"

# Services the integration tests talk to (a PostgreSQL server of the tests' own), stopped
# again however the tests end.
source scripts/test_services.sh
trap 'pellucor_stop_test_services' EXIT
pellucor_start_test_services "$build/test-services"

cd "$build"
# Each test carries its own time limit (cmake/Testing.cmake).
ctest --output-on-failure -j "$jobs"
