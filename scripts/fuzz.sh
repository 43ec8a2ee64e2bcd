#!/usr/bin/env bash
# Builds a libFuzzer target with clang and runs it for a while (default 60 s)
# from its seed corpus; new inputs go to build-fuzz/corpus-{target}.
# Targets: decoder (default), tar_check.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
target="${2:-decoder}"
case "$target" in
  decoder) max_len=65536 ;;
  tar_check) max_len=262144 ;;
  *) echo "unknown fuzz target: $target" >&2; exit 2 ;;
esac
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja >/dev/null
cmake --build "$root/build-fuzz" --target "${target}_fuzz"
mkdir -p "$root/build-fuzz/corpus-$target"
"$root/build-fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len="$max_len" \
  "$root/build-fuzz/corpus-$target" "$root/tests/fuzz/corpus/$target"
