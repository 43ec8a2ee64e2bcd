#!/usr/bin/env bash
# Configures and builds brevanto-core and its tests into ./build, or with
# "posix" the plain-POSIX platform road (the one macOS takes) into
# ./build-posix, sharing the generated code and the compiler cache.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# ccache hits across fresh clones of the repo.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
dir=build
options=()
if [ "${1:-}" = "posix" ]; then
  dir=build-posix
  options=(-DBREVANTO_POSIX_ONLY=ON "-DBREVANTO_PROTO_OUT=$root/build/generated")
fi
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
fi
cmake --build "$dir" -- -j"$(getconf _NPROCESSORS_ONLN)"
