#!/usr/bin/env bash
# Plain forward-proxy requests per second, measured by wrk at 1 and 50
# connections: straight to a local origin, through the capture proxy, and
# through tinyproxy (a plain forward proxy from Debian) in front of the same
# origin. The origin is nginx serving a 512-byte file, in a process of its
# own, so that neither proxy is held back by it. Installs wrk, tinyproxy and
# nginx when they are missing.
#   bench/proxy_vs_tinyproxy.sh [SECONDS_PER_RUN]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-5}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
PATH="$PATH:/usr/sbin"
if ! command -v wrk >/dev/null || ! command -v tinyproxy >/dev/null || ! command -v nginx >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq -o DPkg::Lock::Timeout=300 wrk tinyproxy nginx-light >/dev/null
fi
if [ ! -f "$root/build/build.ninja" ]; then "$root/scripts/build.sh" >/dev/null; fi
cmake --build "$root/build" --target proxy_bench -- -j4 >/dev/null

work="$(mktemp -d)"
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "${tiny_pid:-}" ] && kill "$tiny_pid" 2>/dev/null || true
  [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "${serve_pid:-}" ] && wait "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 50); do (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done; }

origin=$(free_port)
mkdir -p "$work/www" "$work/nginx-tmp"
head -c 512 /dev/zero | tr '\0' b >"$work/www/r"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log /dev/null crit;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp; proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp; uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  server { listen 127.0.0.1:$origin; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
wait_port "$origin"

# The capture proxy; closing fd 3 ends it.
mkfifo "$work/in"
"$root/build/proxy_bench" serve <"$work/in" >"$work/ports" &
serve_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do grep -q proxy= "$work/ports" 2>/dev/null && break; sleep 0.1; done
read -r _ proxy_field <"$work/ports"
capture="${proxy_field#proxy=}"

tiny_port=$(free_port)
cat >"$work/tinyproxy.conf" <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 30
MaxClients 200
LogLevel Critical
Allow 127.0.0.1
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
tiny_pid=$!
wait_port "$tiny_port"

# wrk sends absolute-form requests when it talks to a proxy.
cat >"$work/absolute.lua" <<LUA
wrk.path = "http://127.0.0.1:$origin/r"
LUA

rate() {  # URL CONNECTIONS [SCRIPT]
  local threads=$(( $2 < 4 ? $2 : 4 ))
  local args=(-t"$threads" -c"$2" -d"${seconds}s")
  [ -n "${3:-}" ] && args+=(-s "$3")
  wrk "${args[@]}" "$1" | awk '/Requests\/sec/ {print $2} /Socket errors|Non-2xx/ {print "  (" $0 ")" > "/dev/stderr"}'
}

echo "plain HTTP, ${seconds} s per run, 512-byte responses; requests per second (wrk)"
for c in 1 50; do
  direct=$(rate "http://127.0.0.1:$origin/r" "$c")
  ours=$(rate "http://127.0.0.1:$capture" "$c" "$work/absolute.lua")
  tiny=$(rate "http://127.0.0.1:$tiny_port" "$c" "$work/absolute.lua")
  python3 - "$c" "$direct" "$ours" "$tiny" <<'PY'
import sys
c, direct, ours, tiny = sys.argv[1], *map(float, sys.argv[2:])
print(f"  {int(c):2d} connections: direct {direct:.0f}, capture proxy {ours:.0f} ({ours/direct:.2f} x direct), "
      f"tinyproxy {tiny:.0f}; capture proxy / tinyproxy {ours/tiny:.2f}")
PY
done
