#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it on the simulated camera:
#   bash scripts/run.sh [SCENE_FILE]
# Relative paths (SCENE_FILE, PELLUCOR_BUILD_DIR, PELLUCOR_DEMO_RUN_DIR) are taken from the
# folder it is called in, as scripts/demo.sh takes them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bash "$here/scripts/setup.sh"
build="${PELLUCOR_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
# Only the programs that the demo runs; the test command builds everything else.
cmake --build "$build" -j "$(nproc)" \
  --target pellucor_screening pellucor_thermal_source pellucor_store_setting

exec bash "$here/scripts/demo.sh" "$build" "$@"
