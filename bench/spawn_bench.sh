#!/usr/bin/env bash
# Spawn-and-wait of 1,000 short children and the wake-up after a child that
# exits after 50 ms, on the Linux road and the plain-POSIX road in one run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >/dev/null
"$root/scripts/build.sh" posix >/dev/null
linux=$("$root/build/spawn_bench" "${1:-1000}" "${2:-30}")
posix=$("$root/build-posix/spawn_bench" "${1:-1000}" "${2:-30}")
echo "$linux"
echo "$posix"
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
awk -v l="$(field spawn_wait_p50_us "$linux")" -v p="$(field spawn_wait_p50_us "$posix")" \
  'BEGIN { printf "plain road p50 / Linux road p50 = %.2f\n", p / l }'
