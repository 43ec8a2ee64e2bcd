#!/usr/bin/env bash
# The capture proxy measured against direct connections to the same origin
# and against tinyproxy, each comparison in one run with the two sides in
# alternating rounds, so that other load on the machine falls on both:
#   1. a 1 MiB HTTPS response over one kept-alive connection, intercepted
#      through a CONNECT tunnel and direct: MB/s, and the proxy's CPU per MiB
#   2. a new TLS connection with one small request, intercepted and direct: p50
#   3. intercepted and direct HTTPS keep-alive at 50 connections: req/s, and
#      the proxy's CPU per request
#   4. plain forward proxying at 50 connections (wrk, absolute-form requests)
#      against tinyproxy: req/s and CPU per request
#   5. the proxy's idle RSS after three batches of intercepted requests at 50
#      connections, in two fresh proxies one after the other (a figure counts
#      only when it holds in both), and its RSS with 2,000 idle connections
#      open
#   6. forward proxying at 50 connections to the plain origin by the name
#      localhost against the same origin by its address: req/s, and the
#      proxy's CPU per request (what looking the name up costs)
#   7. a new TLS connection with one request whose 1 KiB response runs until
#      the connection ends (no length), from an origin of proxy_bench's own
#      (nginx frames everything), intercepted and direct: p50 of the time
#      from the body's last byte to the stream's end, which a client reading
#      until the end waits for, and the proxy's CPU per connection
# Each figure is judged PASS or MISS against a target the design can meet.
# Where the design itself bounds a figure (one thread per intercepted
# connection, a second TLS session per request, a fresh upstream connection
# per forward-proxy request), the report names that limit, and a figure below
# its target is LIMIT rather than MISS when this run's own figures show that
# limit is what held it back.
# The origin is nginx with a certificate from a throwaway root; the proxy runs
# alone in a process of its own (proxy_bench proxy) so /proc shows its CPU and
# memory; the TLS clients are proxy_bench's own and verify every body. A run
# in which any body fails says so and exits 1. Installs wrk, tinyproxy and
# nginx-light when they are missing.
#
#   bench/proxy_bench.sh [SECONDS] [--rounds N] [--requests N | --full]
#                        [--memory-runs N] [--idle N] [--only LIST] [--perf DIR]
#                        [--baseline PROXY_BENCH]
#     SECONDS      per side and round (default 3)
#     --rounds     rounds of each comparison (default 3)
#     --requests   intercepted requests in each of the three memory batches
#                  (default 50000); --full is 500000, the size the memory
#                  targets are set for
#     --memory-runs  fresh proxies the three batches run in (default 2)
#     --idle       idle connections held open for the last figure (default 2000)
#     --only       the measures to run, e.g. 1,3,7 (default all)
#     --perf       records the proxy with perf while measures 1 and 3 run
#                  (it is busy only on their intercepted sides), into DIR;
#                  the figures of those runs then include perf's cost
#     --baseline   the proxy_bench of another build (an older commit's, say;
#                  may be given more than once): measures 1, 2, 5 (its
#                  2,000 idle intercepted connections), 6 and 7 run its proxy
#                  too, the builds' proxies taking turns round by round,
#                  and show them side by side
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=3 rounds=3 batch=50000 memory_runs=2 idle_count=2000 only=1,2,3,4,5,6,7 perf_dir="" baselines=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds=$2; shift 2 ;;
    --requests) batch=$2; shift 2 ;;
    --full) batch=500000; shift ;;
    --memory-runs) memory_runs=$2; shift 2 ;;
    --idle) idle_count=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --perf) perf_dir=$(realpath -m "$2"); shift 2 ;;
    --baseline) baselines+=("$(realpath "$2")"); shift 2 ;;
    [0-9]*) seconds=$1; shift ;;
    *) sed -n '/^#   bench/,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
