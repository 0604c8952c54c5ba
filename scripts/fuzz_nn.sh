#!/bin/sh
# Short libFuzzer run over the param text loader of the inference runtime.
#   scripts/fuzz_nn.sh [seconds]   (default 60)
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz-nn/, seeds the corpus with the embedded networks' param files.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$root/build-fuzz-nn"
models="$root/models/networks"
mkdir -p "$out/corpus"

# OpenMP is left out: the pragmas are ignored and every layer runs serially.
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -Wno-unknown-pragmas \
  -I"$root/nn/include" -I"$root/nn" \
  "$root"/nn/*.cpp "$root"/nn/layers/*.cpp "$root"/nn/layers/support/*.cpp \
  "$root/nn/kernels/dispatch.cpp" "$root/nn/kernels/generic.cpp" \
  "$root/tests/nn/fuzz_param.cpp" -o "$out/fuzz_param"

for f in "$models"/*.param; do
  [ -f "$f" ] || continue
  seed="$out/corpus/$(basename "$f").seed"
  # Leading byte: 255 * 64 bytes of (zero) weights.
  { printf '\377'; cat "$f"; } > "$seed"
done

"$out/fuzz_param" -max_total_time="$seconds" -max_len=32768 -rss_limit_mb=2048 "$out/corpus"
