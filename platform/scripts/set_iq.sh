#!/bin/sh
# Simulated camera script: set_iq.sh KEY VALUE stores one image-quality setting in
# camera.conf beside it (read back by get_iq.sh) and records the call in camera_calls.log.
here=$(dirname "$0")
conf="$here/camera.conf"
key=$1
value=$2
case "$key" in
  corridor_mode|brightness|contrast|saturation|sharpness) ;;
  *) echo "set_iq.sh: unknown setting '$key'" >&2; exit 1 ;;
esac
case "$value" in
  ''|*[!0-9]*) echo "set_iq.sh: '$value' is not a whole number" >&2; exit 1 ;;
esac
tmp="$conf.$$"
{ grep -v "^$key=" "$conf" 2>/dev/null; printf '%s=%s\n' "$key" "$value"; } > "$tmp" && mv "$tmp" "$conf"
echo "set_iq.sh $key $value" >> "$here/camera_calls.log" 2>/dev/null
printf '%s=%s\n' "$key" "$value"