wanted() { [[ ",$only," == *",$1,"* ]]; }

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
PATH="$PATH:/usr/sbin"
if ! command -v wrk >/dev/null || ! command -v tinyproxy >/dev/null || ! command -v nginx >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq -o DPkg::Lock::Timeout=300 wrk tinyproxy nginx-light >/dev/null
fi
if [ -n "$perf_dir" ] && ! command -v perf >/dev/null; then echo "--perf needs perf (linux-perf)" >&2; exit 2; fi
if [ ! -f "$root/build/build.ninja" ]; then "$root/scripts/build.sh" >/dev/null; fi
cmake --build "$root/build" --target proxy_bench -- -j4 >/dev/null
bench="$root/build/proxy_bench"

# Two connections per idle client (client side and upstream) and the clients
# themselves all need descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d)"
pids=()
proxy_pid="" proxy_fd=""
cleanup() {
  local status=$?
  [ -n "$proxy_fd" ] && eval "exec $proxy_fd>&-" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "$*" >&2; }
wait_port() { for _ in $(seq 100); do (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.1; done; say "nothing listens on $1"; exit 1; }
# Ports for nginx and tinyproxy, which must be told theirs; each is free when
# asked (bash cannot bind, so this finds ports nothing answers on).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    (exec 9<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
cpu_ms() {  # PIDS: user + system CPU of those processes so far
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat"))); done
  echo $((total * 1000 / $(getconf CLK_TCK)))
}
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# The value of KEY in a line of key=value pairs.
get() { tr ' ' '\n' <<<"$2" | awk -F= -v key="$1" '$1 == key {print $2}'; }
# Arithmetic on figures; "?" where one is missing.
calc() { awk "BEGIN {printf \"%.${2:-2}f\", $1}" 2>/dev/null || echo "?"; }

# The throwaway root and the origin's leaf for "localhost".
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem -days 2 \
  -subj "/CN=proxy bench root" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >leaf.ext
openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -set_serial 1 -days 2 -extfile leaf.ext \
  -out leaf.pem 2>/dev/null

small=512 large=$((1024 * 1024))
mkdir -p www nginx-tmp home
"$bench" body $small >www/small
"$bench" body $large >www/large
plain_port=$(free_port) tls_port=$(free_port)
# The plain origin answers on IPv6's loopback too, where there is one: a name
# that gives ::1 first then reaches it there, as it does 127.0.0.1 by address.
plain_v6=""
if grep -qs ' lo$' /proc/net/if_inet6; then plain_v6="listen [::1]:$plain_port;"; fi
cat >nginx.conf <<CONF
daemon off;
# Workers as whoever runs the bench, so they can read its private temp dir.
user $(id -un) $(id -gn);
worker_processes 2;
worker_rlimit_nofile 20000;
pid $work/nginx.pid;
error_log $work/nginx-error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/octet-stream;
  # One kept-alive connection carries a whole run.
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  client_body_temp_path $work/nginx-tmp; proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp; uwsgi_temp_path $work/nginx-tmp; scgi_temp_path $work/nginx-tmp;
  ssl_certificate $work/leaf.pem;
  ssl_certificate_key $work/leaf.key;
  ssl_session_cache shared:bench:10m;
  server {
    listen 127.0.0.1:$plain_port;
    $plain_v6
    listen 127.0.0.1:$tls_port ssl;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$plain_port"
wait_port "$tls_port"
origin_stats=()
for pid in $(pgrep -P "$nginx_pid"); do origin_stats+=(--origin-stat "/proc/$pid/stat"); done

# A fresh capture proxy alone in its process (that of the proxy_bench given,
# this build's by default); sets proxy_pid, proxy_port and proxy_ca. Closing
# its stdin ends it. It verifies the origin against the bench root only.
start_proxy() {
  stop_proxy
  rm -f proxy.in proxy.out
  mkfifo proxy.in
  HOME="$work/home" SSL_CERT_FILE="$work/root.pem" SSL_CERT_DIR=/nonexistent \
    "${1:-$bench}" proxy <proxy.in >proxy.out 2>>proxy.log &
  proxy_pid=$!
  pids+=("$proxy_pid")
  exec {proxy_fd}>proxy.in
  for _ in $(seq 100); do grep -q port= proxy.out 2>/dev/null && break; sleep 0.1; done
  local line
  line=$(cat proxy.out)
  proxy_port=$(get port "$line") proxy_ca=$(get ca "$line")
  [ -n "$proxy_port" ] || { say "the capture proxy did not start:"; cat proxy.log >&2; exit 1; }
}
stop_proxy() {
  [ -n "$proxy_fd" ] || return 0
  eval "exec $proxy_fd>&-"
  proxy_fd=""
  for _ in $(seq 100); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
}

total_failures=0
# Runs proxy_bench client (against the TLS origin, or client_origin's port);
# sets r to its key=value line and counts its failures. A client that ends
# without its figures counts as one failure.
client() {
  local status=0 failed
  r=$("$bench" client "$@" --origin "${client_origin:-$tls_port}" --proxy "$proxy_port" \
    --proxy-stat "/proc/$proxy_pid/stat" \
    --trust "$work/root.pem" --trust "$proxy_ca" 2>>client.log) || status=$?
  failed=$(get failures "$r")
  if [ -z "$failed" ]; then
    say "FAILURE: proxy_bench client $1 ended with status $status and no figures"
    echo "FAILURE: proxy_bench client $1 ended with status $status and no figures" >>client.log
    failed=1
  fi
  total_failures=$((total_failures + failed))
}
with_perf() {  # NAME COMMAND...: the command, with the proxy recorded into DIR/NAME.data
  if [ -z "$perf_dir" ]; then "${@:2}"; return; fi
  mkdir -p "$perf_dir"
  # DWARF call graphs: libc and libcrypto have no frame pointers to walk.
  perf record -q -F 499 --call-graph dwarf,16384 -p "$proxy_pid" -o "$perf_dir/$1.data" 2>>perf.log &
  local perf_pid=$!
  pids+=("$perf_pid")
  "${@:2}"
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
}

pass=0 miss=0 limited=0
target() {  # CONDITION: sets T to PASS or MISS and counts it
  T=$(awk "BEGIN {print ($1) ? \"PASS\" : \"MISS\"}" 2>/dev/null || echo MISS)
  if [ "$T" = PASS ]; then pass=$((pass + 1)); else miss=$((miss + 1)); fi
}
# CONDITION LIMITED LIMIT: a target the design may put out of reach. Sets T
# to PASS when the condition holds; otherwise to LIMIT followed by the text
# naming the limit when LIMITED holds (this run's own figures show the design
# is what held it back), and to MISS when it does not.
design_target() {
  local met held
  met=$(awk "BEGIN {print ($1) ? 1 : 0}" 2>/dev/null || echo 0)
  held=$(awk "BEGIN {print ($2) ? 1 : 0}" 2>/dev/null || echo 0)
  if [ "$met" = 1 ]; then
    T=PASS pass=$((pass + 1))
  elif [ "$held" = 1 ]; then
    T="LIMIT: $3" limited=$((limited + 1))
  else
    T=MISS miss=$((miss + 1))
  fi
}
row() { printf '%-33s %s\n' "$1" "$2"; }  # LABEL TEXT: one line of the report
# DIRECT_KEY PROXY_KEY MOST_MS: sets direct, ours and extra (what the
# proxy adds to the median of $r) and judges extra against MOST_MS.
p50_over_direct() {
  direct=$(get "$1" "$r") ours=$(get "$2" "$r")
  extra=$(calc "$ours - $direct")
  target "$extra <= $3"
}
verified=0
count_verified() { verified=$((verified + $(get verified "$1" || echo 0))); }
# The origin's and the client's CPU per request (or, with a divisor, per
# that many requests), direct / intercepted.
others() {
  local unit=${1:-us/request} divisor=${2:-1}
  printf 'CPU %s direct / intercepted: origin %s / %s, client %s / %s' "$unit" \
    "$(calc "$(get direct_origin_cpu_us_per_request "$r") / $divisor" 1)" \
    "$(calc "$(get proxy_origin_cpu_us_per_request "$r") / $divisor" 1)" \
    "$(calc "$(get direct_client_cpu_us_per_request "$r") / $divisor" 1)" \
    "$(calc "$(get proxy_client_cpu_us_per_request "$r") / $divisor" 1)"
}

# This build's proxy_bench first, then each baseline's.
builds=("$bench" ${baselines[@]+"${baselines[@]}"})
# The builds in the order round ROUND runs them: each goes first in turn.
builds_in_round() {
  local n=${#builds[@]} i
  for ((i = 0; i < n; i++)); do echo "${builds[$(((i + $1) % n))]}"; done
}
build_label() { [ "$1" = "$bench" ] && echo "this build" || echo "baseline $(basename "$(dirname "$(dirname "$1")")")"; }
# The median of the numbers given.
median() { printf '%s\n' "$@" | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {if (NR == 0) print "?"; else
  if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# MEASURE ARGS...: with baselines, the client run once per round for each
# build's proxy in turn; sets side_by_side[BUILD.KEY] to the round's
# figures of each KEY in side_keys, space-separated.
declare -A side_by_side=()
compare_builds() {
  local build key
  for ((round = 0; round < rounds; round++)); do
    mapfile -t order < <(builds_in_round "$round")
    for build in "${order[@]}"; do
      start_proxy "$build"
      client "$@"
      count_verified "$r"
      for key in "${side_keys[@]}"; do side_by_side[$build.$key]+=" $(get "$key" "$r")"; done
    done
  done
}
# One row per build: LABEL-FORMAT, then KEY:UNIT pairs; each figure is its
# rounds' median, with the rounds themselves.
show_builds() {
  local build pair key unit text
  for build in "${builds[@]}"; do
    text=""
    for pair in "$@"; do
      key=${pair%%:*} unit=${pair#*:}
      # shellcheck disable=SC2086  # one word per round
      text+="$(median ${side_by_side[$build.$key]}) $unit (rounds:${side_by_side[$build.$key]}); "
    done
    row "  $(build_label "$build")" "${text%; }"
  done
}

start_proxy
echo "capture proxy bench: ${seconds} s per side and round, sides alternating over $rounds rounds;" \
  "$(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the start"
common=(--seconds "$seconds" --rounds "$rounds" "${origin_stats[@]}")

if wanted 1; then
  say "1: 1 MiB responses over one kept-alive connection"
  with_perf large client transfer "${common[@]}" --path /large --size $large --connections 1
  count_verified "$r"
  direct=$(get direct_mbps "$r") ours=$(get proxy_mbps "$r") per_mib=$(get proxy_cpu_ms_per_mib "$r")
  ratio=$(calc "$ours / $direct")
  # One thread serves the connection, reading, decrypting, encrypting and
  # writing in turn, so about half of direct TLS is what the design allows;
  # when that thread was busy most of the time, it is what held the figure.
  busy=$(calc "$ours / 1.048576 * $per_mib / 10" 0)
  design_target "$ratio >= 0.4" "$busy >= 80" "the thread was busy $busy% of the time"
  row "1 1 MiB HTTPS, 1 kept-alive conn" \
    "direct $direct MB/s, intercepted $ours MB/s: ${ratio}x (target >= 0.4x) $T"
  row "" "design limit about 0.5x: one thread per connection reads, decrypts, encrypts and writes in turn"
  target "$per_mib <= 4"
  row "" "proxy CPU $per_mib ms/MiB (target <= 4) $T; rounds $(get ratio_min "$r")..$(get ratio_max "$r")x"
  row "" "$(others ms/MiB 1000)"
  if [ ${#baselines[@]} -gt 0 ]; then
    say "1: the builds side by side"
    side_keys=(proxy_mbps proxy_cpu_ms_per_mib)
    compare_builds transfer --seconds "$seconds" --rounds 1 "${origin_stats[@]}" --path /large --size $large \
      --connections 1
    row "" "the builds side by side, intercepted:"
    show_builds proxy_mbps:MB/s proxy_cpu_ms_per_mib:ms/MiB
  fi
fi

if wanted 2; then
  say "2: a new TLS connection per request"
  client connect "${common[@]}" --path /small --size $small
  count_verified "$r"
  p50_over_direct direct_p50_ms proxy_p50_ms 1.5
  row "2 new TLS conn + 1 request, p50" \
    "direct $direct ms, intercepted $ours ms: +$extra ms (target <= +1.5 ms) $T"
  row "" "p99 $(get direct_p99_ms "$r") / $(get proxy_p99_ms "$r") ms;\
 $(get direct_samples "$r") / $(get proxy_samples "$r") samples; proxy CPU\
 $(get proxy_cpu_us_per_connection "$r") us/connection"
  row "" "$(others us/connection)"
  if [ ${#baselines[@]} -gt 0 ]; then
    say "2: the builds side by side"
    side_keys=(proxy_p50_ms proxy_cpu_us_per_connection)
    compare_builds connect --seconds "$seconds" --rounds 1 "${origin_stats[@]}" --path /small --size $small
    row "" "the builds side by side, intercepted:"
    show_builds proxy_p50_ms:ms_p50 proxy_cpu_us_per_connection:us/connection
  fi
fi

if wanted 3; then
  say "3: HTTPS keep-alive at 50 connections"
  with_perf small50 client transfer "${common[@]}" --path /small --size $small --connections 50
  count_verified "$r"
  direct=$(get direct_rate "$r") ours=$(get proxy_rate "$r")
  ratio=$(calc "$ours / $direct")
  # An intercepted request costs the client, the origin and the proxy, which
  # does a second TLS session's work for it. Even with every core of the
  # machine its own, the intercepted side goes no faster than the cores over
  # that cost: below the target, that is the design's limit, not a fault.
  proxied_cost=$(calc "$(get proxy_client_cpu_us_per_request "$r") + $(get proxy_origin_cpu_us_per_request "$r") + $(get proxy_cpu_us_per_request "$r")" 1)
  cores=$(nproc)
  ceiling=$(calc "$cores * 1000000 / $proxied_cost / $direct")
  design_target "$ratio >= 0.75" "$ceiling < 0.75 && $ratio >= 0.85 * $ceiling" \
    "a second TLS session for every request allows ${ceiling}x even with all $cores cores"
  row "3 HTTPS keep-alive, 50 conns" \
    "direct $(calc "$direct" 0)/s, intercepted $(calc "$ours" 0)/s: ${ratio}x (target >= 0.75x) ${T%%:*}"
  if [ "${T%%:*}" = LIMIT ]; then row "" "LIMIT: ${T#LIMIT: }"; fi
  row "" "intercepted: $proxied_cost us of CPU per request, $(calc "$ours * $proxied_cost / 1000000" 1) of $cores cores busy;\
 all $cores would allow ${ceiling}x"
  row "" "proxy CPU $(get proxy_cpu_us_per_request "$r") us/request; rounds $(get ratio_min "$r")..$(get ratio_max "$r")x"
  row "" "$(others)"
fi

if wanted 4; then
  say "4: plain forward proxying at 50 connections, against tinyproxy"
  tiny_port=$(free_port)
  cat >tinyproxy.conf <<CONF
Port $tiny_port
Listen 127.0.0.1
Timeout 30
MaxClients 200
LogLevel Critical
Allow 127.0.0.1
CONF
  tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
  tiny_pid=$!
  pids+=("$tiny_pid")
  wait_port "$tiny_port"
  # wrk sends absolute-form requests when it is pointed at a proxy.
  echo "wrk.path = \"http://127.0.0.1:$plain_port/small\"" >absolute.lua
  declare -A requests=() secs=() cpu=() errors=()
  wrk_side() {  # NAME URL SCRIPT|"" PIDS...: one run, added to that side's totals
    local name=$1 url=$2 script=$3
    shift 3
    local args=(-t4 -c50 -d"${seconds}s")
    [ -n "$script" ] && args+=(-s "$script")
    local before=0 after=0 out
    [ $# -gt 0 ] && before=$(cpu_ms "$@")
    out=$(wrk "${args[@]}" "$url")
    [ $# -gt 0 ] && after=$(cpu_ms "$@")
    requests[$name]=$(( ${requests[$name]:-0} + $(awk '/requests in/ {print $1}' <<<"$out") ))
    secs[$name]=$(calc "${secs[$name]:-0} + $(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' <<<"$out")" 3)
    cpu[$name]=$(( ${cpu[$name]:-0} + after - before ))
    # tinyproxy closes every connection after its response, which wrk counts
    # as a read error; elsewhere that is a fault.
    local reads=1
    [ "$name" = tiny ] && reads=0
    errors[$name]=$(( ${errors[$name]:-0} + $(awk -v reads=$reads '/Non-2xx/ {n += $NF}
      /Socket errors/ {gsub(/[^0-9 ]/, ""); n += $1 + reads * $2 + $3 + $4} END {print n + 0}' <<<"$out") ))
  }
  # shellcheck disable=SC2046  # one word per process
  tiny_all() { echo "$tiny_pid" $(pgrep -P "$tiny_pid" tinyproxy || true); }
  for ((round = 0; round < rounds; round++)); do
    sides=(direct ours tiny)
    [ $((round % 2)) -eq 1 ] && sides=(tiny ours direct)
    for side in "${sides[@]}"; do
      # shellcheck disable=SC2046  # one word per process
      case $side in
        direct) wrk_side direct "http://127.0.0.1:$plain_port/small" "" ;;
        ours) wrk_side ours "http://127.0.0.1:$proxy_port" absolute.lua "$proxy_pid" ;;
        tiny) wrk_side tiny "http://127.0.0.1:$tiny_port" absolute.lua $(tiny_all) ;;
      esac
    done
  done
  rate() { calc "${requests[$1]} / ${secs[$1]}" 0; }
  per_request() { calc "${cpu[$1]} * 1000 / ${requests[$1]}" 1; }
  ratio=$(calc "$(rate ours) / $(rate tiny)")
  target "$ratio >= 1"
  row "4 plain forward proxy, 50 conns" \
    "capture proxy $(rate ours)/s, tinyproxy $(rate tiny)/s: ${ratio}x (target >= 1x) $T"
  # The CPU a request costs holds however busy the machine is; the rate
  # does not.
  target "$(per_request ours) <= $(per_request tiny)"
  row "" "CPU us/request: capture proxy $(per_request ours), tinyproxy $(per_request tiny) (target: no more) $T;\
 straight to nginx $(rate direct)/s"
  row "" "design limit: each request opens a fresh upstream connection and both close after it"
  row "" "(Connection: close), the set-up tinyproxy pays too, so twice tinyproxy is out of reach"
  for side in direct ours tiny; do
    if [ "${errors[$side]}" -gt 0 ]; then
      say "FAILURE: wrk counted ${errors[$side]} errors or non-2xx responses ($side)"
      echo "FAILURE: wrk counted ${errors[$side]} errors or non-2xx responses ($side)" >>client.log
      total_failures=$((total_failures + errors[$side]))
    fi
  done
fi

if wanted 5; then
  say "5: memory"
  # The same three batches in fresh proxies one after the other: a figure
  # that one run gives and the next does not is not the proxy's.
  [ "$batch" -ge 500000 ] && scale="" || scale=" (the targets are for batches of 500000: --full)"
  worst_rss=0 worst_growth=-1000
  for ((run = 1; run <= memory_runs; run++)); do
    start_proxy
    sleep 1
    rss=("$(rss_mb "$proxy_pid")")
    figures=""
    for batch_index in 1 2 3; do
      say "   run $run of $memory_runs, batch $batch_index of 3: $batch intercepted requests at 50 connections"
      client count --path /small --size $small --connections 50 --requests "$batch"
      count_verified "$r"
      figures+=" $(calc "$(get rate "$r")" 0)/s $(get proxy_cpu_us_per_request "$r") us;"
      # The connections' threads end, the last entries are drained (every
      # 0.5 s) and the memory goes back (0.5 s after asking, trims 1 s apart).
      sleep 3
      rss+=("$(rss_mb "$proxy_pid")")
    done
    growth=$(calc "${rss[3]} - ${rss[2]}" 1)
    worst_rss=$(awk -v w="$worst_rss" -v a="${rss[1]}" -v b="${rss[2]}" -v c="${rss[3]}" \
      'BEGIN {m = w; if (a > m) m = a; if (b > m) m = b; if (c > m) m = c; print m}')
    worst_growth=$(awk -v w="$worst_growth" -v g="$growth" 'BEGIN {print (g > w) ? g : w}')
    row "5 idle RSS, 3 batches of $batch" "run $run: ${rss[0]} -> ${rss[1]} -> ${rss[2]} -> ${rss[3]} MB$scale"
    row "" "intercepted req/s and proxy CPU per request by batch:${figures%;}"
  done
  target "$worst_rss <= 64"
  first=$T
  target "$worst_growth <= 2"
  row "" "in every run: after each batch <= $worst_rss MB (target <= 64) $first;"
  row "" "3rd batch +$worst_growth MB at most (target <= 2) $T"

  # Idle connections, each kind in a fresh proxy (BUILD's): ones that never
  # send a byte, and intercepted ones resting in keep-alive after one
  # request. Sets held (the proxy's RSS with them open, MB), before (its
  # RSS when it started) and line (the client's figures).
  idle_rss() {
    local build=$1 kind=$2 flags idle_status failed
    start_proxy "$build"
    sleep 1
    before=$(rss_mb "$proxy_pid")
    rm -f idle.in idle.out
    mkfifo idle.in
    flags=(--path /small --size "$small" --connections "$idle_count")
    [ "$kind" = bare ] && flags+=(--bare)
    "$bench" client idle "${flags[@]}" --origin "$tls_port" --proxy "$proxy_port" \
      --trust "$work/root.pem" --trust "$proxy_ca" <idle.in >idle.out 2>>client.log &
    idle_pid=$!
    pids+=("$idle_pid")
    exec {idle_fd}>idle.in
    for _ in $(seq 1200); do grep -q open= idle.out 2>/dev/null && break; sleep 0.1; done
    sleep 1
    line=$(cat idle.out)
    held=$(rss_mb "$proxy_pid")
    exec {idle_fd}>&-
    idle_status=0
    wait "$idle_pid" || idle_status=$?
    failed=$(get failures "$line")
    if [ -z "$failed" ]; then
      say "FAILURE: proxy_bench client idle ended with status $idle_status and no figures"
      echo "FAILURE: proxy_bench client idle ended with status $idle_status and no figures" >>client.log
      failed=1
    fi
    total_failures=$((total_failures + failed))
    count_verified "$line"
  }
  for kind in bare intercepted; do
    idle_rss "$bench" "$kind"
    [ "$kind" = bare ] && label="5 RSS, $idle_count idle conns, no bytes" || label="5 RSS, $idle_count idle after 1 request"
    target "$held <= 80"
    row "$label" "$held MB, from $before (target <= 80) $T; $(get open "$line") of $idle_count open"
  done
  if [ ${#baselines[@]} -gt 0 ]; then
    say "5: $idle_count idle intercepted connections, the builds side by side"
    for ((round = 0; round < rounds; round++)); do
      mapfile -t order < <(builds_in_round "$round")
      for build in "${order[@]}"; do
        idle_rss "$build" intercepted
        side_by_side[$build.idle_mb]+=" $held"
        side_by_side[$build.idle_open]+=" $(get open "$line")"
      done
    done
    row "" "the builds side by side, RSS with $idle_count idle after 1 request:"
    show_builds idle_mb:MB idle_open:open
  fi
fi

if wanted 6; then
  say "6: forward proxying at 50 connections to a named origin, against it by address"
  # Each round, a fresh proxy of each build, the builds in turn (each goes
  # first in turn); within a round the client alternates name and address
  # itself.
  declare -A requests6=() cpu6=() secs6=()
  for ((round = 0; round < rounds; round++)); do
    mapfile -t order < <(builds_in_round "$round")
    for build in "${order[@]}"; do
      start_proxy "$build"
      client_origin=$plain_port client names --seconds "$seconds" --rounds 1 "${origin_stats[@]}" \
        --path /small --size $small --connections 50
      count_verified "$r"
      for side in name address; do
        n=$(get "${side}_requests" "$r")
        requests6[$build.$side]=$(( ${requests6[$build.$side]:-0} + ${n:-0} ))
        cpu6[$build.$side]=$(calc "${cpu6[$build.$side]:-0} + $(get "${side}_cpu_us_per_request" "$r") * $n" 0)
        secs6[$build.$side]=$(calc "${secs6[$build.$side]:-0} + $n / $(get "${side}_rate" "$r")" 3)
      done
    done
  done
  for build in "${builds[@]}"; do
    rate6() { calc "${requests6[$build.$1]} / ${secs6[$build.$1]}" 0; }
    cpu_per6() { calc "${cpu6[$build.$1]} / ${requests6[$build.$1]}" 1; }
    ratio=$(calc "$(cpu_per6 name) / $(cpu_per6 address)" 3)
    if [ "$build" = "$bench" ]; then
      target "$ratio <= 1.15"
      row "6 forward proxy by name, 50 conns" "by name $(rate6 name)/s, by address $(rate6 address)/s"
      row "" "proxy CPU us/request: by name $(cpu_per6 name), by address $(cpu_per6 address):\
 ${ratio}x (target <= 1.15x) $T"
    else
      row "  baseline $(basename "$(dirname "$(dirname "$build")")")" \
        "by name $(rate6 name)/s, by address $(rate6 address)/s; proxy CPU us/request:\
 by name $(cpu_per6 name), by address $(cpu_per6 address): ${ratio}x"
    fi
  done
  row "" "each request opens a fresh upstream connection, to the name looked up anew"
fi

if wanted 7; then
  say "7: a response that runs until the connection ends, its last byte to the end"
  "$bench" origin "$work/leaf.pem" "$work/leaf.key" 1024 >until-close.out 2>>client.log &
  until_pid=$!
  pids+=("$until_pid")
  for _ in $(seq 100); do grep -q port= until-close.out 2>/dev/null && break; sleep 0.1; done
  until_port=$(get port "$(cat until-close.out)")
  [ -n "$until_port" ] || { say "the origin whose responses run until the close did not start"; exit 1; }
  # This build's proxy, fresh: a comparison of builds before may have left
  # another's running.
  start_proxy
  client_origin=$until_port client until-close --seconds "$seconds" --rounds "$rounds" \
    --origin-stat "/proc/$until_pid/stat" --path /until-close --size 1024
  count_verified "$r"
  p50_over_direct direct_end_p50_ms proxy_end_p50_ms 5
  row "7 1 KiB until the close, to end" \
    "last body byte to the end, p50: direct $direct ms, intercepted $ours ms: +$extra ms (target <= +5 ms) $T"
  row "" "p99 $(get direct_end_p99_ms "$r") / $(get proxy_end_p99_ms "$r") ms; request to the end p50\
 $(get direct_exchange_p50_ms "$r") / $(get proxy_exchange_p50_ms "$r") ms;\
 $(get direct_samples "$r") / $(get proxy_samples "$r") samples"
  row "" "proxy CPU $(get proxy_cpu_us_per_connection "$r") us/connection; $(others us/connection)"
  if [ ${#baselines[@]} -gt 0 ]; then
    say "7: the builds side by side"
    side_keys=(proxy_end_p50_ms proxy_cpu_us_per_connection)
    # Measure 2 gathers figures under the same key.
    for build in "${builds[@]}"; do unset "side_by_side[$build.proxy_cpu_us_per_connection]"; done
    client_origin=$until_port compare_builds until-close --seconds "$seconds" --rounds 1 \
      --origin-stat "/proc/$until_pid/stat" --path /until-close --size 1024
    row "" "the builds side by side, intercepted:"
    show_builds proxy_end_p50_ms:ms_p50_to_end proxy_cpu_us_per_connection:us/connection
  fi
fi

stop_proxy
[ -n "$perf_dir" ] && echo "perf records of the proxy: $perf_dir (perf report -i FILE)"
echo "targets: $pass PASS, $miss MISS, $limited at a limit the design sets (LIMIT)"
if [ "$total_failures" -gt 0 ]; then
  echo "!!! $total_failures REQUESTS FAILED VERIFICATION: the figures above do not count !!!"
  grep -m 20 FAILURE client.log || true
  exit 1
fi
echo "all $verified TLS bodies verified byte for byte; wrk saw no errors and only 2xx"
