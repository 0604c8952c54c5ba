#!/bin/sh
# Installs the simulated camera scripts into DIR (the program's PELLUCOR_SCRIPT_DIR):
#   install_camera_scripts.sh DIR [--xoff N] [--yoff N] [--corridor 0|1]
# and writes DIR/camera.conf. Given options replace the stored ones; others are kept.
set -e
usage() { echo "usage: $0 DIR [--xoff N] [--yoff N] [--corridor 0|1]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dir=$1; shift
src=$(cd "$(dirname "$0")" && pwd)
xoff=; yoff=; corridor=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$2" in ''|*[!0-9]*) usage ;; esac
  case "$1" in
    --xoff) xoff=$2 ;;
    --yoff) yoff=$2 ;;
    --corridor) corridor=$2 ;;
    *) usage ;;
  esac
  shift 2
done
mkdir -p "$dir"
for script in get_talign.sh get_iq.sh set_iq.sh; do
  cp "$src/$script" "$dir/$script"
  chmod 755 "$dir/$script"
done
conf="$dir/camera.conf"
old() { sed -n "s/^$1=//p" "$conf" 2>/dev/null | tail -n 1; }
xoff=${xoff:-$(old xoff)}; xoff=${xoff:-320}
yoff=${yoff:-$(old yoff)}; yoff=${yoff:-60}
corridor=${corridor:-$(old corridor_mode)}; corridor=${corridor:-0}
others=$(grep -v -e '^xoff=' -e '^yoff=' -e '^corridor_mode=' "$conf" 2>/dev/null || true)
{
  printf 'xoff=%s\nyoff=%s\ncorridor_mode=%s\n' "$xoff" "$yoff" "$corridor"
  [ -z "$others" ] || printf '%s\n' "$others"
} > "$conf.tmp"
mv "$conf.tmp" "$conf"
echo "camera scripts installed in $dir (xoff=$xoff yoff=$yoff corridor_mode=$corridor)"
