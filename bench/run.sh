#!/usr/bin/env bash
# bench/run.sh: the HTTP benchmark (make bench). See bench/README.md.
#
# Builds the release program, generates a 20,000-user dataset beside the demo dataset,
# starts the server on each (own configuration and data in a temporary directory, a
# loopback port), drives the endpoints with wrk, serves a static file of the same size as
# the constant reply with nginx as the reference, and prints one table with the ratios the
# performance targets are stated in. Loopback only; stops and removes what it started.
#
# Environment:
#   BENCH_SECONDS=10     length of each wrk run
#   BENCH_USERS=20000    users of the large dataset (documents: 10 per user)
#   BENCH_HUGETLB=0      1: run the server with GLIBC_TUNABLES=glibc.malloc.hugetlb=1
#   BENCH_BUILD_DIR      build directory (default build/bench)
#   BENCH_SKIP_DEPS=1    do not check the Debian packages
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${BENCH_SECONDS:-10}
USERS=${BENCH_USERS:-20000}
DOCS=$((USERS * 10))
BUILD=${BENCH_BUILD_DIR:-$ROOT/build/bench}
PASSWORD=bench-password
THREADS=2
CONNS=64

log() { printf '%s\n' "$*" >&2; }

if [ "${BENCH_SKIP_DEPS:-0}" != 1 ]; then
  WITH_BENCH=1 "$ROOT/scripts/install-deps.sh"
fi
for tool in wrk nginx curl cmake ninja; do
  command -v "$tool" >/dev/null || { log "bench: $tool is missing"; exit 1; }
done
NGINX=$(command -v nginx)

log "bench: building the release program in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERITBOOK_TESTS=OFF \
  -DMERITBOOK_BENCH=ON >/dev/null
ninja -C "$BUILD" meritbook store_bench >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/meritbook-bench-XXXXXX")
chmod 755 "$WORK"  # nginx workers may run as another user
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# free_port prints a loopback port that nothing listens on.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  log "bench: no free port found"
  exit 1
}

wait_http() {
  local url=$1
  for _ in $(seq 200); do
    curl -s -o /dev/null "$url" && return 0
    sleep 0.05
  done
  log "bench: nothing answers at $url"
  exit 1
}

peak_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
# reset_peak makes the peak resident size start again from the current size.
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }

# Results, one line per run: endpoint|dataset|conns|req/s|p50|p99|peak MB|bad replies
RESULTS=()
SERVER_PID=""
SERVER_PORT=""
declare -A START_BYTES  # size of data.json when each server had started

# run_wrk <endpoint label> <dataset> <connections> <url> [method body token]
run_wrk() {
  local label=$1 dataset=$2 conns=$3 url=$4 method=${5:-GET} body=${6:-} token=${7:-}
  local out line peak="" threads=$THREADS
  [ "$conns" -lt "$threads" ] && threads=$conns
  [ -n "$SERVER_PID" ] && reset_peak "$SERVER_PID"
  log "bench: $label on $dataset, $conns connection(s), ${SECONDS_EACH}s"
  out=$(BENCH_METHOD=$method BENCH_BODY=$body BENCH_TOKEN=$token \
    wrk -t"$threads" -c"$conns" -d"${SECONDS_EACH}s" --timeout 30s \
    -s "$ROOT/bench/wrk.lua" "$url")
  line=$(grep '^RESULT ' <<<"$out" | tail -1)
  [ -n "$line" ] || { log "$out"; log "bench: wrk gave no result"; exit 1; }
  [ -n "$SERVER_PID" ] && peak=$(($(peak_kb "$SERVER_PID") / 1024))
  read -r _ rps p50 p99 bad sockerr _ <<<"$line"
  RESULTS+=("$label|$dataset|$conns|$rps|$p50|$p99|$peak|$((bad + sockerr))")
  [ -n "$SERVER_PID" ] && drain
  return 0
}

# drain waits until the server has finished what the last run left queued (wrk stops
# sending, but requests already read still run): a portfolio view goes through the same
# worker queue and the same update queue behind them.
drain() {
  local i
  for i in 1 2; do
    curl -s -o /dev/null -m 300 -H "Authorization: Bearer $TOKEN" \
      "http://127.0.0.1:$SERVER_PORT/export2/portfolio.php?pid=$VIEW_PID" || true
  done
}

