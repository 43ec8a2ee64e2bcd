#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test (unit and end-to-end)
# twice: on the Linux platform road and on the plain-POSIX road that macOS takes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
roads=(linux posix)
# Elsewhere the plain road is the only one: one build runs it.
[ "$(uname -s)" = Linux ] || roads=(posix)
for road in "${roads[@]}"; do
  dir=build
  if [ "$road" = posix ] && [ "${#roads[@]}" -gt 1 ]; then
    "$root/scripts/build.sh" posix
    dir=build-posix
  else
    "$root/scripts/build.sh"
  fi
  echo "== tests on the $road road =="
  (cd "$root/$dir" && ctest --output-on-failure -j"$(getconf _NPROCESSORS_ONLN)" --timeout 300)
done
