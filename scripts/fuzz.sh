#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one of them
# from its seed corpus; new inputs go to build-fuzz/corpus/<target>.
#   scripts/fuzz.sh [TARGET] [SECONDS] [libFuzzer options...]
# TARGET: one of `targets` below, decoder by default. SECONDS: 60 by default; 0
# means no time limit (give -runs=N then).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
targets=(decoder http_head chunked log_parsers agent_reply tar_check url)
target="${targets[0]}"
if [ $# -gt 0 ] && [[ ! "$1" =~ ^[0-9]+$ ]]; then
  target="$1"
  shift
fi
seconds="${1:-60}"
shift $(( $# > 0 ? 1 : 0 ))
if ! printf '%s\n' "${targets[@]}" | grep -qxF -- "$target"; then
  known="${targets[*]}"
  echo "unknown fuzz target: $target (${known// /, })" >&2
  exit 2
fi
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja >/dev/null
cmake --build "$root/build-fuzz" --target "${target}_fuzz"
mkdir -p "$root/build-fuzz/corpus/$target"
"$root/build-fuzz/${target}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 "$@" \
  "$root/build-fuzz/corpus/$target" "$root/tests/fuzz/corpus/$target"
