#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
build="${PELLUCOR_BUILD_DIR:-$here/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Only the programs that the demo runs; the test command builds everything else.
cmake --build "$build" -j "$(nproc)" \
  --target pellucor_screening pellucor_thermal_source pellucor_store_setting

exec bash scripts/demo.sh "$build" "$@"
