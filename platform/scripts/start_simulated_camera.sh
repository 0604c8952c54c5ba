#!/bin/sh
# Starts the simulated camera for one run of the screening program (see platform/README.md):
#   start_simulated_camera.sh --run-dir DIR --build BUILD_DIR [--scene FILE] [--corridor 0|1]
#                             [--xoff N] [--yoff N] [--fps N] [-- THERMAL_SOURCE_OPTIONS...]
# Installs the camera scripts into DIR/camera_scripts, starts the thermal source in the
# background (pid in DIR/thermal_source.pid, output in DIR/thermal_source.log) and writes
# DIR/camera.env, to be sourced by the shell that starts the screening program.
set -e
usage() { sed -n '2,8p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
run=; build=; scene=; fps=9; install_args=
while [ $# -gt 0 ]; do
  case "$1" in
    --run-dir) run=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --scene) scene=$2; shift 2 ;;
    --fps) fps=$2; shift 2 ;;
    --corridor|--xoff|--yoff) install_args="$install_args $1 $2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ -n "$run" ] && [ -n "$build" ] || usage
source_bin="$build/platform/pellucor_thermal_source"
[ -x "$source_bin" ] || { echo "no $source_bin: build the target pellucor_thermal_source" >&2; exit 1; }
mkdir -p "$run/snapshots" "$run/logs" "$run/config"
run=$(cd "$run" && pwd)
if [ -n "$scene" ]; then
  [ -r "$scene" ] || { echo "cannot read scene $scene" >&2; exit 1; }
  scene=$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")
fi
# shellcheck disable=SC2086
sh "$here/install_camera_scripts.sh" "$run/camera_scripts" $install_args
epoch=$(date +%s.%N)
fifo="$run/thermal.fifo"

quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
{
  echo "export PELLUCOR_SCRIPT_DIR=$(quote "$run/camera_scripts/")"
  echo "export PELLUCOR_THERMAL_FIFO=$(quote "$fifo")"
  echo "export PELLUCOR_SCENE_EPOCH=$epoch"
  echo "export PELLUCOR_SIM_SNAPSHOT_DIR=$(quote "$run/snapshots")"
  echo "export PELLUCOR_LOG_DIR=$(quote "$run/logs/")"
  echo "export PELLUCOR_CONFIG_DIR=$(quote "$run/config")"
  [ -z "$scene" ] || echo "export PELLUCOR_SIM_SCENE=$(quote "$scene")"
} > "$run/camera.env"

# PELLUCOR_EMULATOR (blank-separated words, such as "qemu-aarch64 -L SYSROOT") runs a tree
# built for another processor through its emulator.
emulator=${PELLUCOR_EMULATOR:-}
# shellcheck disable=SC2086
if [ -n "$scene" ]; then
  PELLUCOR_SCENE_EPOCH=$epoch $emulator "$source_bin" --fifo "$fifo" --scene "$scene" --fps "$fps" \
    --script-dir "$run/camera_scripts" "$@" > "$run/thermal_source.log" 2>&1 &
else
  PELLUCOR_SCENE_EPOCH=$epoch $emulator "$source_bin" --fifo "$fifo" --fps "$fps" \
    --script-dir "$run/camera_scripts" "$@" > "$run/thermal_source.log" 2>&1 &
fi
echo $! > "$run/thermal_source.pid"
echo "simulated camera running: . $run/camera.env before starting the program;"
echo "stop it with: sh $here/stop_simulated_camera.sh $run"
