#!/bin/sh
# Simulated camera script: where the thermal field of view lies on the main canvas.
# Reads camera.conf beside it (xoff=, yoff=); records each call in camera_calls.log.
here=$(dirname "$0")
conf="$here/camera.conf"
setting() {
  v=$(sed -n "s/^$1=\([0-9-]*\).*/\1/p" "$conf" 2>/dev/null | tail -n 1)
  echo "${v:-$2}"
}
xoff=$(setting xoff 320)
yoff=$(setting yoff 60)
echo "get_talign.sh" >> "$here/camera_calls.log" 2>/dev/null
printf 'stream.xoff=%s\nstream.yoff=%s\nstream.width=1280\nstream.height=960\n' "$xoff" "$yoff"
