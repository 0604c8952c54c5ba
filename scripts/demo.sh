#!/usr/bin/env bash
# Runs the screening program on the simulated camera:
#   scripts/demo.sh BUILD_DIR [SCENE_FILE]
# Relative paths (BUILD_DIR, SCENE_FILE, PELLUCOR_DEMO_RUN_DIR) are taken from the folder it
# is called in. Everything lives under run/ in the repository: the settings store, the logs,
# the camera scripts, the thermal pipe and the overlay snapshots. Ctrl-C stops it all.
#
# Environment: PELLUCOR_DEMO_WS_PORT, PELLUCOR_DEMO_HTTP_PORT (default 8091 and 8090 when
# free, else any free port; a chosen port that is taken is refused), PELLUCOR_DEMO_FPS
# (thermal frames per second, default 9), PELLUCOR_DEMO_CORRIDOR=1 (the camera turned for a
# corridor), PELLUCOR_DEMO_RUN_DIR (in place of run/), PELLUCOR_EMULATOR (blank-separated
# words, such as "qemu-aarch64 -L SYSROOT", that run a tree built for another processor).
# However the script ends (Ctrl-C, TERM, a closed terminal, a failure of its own), it stops
# the programs it started. A run folder that another demo uses is refused untouched.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
caller="$PWD"
fail() {  # status message...
  local status="$1"
  shift
  echo "demo: $*" >&2
  exit "$status"
}
# absolute PATH: PATH taken from the folder the script was called in.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$caller/$1" ;; esac; }
relative_note="(relative paths are taken from $caller)"

if [ $# -lt 1 ] || [ $# -gt 2 ]; then fail 2 "usage: demo.sh BUILD_DIR [SCENE_FILE] $relative_note"; fi
build="$(absolute "$1")"
[ -d "$build" ] || fail 2 "no build folder $build $relative_note"
build="$(cd "$build" && pwd)"
scene="$(absolute "${2:-$here/scenes/default/scene.json}")"
[ -f "$scene" ] || fail 2 "no scene file $scene $relative_note"
scene="$(cd "$(dirname "$scene")" && pwd)/$(basename "$scene")"

screening="$build/app/pellucor_screening"
thermal="$build/platform/pellucor_thermal_source"
store_setting="$build/app/pellucor_store_setting"
for program in "$screening" "$thermal" "$store_setting"; do
  [ -x "$program" ] || fail 2 "$program is not built (bash scripts/run.sh builds it)"
done
# shellcheck disable=SC2206
emulator=(${PELLUCOR_EMULATOR:-})

port_is_free() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("::", int(sys.argv[1])))' "$1" 2>/dev/null
}
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::", 0)); print(s.getsockname()[1])'
}
# pick_port VARIABLE DEFAULT: the chosen port, refused when taken; else DEFAULT when free.
pick_port() {
  local chosen="${!1:-}"
  if [ -n "$chosen" ]; then
    case "$chosen" in '' | *[!0-9]* | 0*) fail 2 "$1=$chosen is not a port number from 1 to 65535" ;; esac
    [ "$chosen" -le 65535 ] || fail 2 "$1=$chosen is not a port number from 1 to 65535"
    port_is_free "$chosen" || fail 1 "port $chosen ($1) is taken by another program; choose another one or leave $1 unset"
    echo "$chosen"
  elif port_is_free "$2"; then
    echo "$2"
  else
    free_port
  fi
}
ws_port="$(pick_port PELLUCOR_DEMO_WS_PORT 8091)"
http_port="$(pick_port PELLUCOR_DEMO_HTTP_PORT 8090)"
if [ "$ws_port" = "$http_port" ]; then
  [ -n "${PELLUCOR_DEMO_HTTP_PORT:-}" ] && [ -n "${PELLUCOR_DEMO_WS_PORT:-}" ] &&
    fail 2 "PELLUCOR_DEMO_WS_PORT and PELLUCOR_DEMO_HTTP_PORT are both $ws_port"
  http_port="$(free_port)"
fi

