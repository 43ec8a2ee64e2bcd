#!/usr/bin/env bash
# Builds the decoder's libFuzzer target with clang and runs it for a while
# (default 60 s) from the seed corpus; new inputs go to build-fuzz/corpus.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja >/dev/null
cmake --build "$root/build-fuzz"
mkdir -p "$root/build-fuzz/corpus"
"$root/build-fuzz/decoder_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
  "$root/build-fuzz/corpus" "$root/tests/fuzz/corpus/decoder"
