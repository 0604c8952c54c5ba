#!/usr/bin/env bash
# Runs the screening program on the simulated camera:
#   scripts/demo.sh BUILD_DIR [SCENE_FILE]
# Everything lives under run/ in the repository: the settings store, the logs, the camera
# scripts, the thermal pipe and the overlay snapshots. Ctrl-C stops it all.
#
# Environment: PELLUCOR_DEMO_WS_PORT, PELLUCOR_DEMO_HTTP_PORT (default 8091 and 8090 when
# free, else any free port), PELLUCOR_DEMO_FPS (thermal frames per second, default 9),
# PELLUCOR_DEMO_CORRIDOR=1 (the camera turned for a corridor), PELLUCOR_DEMO_RUN_DIR (in place
# of run/). However the script ends (Ctrl-C, TERM, a closed terminal, a failure of its own),
# it stops the programs it started.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:?usage: demo.sh BUILD_DIR [SCENE_FILE]}" && pwd)"
scene="${2:-$here/scenes/default/scene.json}"
[ -f "$scene" ] || { echo "demo: no scene file $scene" >&2; exit 2; }
scene="$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")"

screening="$build/app/pellucor_screening"
thermal="$build/platform/pellucor_thermal_source"
store_setting="$build/app/pellucor_store_setting"
for program in "$screening" "$thermal" "$store_setting"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 2; }
done

run="${PELLUCOR_DEMO_RUN_DIR:-$here/run}"
mkdir -p "$run/state" "$run/logs" "$run/snapshots"
rm -f "$run/snapshots/"*.png

port_is_free() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("::", int(sys.argv[1])))' "$1" 2>/dev/null
}
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::", 0)); print(s.getsockname()[1])'
}
pick_port() {  # wanted default
  if [ -n "$1" ]; then echo "$1"; elif port_is_free "$2"; then echo "$2"; else free_port; fi
}
ws_port="$(pick_port "${PELLUCOR_DEMO_WS_PORT:-}" 8091)"
http_port="$(pick_port "${PELLUCOR_DEMO_HTTP_PORT:-}" 8090)"

export PELLUCOR_CONFIG_DIR="$run/state/pellucor_config"
export PELLUCOR_LOG_DIR="$run/logs/"
export PELLUCOR_SCRIPT_DIR="$run/camera/"
export PELLUCOR_THERMAL_FIFO="$run/thermal.fifo"
export PELLUCOR_HTTP_PORT="$http_port"
export PELLUCOR_SIM_SCENE="$scene"
export PELLUCOR_SIM_SNAPSHOT_DIR="$run/snapshots"
export PELLUCOR_SCENE_EPOCH="$(date +%s.%N)"

bash "$here/platform/scripts/install_camera_scripts.sh" "$PELLUCOR_SCRIPT_DIR" \
  --corridor "${PELLUCOR_DEMO_CORRIDOR:-0}" >/dev/null
# The WebSocket port is a stored setting; the other settings keep what the store holds.
if ! "$store_setting" websocket_port "$ws_port" 2>"$run/logs/demo.log"; then
  echo "demo: cannot write the settings store (is another demo still running?):" >&2
  cat "$run/logs/demo.log" >&2
  exit 1
fi

thermal_pid=""
screening_pid=""
stopped=""
stop_all() {
  # Runs once, on every way out. The terminal may be gone and the script may be failing, so
  # nothing here may end it half-way: no exit on a failed command, no death by SIGPIPE.
  [ -z "$stopped" ] || return 0
  stopped=1
  set +e
  trap '' INT TERM HUP PIPE
  [ -n "$screening_pid$thermal_pid" ] || return 0
  echo
  echo "demo: stopping"
  if [ -n "$screening_pid" ] && kill -0 "$screening_pid" 2>/dev/null; then
    kill -TERM "$screening_pid"
    # The program ends once its current thermal read returns, so the thermal source keeps
    # running until then.
    for _ in $(seq 100); do kill -0 "$screening_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$screening_pid" 2>/dev/null; then
      echo "demo: the screening program did not stop; killing it" >&2
      kill -KILL "$screening_pid" 2>/dev/null
    fi
    wait "$screening_pid" 2>/dev/null
  fi
  if [ -n "$thermal_pid" ]; then
    kill -TERM "$thermal_pid" 2>/dev/null
    wait "$thermal_pid" 2>/dev/null
  fi
  echo "demo: stopped; logs in $run/logs"
}
trap stop_all EXIT
trap 'exit 0' INT TERM
trap 'exit 129' HUP

# Both run in sessions of their own, so a Ctrl-C reaches only this script, which stops them
# in the right order.
# PELLUCOR_EMULATOR (blank-separated words, such as "qemu-aarch64 -L SYSROOT") runs a tree
# built for another processor through its emulator.
# shellcheck disable=SC2086
setsid ${PELLUCOR_EMULATOR:-} "$thermal" --scene "$scene" --fps "${PELLUCOR_DEMO_FPS:-9}" \
  >"$run/logs/thermal_source.out" 2>&1 &
thermal_pid=$!
# shellcheck disable=SC2086
setsid ${PELLUCOR_EMULATOR:-} "$screening" no_sleep >"$run/logs/screening.out" 2>&1 &
screening_pid=$!

cat <<INFO
Pellucor screening on the simulated camera
  scene              $scene
  WebSocket packets  ws://localhost:$ws_port   (for example: python3 -m websockets ws://localhost:$ws_port)
  HTTP settings API  http://localhost:$http_port/config
  overlay snapshots  $run/snapshots/overlay_stream*.png (the display canvas with the overlay, once a second)
  logs               $run/logs/
Press Ctrl-C to stop.
INFO

while kill -0 "$screening_pid" 2>/dev/null; do sleep 0.5; done
wait "$screening_pid" && status=0 || status=$?
echo "demo: the screening program ended with status $status; see $run/logs/screening.out" >&2
screening_pid=""
exit "$status"
