#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one of them
# from its seed corpus; new inputs go to build-fuzz/corpus/<target>.
#   scripts/fuzz.sh [TARGET] [SECONDS] [libFuzzer options...]
# TARGET: one of `targets` below, decoder by default. SECONDS: 60 by default; 0
# means no time limit (give -runs=N then).
#   scripts/fuzz.sh tsan [GTEST_FILTER]
# builds the capture proxy's tests and the device change journal's with
# ThreadSanitizer (build-tsan/) and runs them, the concurrent ones by default;
# any reported race fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = tsan ]; then
  filter="${2:-*ManyTunnels*:*Concurrent*:*Budget*:*ConnectionsBeyondTheCap*:*TwoPorts*}"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  if [ ! -f "$root/build-tsan/build.ninja" ]; then
    cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  fi
  cmake --build "$root/build-tsan" --target unit_network_proxy unit_mitm_ca unit_adb
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp ${TSAN_OPTIONS:-}"
  "$root/build-tsan/tests/unit_network_proxy" --gtest_filter="$filter"
  # GCC 12's ThreadSanitizer does not see std::timed_mutex's timed lock
  # (pthread_mutex_clocklock), and takes its unlock for that of an unlocked
  # mutex: only such mutex reports are left out there.
  TSAN_OPTIONS="$TSAN_OPTIONS report_mutex_bugs=0" "$root/build-tsan/tests/unit_adb" --gtest_filter="Journal.*"
  exec "$root/build-tsan/tests/unit_mitm_ca" --gtest_filter="*Concurrent*"
fi
targets=(decoder http_head chunked log_parsers agent_reply archive url host_name)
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
