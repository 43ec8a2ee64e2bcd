#!/usr/bin/env bash
# Installs the dependencies, builds the daemon (only its own target, not the
# tests), and runs it in the foreground (127.0.0.1:50051 unless told
# otherwise; arguments go to brevanto-core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" brevanto-core
exec "$root/build/brevanto-core" "$@"
