#!/usr/bin/env bash
# The capture proxy against direct connections to the same local origins:
# plain HTTP req/s at 1 and 50 clients, kept-alive intercepted TLS latency,
# and a new intercepted TLS connection with a cached leaf. The comparison with
# another proxy is bench/proxy_vs_tinyproxy.sh.
#   bench/proxy_bench.sh [SECONDS_PER_LOAD_RUN] [LATENCY_SAMPLES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
if [ ! -f "$root/build/build.ninja" ]; then "$root/scripts/build.sh" >/dev/null; fi
cmake --build "$root/build" --target proxy_bench -- -j4 >/dev/null
"$root/build/proxy_bench" "${1:-3}" "${2:-2000}"
