#!/bin/sh
# Stops the thermal source that start_simulated_camera.sh started for run directory DIR.
[ $# -eq 1 ] || { echo "usage: $0 RUN_DIR" >&2; exit 2; }
pidfile="$1/thermal_source.pid"
[ -r "$pidfile" ] || exit 0
pid=$(cat "$pidfile")
kill "$pid" 2>/dev/null || true
rm -f "$pidfile"
