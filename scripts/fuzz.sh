#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one of them
# for a while from its seed corpus; new inputs go to build-fuzz/corpus/TARGET.
#   scripts/fuzz.sh [decoder|agent_reply] [seconds] [more libFuzzer options]
# The target defaults to decoder, the time to 60 s; "-runs=N" instead of a time
# needs a seconds value of 0.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target=decoder
if [ $# -gt 0 ] && [[ ! "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
case "$target" in
  decoder|agent_reply) ;;
  *) echo "unknown fuzz target: $target (decoder or agent_reply)" >&2; exit 2 ;;
esac
seconds="${1:-60}"
shift || true
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja >/dev/null
cmake --build "$root/build-fuzz"
mkdir -p "$root/build-fuzz/corpus/$target"
"$root/build-fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$@" \
  "$root/build-fuzz/corpus/$target" "$root/tests/fuzz/corpus/$target"