# start_server <dataset name> <data dir>: starts the server, signs in, sets TOKEN.
start_server() {
  local name=$1 data=$2
  SERVER_PORT=$(free_port)
  mkdir -p "$WORK/$name/uploads" "$WORK/$name/static"
  cat >"$WORK/$name/config.yaml" <<EOF
listen: "127.0.0.1:$SERVER_PORT"
healthcheck_key: "bench-health-key"
static_dir: "$WORK/$name/static"
storage:
  data_dir: "$data"
uploads:
  base_dir: "$WORK/$name/uploads"
token_secret: "bench-secret-0123456789abcdef"
demo_password: "$PASSWORD"
EOF
  local env=()
  [ "${BENCH_HUGETLB:-0}" = 1 ] && env=(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  "${env[@]}" "$BUILD/meritbook" --config "$WORK/$name/config.yaml" \
    >"$WORK/$name/server.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_http "http://127.0.0.1:$SERVER_PORT/portfolio/stip.php"
  curl -s -o "$WORK/stip.json" "http://127.0.0.1:$SERVER_PORT/portfolio/stip.php"
  # The first sign-in loads the dataset: its peak is the loading's.
  local reply
  reply=$(curl -s -d "login=student&password=$PASSWORD" \
    "http://127.0.0.1:$SERVER_PORT/export2/login.php")
  TOKEN=$(sed -n 's/.*"jwt":"\([^"]*\)".*/\1/p' <<<"$reply")
  [ -n "$TOKEN" ] || { log "bench: login failed: $reply"; exit 1; }
  RESULTS+=("first request (load)|$name|1|-|-|-|$(($(peak_kb "$SERVER_PID") / 1024))|0")
  START_BYTES[$name]=$(stat -c %s "$data/data.json")
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  local rest=() pid
  for pid in "${PIDS[@]}"; do
    [ "$pid" = "$SERVER_PID" ] || rest+=("$pid")
  done
  PIDS=("${rest[@]}")
  SERVER_PID=""
}

# bench_dataset <name> <data dir> <portfolio user id>
bench_dataset() {
  local name=$1 data=$2
  VIEW_PID=$3
  start_server "$name" "$data"
  local base="http://127.0.0.1:$SERVER_PORT"
  curl -s -o "$WORK/rating-$name.json" -X POST -H "Authorization: Bearer $TOKEN" \
    "$base/export/get-students.php"
  run_wrk "stip.php (constant)" "$name" "$CONNS" "$base/portfolio/stip.php"
  run_wrk "FAQ list" "$name" "$CONNS" "$base/export/faqsActions.php?action=list"
  run_wrk "rating list" "$name" "$CONNS" "$base/export/get-students.php" POST "" "$TOKEN"
  run_wrk "portfolio view" "$name" "$CONNS" "$base/export2/portfolio.php?pid=$VIEW_PID" GET "" \
    "$TOKEN"
  local add="act=add&name=bench&desc=wrk&date=2025-01-15&type=3&img=bench.pdf"
  run_wrk "add document" "$name" 1 "$base/export/set-doc.php" POST "$add" "$TOKEN"
  run_wrk "add document" "$name" "$CONNS" "$base/export/set-doc.php" POST "$add" "$TOKEN"
  run_wrk "login" "$name" "$CONNS" "$base/export2/login.php" POST \
    "login=student&password=$PASSWORD"
  stop_server
}

# ---- datasets ----
mkdir -p "$WORK/large/data" "$WORK/demo/data"
log "bench: generating $USERS users / $DOCS documents"
"$BUILD/bench/store_bench" --write "$WORK/large/data/data.json" "$USERS" "$DOCS" >&2
LARGE_BYTES=$(stat -c %s "$WORK/large/data/data.json")
# A generated user with documents (ids start at 1000000).
LARGE_PID=$((1000000 + USERS / 2))

bench_dataset demo "$WORK/demo/data" 900001
bench_dataset large "$WORK/large/data" "$LARGE_PID"

# ---- the reference: nginx serving files of the sizes of the constant reply and of the
# rating list on the large dataset, on the same machine in the same run ----
NGINX_PORT=$(free_port)
mkdir -p "$WORK/nginx/www" "$WORK/nginx/logs"
cp "$WORK/stip.json" "$WORK/nginx/www/stip.php"
cp "$WORK/rating-large.json" "$WORK/nginx/www/rating.json"
chmod -R a+rX "$WORK/nginx/www"
NGINX_LABEL="nginx, same size ($(stat -c %s "$WORK/stip.json") B)"
NGINX_RATING_LABEL="nginx, rating size ($(($(stat -c %s "$WORK/rating-large.json") / 1024)) KiB)"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/www;
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' \
  2>"$WORK/nginx/logs/stderr.log" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_http "http://127.0.0.1:$NGINX_PORT/stip.php"
run_wrk "$NGINX_LABEL" nginx "$CONNS" "http://127.0.0.1:$NGINX_PORT/stip.php"
run_wrk "$NGINX_RATING_LABEL" nginx "$CONNS" "http://127.0.0.1:$NGINX_PORT/rating.json"
kill -QUIT "$NGINX_PID" 2>/dev/null || true
wait "$NGINX_PID" 2>/dev/null || true

# ---- report ----
field() { # field <label> <dataset> <conns> <column 4..8>
  local r
  for r in "${RESULTS[@]}"; do
    IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
    if [ "$l" = "$1" ] && [ "$d" = "$2" ] && [ "$c" = "$3" ]; then
      case $4 in
        rps) echo "$rps" ;; p50) echo "$p50" ;; p99) echo "$p99" ;; peak) echo "$peak" ;;
      esac
      return
    fi
  done
  echo 0
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

