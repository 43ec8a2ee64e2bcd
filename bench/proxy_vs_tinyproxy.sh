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

cpu_ticks() {  # PIDS: user + system clock ticks of those processes so far
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$total"
}

# Requests per second and, with PIDS, their CPU time per request in
# microseconds (steadier than the rate on a busy machine).
measure() {  # URL CONNECTIONS SCRIPT|"" [PIDS...]
  local url=$1 connections=$2 script=$3
  shift 3
  local threads=$(( connections < 4 ? connections : 4 ))
  local args=(-t"$threads" -c"$connections" -d"${seconds}s")
  [ -n "$script" ] && args+=(-s "$script")
  local before=0 after=0
  [ $# -gt 0 ] && before=$(cpu_ticks "$@")
  local out
  out=$(wrk "${args[@]}" "$url")
  [ $# -gt 0 ] && after=$(cpu_ticks "$@")
  local requests rate
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  echo "$rate $(( (after - before) * 1000000 / $(getconf CLK_TCK) / (requests > 0 ? requests : 1) ))"
}

tiny_pids=$(pgrep -d' ' -P "$tiny_pid" tinyproxy || true)
echo "plain HTTP, ${seconds} s per run, 512-byte responses: requests per second (wrk) and the proxy's CPU time per request"
for c in 1 50; do
  read -r direct _ <<<"$(measure "http://127.0.0.1:$origin/r" "$c" "")"
  read -r ours ours_cpu <<<"$(measure "http://127.0.0.1:$capture" "$c" "$work/absolute.lua" "$serve_pid")"
  # shellcheck disable=SC2086
  read -r tiny tiny_cpu <<<"$(measure "http://127.0.0.1:$tiny_port" "$c" "$work/absolute.lua" "$tiny_pid" $tiny_pids)"
  python3 - "$c" "$direct" "$ours" "$tiny" "$ours_cpu" "$tiny_cpu" <<'PY'
import sys
c = int(sys.argv[1]); direct, ours, tiny, ours_cpu, tiny_cpu = map(float, sys.argv[2:])
print(f"  {c:2d} connections: direct {direct:.0f}/s; capture proxy {ours:.0f}/s ({ours/direct:.2f} x direct), "
      f"{ours_cpu:.0f} us CPU each; tinyproxy {tiny:.0f}/s, {tiny_cpu:.0f} us CPU each; "
      f"capture proxy / tinyproxy: {ours/tiny:.2f} x the rate, {ours_cpu/tiny_cpu:.2f} x the CPU")
PY
done
