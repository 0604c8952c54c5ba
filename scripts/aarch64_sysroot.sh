#!/usr/bin/env bash
# Makes the arm64 Debian 12 sysroot the whole tree is cross-built against
# (cmake/aarch64-sysroot-toolchain.cmake) and prints its path:
#   bash scripts/aarch64_sysroot.sh [SYSROOT_DIR]
# The directory defaults to $PELLUCOR_AARCH64_SYSROOT, else the cache folder the toolchain
# file looks in (${XDG_CACHE_HOME:-$HOME/.cache}/pellucor/aarch64-sysroot). It is made from
# the machine's configured Debian sources and kept while its package list stays the same.
#
# Multiarch apt cannot hold these packages for both architectures at once (the OpenCV and
# libpqxx development packages conflict across them), so the sysroot is an unpacked tree of
# its own: the extract variant only unpacks, it runs no maintainer script.
set -euo pipefail

cache="${XDG_CACHE_HOME:-$HOME/.cache}/pellucor/aarch64-sysroot"
sysroot="${1:-${PELLUCOR_AARCH64_SYSROOT:-$cache}}"

# The C and C++ runtime's development files and every library the tree links (the -dev
# packages of scripts/setup.sh).
packages=(
  libc6-dev libstdc++-12-dev libgcc-12-dev
  libopencv-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libwebsocketpp-dev libasio-dev libcpp-httplib-dev
  libleveldb-dev libsnappy-dev libsqlite3-dev libpqxx-dev uuid-dev
  libeigen3-dev libzip-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfaiss-dev liblapack-dev libblas-dev
)
stamp_name=.pellucor-packages
wanted="$(printf '%s\n' "${packages[@]}" | sort)"

if [ -f "$sysroot/$stamp_name" ] && [ "$(cat "$sysroot/$stamp_name")" = "$wanted" ]; then
  echo "$sysroot"
  exit 0
fi

mkdir -p "$(dirname "$sysroot")"
fresh="$(mktemp -d "$sysroot.new.XXXXXX")"
trap 'rm -rf "$fresh"' EXIT
echo "aarch64 sysroot: making $sysroot from the configured Debian sources" >&2
# The machine's own Debian sources (mmdebstrap pastes a file given as mirror into the
# sysroot's apt sources); without any, Debian's default mirror.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -q '^[^#]*/debian' "$f" && sources+=("$f")
done
include="$(IFS=,; echo "${packages[*]}")"
mmdebstrap --quiet --variant=extract --architectures=arm64 --include="$include" \
  bookworm "$fresh" "${sources[@]}" >&2

lib="$fresh/usr/lib/aarch64-linux-gnu"
# The alternatives that the BLAS and LAPACK packages' maintainer scripts would have made:
# the reference implementations, which OpenCV's LAPACK-using parts link against.
for name in blas lapack; do
  for so in "lib$name.so.3" "lib$name.so"; do
    if [ ! -e "$lib/$so" ] && [ -e "$lib/$name/$so" ]; then
      ln -sf "$name/$so" "$lib/$so"
    fi
  done
done
# Absolute links name host paths: inside the sysroot they must point into it, or the
# linker would take the host's (x86) file of that name.
while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  case "$target" in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$fresh$target")" "$link" ;;
  esac
done < <(find "$fresh" -type l -lname '/*' -print0)

printf '%s\n' "$wanted" >"$fresh/$stamp_name"
rm -rf "$sysroot"
mv "$fresh" "$sysroot"
trap - EXIT
echo "$sysroot"
