#!/bin/sh
# Simulated camera script: the image-quality settings, corridor mode among them.
# Reads camera.conf beside it, where set_iq.sh writes; records each call in camera_calls.log.
here=$(dirname "$0")
conf="$here/camera.conf"
setting() {
  v=$(sed -n "s/^$1=\([0-9]*\).*/\1/p" "$conf" 2>/dev/null | tail -n 1)
  echo "${v:-$2}"
}
echo "get_iq.sh" >> "$here/camera_calls.log" 2>/dev/null
for key in brightness contrast saturation sharpness; do
  printf '%s=%s\n' "$key" "$(setting "$key" 50)"
done
printf 'corridor_mode=%s\n' "$(setting corridor_mode 0)"
