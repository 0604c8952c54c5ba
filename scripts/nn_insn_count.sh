#!/usr/bin/env bash
# Guest instructions per inference of the runtime (nn/) on an emulated
# Cortex-A53, one thread: builds the counting plugin and the program nn_work
# (bench/nn_insn/) for AArch64, runs every piece of work twice with different
# repetition counts and prints their difference per repetition.
#
#   bash scripts/nn_insn_count.sh [WORK...]            per network / screening frame
#   bash scripts/nn_insn_count.sh --layers NETWORK     per layer of one network
#
# WORK defaults to every network and "screening". Per layer, each row is the
# cost of extracting up to that layer's output minus that of the row before
# (layers that run fused inside another show near zero, the one they run in
# shows the sum). Environment: PELLUCOR_BUILD_DIR (default build/nn-insn),
# NN_INSN_REPS ("1 3"), NN_INSN_ISA (a kernel variant, default the best),
# PELLUCOR_JOBS (parallel runs, default 4), PELLUCOR_AARCH64_LAUNCHER (ccache),
# PELLUCOR_MODELS_DIR and PELLUCOR_TESTDATA_DIR.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PELLUCOR_BUILD_DIR:-$here/build/nn-insn}"
models="${PELLUCOR_MODELS_DIR:-$here/models/networks}"
reference="${PELLUCOR_TESTDATA_DIR:-$here/testdata}/nn_reference"
read -r reps1 reps2 <<<"${NN_INSN_REPS:-1 3}"
jobs="${PELLUCOR_JOBS:-4}"
isa=()
[ -z "${NN_INSN_ISA:-}" ] || isa=(--isa "$NN_INSN_ISA")

mkdir -p "$build"
plugin="$build/libinsncount.so"
# The counting plugin for qemu-user (needs only gcc and the package qemu-user).
plugin_source="$here/bench/nn_insn/insn_count_plugin.c"
if [ ! -f "$plugin" ] || [ "$plugin_source" -nt "$plugin" ]; then
  gcc -O2 -shared -fPIC "$plugin_source" -o "$plugin"
fi
launcher=()
if [ -n "${PELLUCOR_AARCH64_LAUNCHER:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$PELLUCOR_AARCH64_LAUNCHER"
            -DCMAKE_C_COMPILER_LAUNCHER="$PELLUCOR_AARCH64_LAUNCHER")
fi
cmake -S "$here/bench/nn_insn" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-toolchain.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build" --target nn_work >/dev/null

# count WORK REPS [ARGS...]: instructions of one run.
count() {
  local out
  out="$(mktemp)"
  INSN_COUNT_FILE="$out" OMP_NUM_THREADS=1 qemu-aarch64 -cpu cortex-a53 -L /usr/aarch64-linux-gnu \
    -plugin "$plugin" "$build/nn_work" "$models" "$reference" "$@" "${isa[@]}"
  awk '{print $2}' "$out"
  rm -f "$out"
}
export -f count
export plugin build models reference
export isa_args="${isa[*]}"

# runs LINE...: each "KEY WORK REPS [ARGS...]" counted in parallel, "KEY count" out.
runs() {
  printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c '
    set -- {}; key=$1; shift
    isa=($isa_args)
    echo "$key $(count "$@")"'
}

if [ "${1:-}" = "--layers" ]; then
  network="$2"
  mapfile -t layers < <("$(command -v qemu-aarch64)" -L /usr/aarch64-linux-gnu "$build/nn_work" "$models" "$reference" "$network" --blobs)
  # Each prefix twice, once and twice over: their difference leaves out the
  # loading and whatever the first inference of a process does once.
  lines=()
  for i in "${!layers[@]}"; do
    lines+=("$i:1 $network 1 --upto $i" "$i:2 $network 2 --upto $i")
  done
  declare -A got
  while read -r key n; do got[$key]=$n; done < <(runs "${lines[@]}")
  printf '%-22s %-40s %10s %10s\n' type layer "M insns" "prefix M"
  prev=0
  for i in "${!layers[@]}"; do
    read -r type name _ <<<"${layers[$i]}"
    n=$((got[$i:2] - got[$i:1]))
    awk -v t="$type" -v l="$name" -v n="$n" -v p="$prev" \
      'BEGIN { printf "%-22s %-40s %10.3f %10.3f\n", t, l, (n - p) / 1e6, n / 1e6 }'
    prev=$n
  done
  exit 0
fi

works=("$@")
[ ${#works[@]} -gt 0 ] || works=(mnet_25_opt mobilefacenet fl blink spoof mobilenetv2_yolov3 body_pose mask glasses screening)
lines=()
for w in "${works[@]}"; do lines+=("$w:1 $w $reps1" "$w:2 $w $reps2"); done
declare -A got
while read -r key n; do got[$key]=$n; done < <(runs "${lines[@]}")
printf '%-20s %16s %16s %14s\n' work "insns x$reps1" "insns x$reps2" "M/inference"
for w in "${works[@]}"; do
  awk -v w="$w" -v a="${got[$w:1]}" -v b="${got[$w:2]}" -v r1="$reps1" -v r2="$reps2" \
    'BEGIN { printf "%-20s %16d %16d %14.2f\n", w, a, b, (b - a) / (r2 - r1) / 1e6 }'
done