printf '\nmeritbook benchmark: %s s per run, wrk %d threads; large data.json %.1f MB (%d users, %d documents), demo %d bytes%s\n\n' \
  "$SECONDS_EACH" "$THREADS" "$(awk -v b="$LARGE_BYTES" 'BEGIN{print b/1e6}')" "$USERS" "$DOCS" \
  "${START_BYTES[demo]}" "$([ "${BENCH_HUGETLB:-0}" = 1 ] && echo ', server with glibc.malloc.hugetlb=1')"
printf '| %-26s | %-7s | %5s | %9s | %9s | %9s | %12s | %6s |\n' \
  endpoint dataset conns "req/s" "p50 ms" "p99 ms" "peak RSS MB" errors
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "----------------------------" "---------" "-------" \
  "-----------" "-----------" "-----------" "--------------" "--------"
for r in "${RESULTS[@]}"; do
  [ -n "$r" ] || continue
  IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
  printf '| %-26s | %-7s | %5s | %9s | %9s | %9s | %12s | %6s |\n' \
    "$l" "$d" "$c" "$rps" "$p50" "$p99" "${peak:--}" "$bad"
done

whole_peak=0
for r in "${RESULTS[@]}"; do
  IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
  if [ "$d" = large ] && [ -n "$peak" ] && [ "$peak" -gt "$whole_peak" ]; then whole_peak=$peak; fi
done
large_mb=$(awk -v b="$LARGE_BYTES" 'BEGIN{printf "%.1f", b/1048576}')

r1=$(ratio "$(field 'stip.php (constant)' large $CONNS rps)" \
  "$(field "$NGINX_LABEL" nginx $CONNS rps)")
r2=$(ratio "$(field 'portfolio view' large $CONNS rps)" "$(field 'portfolio view' demo $CONNS rps)")
r3=$(ratio "$(field 'add document' large $CONNS rps)" "$(field 'add document' large 1 rps)")
r4=$(field 'rating list' large $CONNS p50)
r4ref=$(field "$NGINX_RATING_LABEL" nginx $CONNS p50)
r5=$(ratio "$whole_peak" "$large_mb")
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {
  if (v == "n/a") { print "n/a"; exit }
  ok = (op == ">=") ? (v + 0 >= t + 0) : (op == "<") ? (v + 0 < t + 0) : (v + 0 <= t + 0)
  print ok ? "met" : "NOT met" }'; }
printf '\n| target | measured | goal | |\n|---|---|---|---|\n'
printf '| constant reply req/s, large server / nginx | %s | >= 0.8 | %s |\n' "$r1" "$(verdict "$r1" 0.8 '>=')"
printf '| portfolio view req/s, large / demo | %s | >= 0.5 | %s |\n' "$r2" "$(verdict "$r2" 0.5 '>=')"
printf '| add req/s on large, 64 / 1 connections | %s | >= 5 | %s |\n' "$r3" "$(verdict "$r3" 5 '>=')"
printf '| rating list p50 on large, 64 connections (nginx, same size: %s ms) | %s ms | < 30 ms | %s |\n' \
  "$r4ref" "$r4" "$(verdict "$r4" 30 '<')"
printf '| peak RSS of the large run / data.json (%s MB / %s MB) | %s | <= 3 | %s |\n' \
  "$whole_peak" "$large_mb" "$r5" "$(verdict "$r5" 3 '<=')"