# The run folder is this demo's alone: the lock is taken before anything in the folder is
# changed, and the programs inherit it, so it holds for as long as any of them runs.
run="$(absolute "${PELLUCOR_DEMO_RUN_DIR:-$here/run}")"
mkdir -p "$run" || fail 1 "cannot make the run folder $run $relative_note"
exec 9>>"$run/demo.lock" || fail 1 "cannot open $run/demo.lock"
flock -n 9 || fail 1 "the run folder $run is in use by another demo; stop that one or set PELLUCOR_DEMO_RUN_DIR to another folder"

export PELLUCOR_CONFIG_DIR="$run/state/pellucor_config"
export PELLUCOR_LOG_DIR="$run/logs/"
export PELLUCOR_SCRIPT_DIR="$run/camera/"
export PELLUCOR_THERMAL_FIFO="$run/thermal.fifo"
export PELLUCOR_HTTP_PORT="$http_port"
export PELLUCOR_SIM_SCENE="$scene"
export PELLUCOR_SIM_SNAPSHOT_DIR="$run/snapshots"

mkdir -p "$run/state" "$run/logs" "$run/snapshots"
# The WebSocket port is a stored setting; the other settings keep what the store holds.
if ! "${emulator[@]}" "$store_setting" websocket_port "$ws_port" 2>"$run/logs/demo.log"; then
  echo "demo: cannot write the settings store:" >&2
  cat "$run/logs/demo.log" >&2
  exit 1
fi
rm -f "$run/snapshots/"*.png
bash "$here/platform/scripts/install_camera_scripts.sh" "$PELLUCOR_SCRIPT_DIR" \
  --corridor "${PELLUCOR_DEMO_CORRIDOR:-0}" >/dev/null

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
PELLUCOR_SCENE_EPOCH="$(date +%s.%N)"
export PELLUCOR_SCENE_EPOCH
setsid "${emulator[@]}" "$thermal" --scene "$scene" --fps "${PELLUCOR_DEMO_FPS:-9}" \
  >"$run/logs/thermal_source.out" 2>&1 &
thermal_pid=$!
setsid "${emulator[@]}" "$screening" no_sleep >"$run/logs/screening.out" 2>&1 &
screening_pid=$!
echo "demo: starting; the addresses follow once both servers listen" >&2

# listening PID PORT...: 0 once process PID listens on every PORT; 1 while it does not yet;
# 2 when another process listens on one of them.
listening() {
  python3 - "$@" <<'PY'
import glob, os, sys
pid, ports = sys.argv[1], {int(p) for p in sys.argv[2:]}
listeners = {}  # port -> socket inodes in state LISTEN
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        lines = open(table).read().splitlines()[1:]
    except OSError:
        continue
    for line in lines:
        fields = line.split()
        port = int(fields[1].rsplit(":", 1)[1], 16)
        if fields[3] == "0A" and port in ports:
            listeners.setdefault(port, set()).add(fields[9])
ours = set()
for fd in glob.glob("/proc/%s/fd/*" % pid):
    try:
        target = os.readlink(fd)
    except OSError:
        continue
    if target.startswith("socket:["):
        ours.add(target[8:-1])
if any(inodes - ours for inodes in listeners.values()):
    sys.exit(2)
sys.exit(0 if all(listeners.get(p, set()) & ours for p in ports) else 1)
PY
}
up=""
for _ in $(seq 1200); do  # 10 minutes at most: a start under emulation takes a while
  kill -0 "$screening_pid" 2>/dev/null || break
  status=0
  listening "$screening_pid" "$ws_port" "$http_port" || status=$?
  [ "$status" -ne 0 ] || { up=1; break; }
  if [ "$status" -eq 2 ]; then
    fail 1 "another program took port $ws_port or $http_port while the screening program started; see $run/logs/"
  fi
  sleep 0.5
done
if [ -z "$up" ]; then
  if kill -0 "$screening_pid" 2>/dev/null; then
    fail 1 "the screening program did not listen on ports $ws_port and $http_port; see $run/logs/"
  fi
  wait "$screening_pid" && status=0 || status=$?
  screening_pid=""
  echo "demo: the screening program ended with status $status before it listened; the end of $run/logs/screening.out:" >&2
  tail -n 5 "$run/logs/screening.out" >&2
  exit 1
fi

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
