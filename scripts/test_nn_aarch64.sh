#!/usr/bin/env bash
# Builds the runtime (nn/) and its tests for AArch64 with the cross compiler and runs
# them under qemu-user: bash scripts/test_nn_aarch64.sh [BUILD_DIR [CTEST_ARGS...]].
# The build dir defaults to build/nn-aarch64; ctest arguments (such as -R) pass through.
# PELLUCOR_AARCH64_LAUNCHER names a compiler launcher (ccache) for the cross build;
# PELLUCOR_MODELS_DIR and PELLUCOR_TESTDATA_DIR move the networks and the test data
# (default: ../shared/models and ../shared/testdata beside the repository).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/nn-aarch64}"
[ $# -gt 0 ] && shift
jobs="${PELLUCOR_JOBS:-$(nproc)}"

launcher=()
if [ -n "${PELLUCOR_AARCH64_LAUNCHER:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$PELLUCOR_AARCH64_LAUNCHER"
            -DCMAKE_C_COMPILER_LAUNCHER="$PELLUCOR_AARCH64_LAUNCHER")
fi
data=()
[ -z "${PELLUCOR_MODELS_DIR:-}" ] || data+=(-DPELLUCOR_MODELS_DIR="$PELLUCOR_MODELS_DIR")
[ -z "${PELLUCOR_TESTDATA_DIR:-}" ] || data+=(-DPELLUCOR_TESTDATA_DIR="$PELLUCOR_TESTDATA_DIR")
cmake -S "$here/tests/nn/aarch64" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-toolchain.cmake" "${launcher[@]}" "${data[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 1200 "$@"
