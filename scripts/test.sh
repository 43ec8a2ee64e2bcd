#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test (unit and end-to-end)
# on the Linux platform road and on the plain-POSIX road that macOS takes.
# Each road is built and tested whatever the other one gave; the command
# fails when either failed, and ends with what failed on each road.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" || exit 1
roads=(linux posix)
# Elsewhere the plain road is the only one: one build runs it.
[ "$(uname -s)" = Linux ] || roads=(posix)
results=()
failed=0
for road in "${roads[@]}"; do
  dir=build
  build=("$root/scripts/build.sh")
  if [ "$road" = posix ] && [ "${#roads[@]}" -gt 1 ]; then
    dir=build-posix
    build+=(posix)
  fi
  echo "== build on the $road road =="
  if ! "${build[@]}"; then
    failed=1
    results+=("$road road: the build failed")
    continue
  fi
  echo "== tests on the $road road =="
  failures="$root/$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failures"
  if (cd "$root/$dir" && ctest --output-on-failure -j"$(getconf _NPROCESSORS_ONLN)" --timeout 900); then
    results+=("$road road: all tests passed")
    continue
  fi
  failed=1
  if [ -s "$failures" ]; then
    # ctest lists them as "NUMBER:NAME", one a line.
    text="$road road: $(wc -l <"$failures" | tr -d ' ') failed:"
    while IFS=: read -r _ name; do
      text+=$'\n'"    $name"
      # What each one said, again at the end where a short view of the
      # output still shows it.
      why="$(awk -v t="$name" '$0 ~ "Testing: " t "$" {on = 1} on && /^"[^"]*" end time:/ {exit} on' \
        "$root/$dir/Testing/Temporary/LastTest.log" | grep -A6 -E 'Failure$|^\[  FAILED  \]|Timeout|Exception' | head -n 30)"
      [ -n "$why" ] && text+=$'\n'"$(printf '%s\n' "$why" | sed 's/^/      | /')"
    done <"$failures"
    results+=("$text")
  else
    results+=("$road road: ctest failed before naming any test")
  fi
done
echo "== results =="
printf '%s\n' "${results[@]}"
exit "$failed"
