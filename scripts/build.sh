#!/usr/bin/env bash
# Configures and builds brevanto-core into ./build, or with "posix" the
# plain-POSIX platform road (the one macOS takes) into ./build-posix.
#   scripts/build.sh [posix] [TARGET...]
# TARGETs are CMake targets (default: everything, the tests included; the
# start command builds only brevanto-core). Both folders go through the
# compiler cache with the same relative paths, so the second road recompiles
# only the platform files.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir=build
options=()
if [ "${1:-}" = "posix" ]; then
  dir=build-posix
  options=(-DBREVANTO_POSIX_ONLY=ON)
  shift
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
if [ ! -f "$dir/build.ninja" ]; then
  echo "== configuring ./$dir =="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${options[@]+"${options[@]}"}
fi
# One job per core, as far as memory allows: a compile takes up to about
# 1.3 GB. BREVANTO_BUILD_JOBS overrides the choice.
jobs="$(getconf _NPROCESSORS_ONLN)"
if [ -r /proc/meminfo ]; then
  fit=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1400000 ))
  [ "$fit" -ge 1 ] || fit=1
  [ "$fit" -lt "$jobs" ] && jobs="$fit"
fi
jobs="${BREVANTO_BUILD_JOBS:-$jobs}"
echo "== building ${*:-everything} in ./$dir with $jobs jobs =="
cmake --build "$dir" ${targets[@]+"${targets[@]}"} -- -j"$jobs"
