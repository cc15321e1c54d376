#!/usr/bin/env bash
# bench/run.sh: the HTTP benchmark (make bench). See bench/README.md.
#
# Builds the release program, generates a 20,000-user dataset beside the demo dataset,
# starts the server on each (own configuration and data in a temporary directory, a
# loopback port) and nginx as the reference for what this machine's HTTP can do, drives
# the endpoints with wrk, and prints one table with the ratios the performance targets are
# stated in. The two throughputs of each ratio are measured alternately, a few short rounds
# each, and the median round counts, so that other work on the machine weighs on both sides
# alike. Then bench/login_bench signs in to local accounts and prints its own table,
# bench/rolling_bench restarts instances under load (behind nginx, and on a passed socket)
# and prints its own table, bench/directory_bench signs in against an OpenLDAP server of its
# own and prints another, bench/pg_bench compares the PostgreSQL store with the file store
# (its tables: bench/README.md), and bench/import_bench times the student register of 20,000
# rows on both stores.
# Loopback only; stops and removes everything it started.
#
# Environment:
#   BENCH_SECONDS=10     length of each wrk run (the rounds of a compared pair: half that)
#   BENCH_ROUNDS=5       rounds of each compared pair (odd: the median round counts)
#   BENCH_USERS=20000    users of the large dataset (documents: 10 per user)
#   BENCH_IDLE=2000      idle kept-alive connections held open beside the constant reply
#   BENCH_HUGETLB=0      1: run the servers with GLIBC_TUNABLES=glibc.malloc.hugetlb=1
#   BENCH_BUILD_DIR      build directory (default build/bench)
#   BENCH_SKIP_DEPS=1    do not check the Debian packages
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-5}
ROUND_SECONDS=$(((SECONDS_EACH + 1) / 2))
USERS=${BENCH_USERS:-20000}
IDLE=${BENCH_IDLE:-2000}
DOCS=$((USERS * 10))
BUILD=${BENCH_BUILD_DIR:-$ROOT/build/bench}
PASSWORD=bench-password
THREADS=2
CONNS=64

log() { printf '%s\n' "$*" >&2; }

if [ "${BENCH_SKIP_DEPS:-0}" != 1 ]; then
  WITH_BENCH=1 "$ROOT/scripts/install-deps.sh"
fi
for tool in wrk nginx curl cmake ninja awk gzip cmp; do
  command -v "$tool" >/dev/null || { log "bench: $tool is missing"; exit 1; }
done
NGINX=$(command -v nginx)

log "bench: building the release program in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERITBOOK_TESTS=OFF \
  -DMERITBOOK_BENCH=ON >/dev/null
ninja -C "$BUILD" meritbook store_bench idle_clients rolling_bench pg_bench import_bench login_bench \
  directory_bench events_bench >/dev/null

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

peak_mb() { awk '/^VmHWM:/ {print int($2 / 1024)}' "/proc/$1/status"; }
# reset_peak makes the peak resident size start again from the current size.
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }

# Per target ("demo", "large", "nginx"): process, port, token, user whose portfolio is viewed.
declare -A PID PORT TOKEN VIEW START_BYTES

# start_server <name> <data dir> <viewed user>: starts a server, signs in for a token.
start_server() {
  local name=$1 data=$2
  local port
  port=$(free_port)
  mkdir -p "$WORK/$name/uploads" "$WORK/$name/static"
  cat >"$WORK/$name/config.yaml" <<EOF
listen: "127.0.0.1:$port"
healthcheck_key: "bench-health-key"
static_dir: "$WORK/$name/static"
storage:
  data_dir: "$data"
uploads:
  base_dir: "$WORK/$name/uploads"
limits:
  documents_per_user: 0  # the add runs give one user tens of thousands of documents
  text_bytes_per_user: 0  # and more than a mebibyte of their texts
server:
  max_connections_per_client: 0  # every run comes from one address
token_secret: "bench-secret-0123456789abcdef"
demo_password: "$PASSWORD"
EOF
  local env=()
  [ "${BENCH_HUGETLB:-0}" = 1 ] && env=(env GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  "${env[@]}" "$BUILD/meritbook" --config "$WORK/$name/config.yaml" \
    >"$WORK/$name/server.log" 2>&1 &
  PID[$name]=$!
  PIDS+=("$!")
  PORT[$name]=$port
  VIEW[$name]=$3
  wait_http "http://127.0.0.1:$port/portfolio/stip.php"
  # The first sign-in loads the dataset: the peak so far is the loading's.
  local reply
  reply=$(curl -s -d "login=student&password=$PASSWORD" "http://127.0.0.1:$port/export2/login.php")
  TOKEN[$name]=$(sed -n 's/.*"jwt":"\([^"]*\)".*/\1/p' <<<"$reply")
  [ -n "${TOKEN[$name]}" ] || { log "bench: login on $name failed: $reply"; exit 1; }
  START_BYTES[$name]=$(stat -c %s "$data/data.json")
  RESULTS+=("first request (load)|$name|1|-|-|-|$(peak_mb "${PID[$name]}")|0")
}

# drain <name> waits until a server has finished what the last run left queued (wrk stops
# sending, but requests already read still run): a portfolio view goes through the same
# worker queue and the same update queue behind them.
drain() {
  local name=$1 i
  for i in 1 2; do
    curl -s -o /dev/null -m 300 -H "Authorization: Bearer ${TOKEN[$name]}" \
      "http://127.0.0.1:${PORT[$name]}/export2/portfolio.php?pid=${VIEW[$name]}" || true
  done
}

# Results, one line per row: endpoint|target|conns|req/s|p50 ms|p99 ms|peak MB|bad replies
RESULTS=()

# hold_idle <target> <seconds>: opens $IDLE kept-alive connections to a server and leaves them
# idle (bench/idle_clients) until release_idle, which sets IDLE_CLOSED to the number of them
# the server closed meanwhile.
hold_idle() {
  "$BUILD/bench/idle_clients" "${PORT[$1]}" "$IDLE" $(($2 + 60)) >"$WORK/idle.out" 2>&1 &
  IDLE_PID=$!
  local _
  for _ in $(seq 600); do
    grep -q '^ready' "$WORK/idle.out" && return 0
    kill -0 "$IDLE_PID" 2>/dev/null || break
    sleep 0.05
  done
  log "$(cat "$WORK/idle.out")"
  log "bench: $IDLE idle connections could not be opened"
  exit 1
}
release_idle() {
  kill -TERM "$IDLE_PID" 2>/dev/null || true
  wait "$IDLE_PID" 2>/dev/null || true
  IDLE_CLOSED=$(awk '/^closed/ { print $2 }' "$WORK/idle.out")
  IDLE_CLOSED=${IDLE_CLOSED:-$IDLE}
}

# wrk_once <seconds> <target> <conns> <path> <method> <body> <signed in: 0|1>
# Prints "req/s p50 p99 bad peak" for one run. A target named "<name>+gzip" is <name> asked
# with "Accept-Encoding: gzip"; one named "<name>+idle" is <name> while $IDLE idle kept-alive
# connections are held open (each one the server closes counts as an error).
wrk_once() {
  local seconds=$1
  shift
  local target=$1 conns=$2 path=$3 method=$4 body=$5 signed=$6
  local threads=$THREADS token="" out line peak=- encoding=""
  if [[ $target == *+gzip ]]; then
    target=${target%+gzip}
    encoding=gzip
  fi
  local idle=0
  IDLE_CLOSED=0
  if [[ $target == *+idle ]]; then
    target=${target%+idle}
    idle=1
  fi
  [ "$conns" -lt "$threads" ] && threads=$conns
  [ "$signed" = 1 ] && token=${TOKEN[$target]}
  [ "$idle" = 1 ] && hold_idle "$target" "$seconds"
  [ "$target" != nginx ] && reset_peak "${PID[$target]}"
  out=$(BENCH_METHOD=$method BENCH_BODY=$body BENCH_TOKEN=$token BENCH_ENCODING=$encoding \
    wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 30s \
    -s "$ROOT/bench/wrk.lua" "http://127.0.0.1:${PORT[$target]}$path")
  [ "$idle" = 1 ] && release_idle
  line=$(grep '^RESULT ' <<<"$out" | tail -1)
  [ -n "$line" ] || { log "$out"; log "bench: wrk gave no result"; exit 1; }
  if [ "$target" != nginx ]; then
    peak=$(peak_mb "${PID[$target]}")
    drain "$target"
  fi
  local rps p50 p99 bad sockerr
  read -r _ rps p50 p99 bad sockerr _ <<<"$line"
  echo "$rps $p50 $p99 $((bad + sockerr + IDLE_CLOSED)) $peak"
}

# measure <label> <conns> <path> <method> <body> <signed> <target>...
# Runs the request once against each target in turn. "{view}" in the path stands for the
# target's viewed user.
measure() {
  local label=$1 conns=$2 path=$3 method=$4 body=$5 signed=$6
  shift 6
  local t rps p50 p99 bad peak
  for t in "$@"; do
    log "bench: $label on $t, $conns connection(s), ${SECONDS_EACH}s"
    read -r rps p50 p99 bad peak <<<"$(wrk_once "$SECONDS_EACH" "$t" "$conns" \
      "${path//\{view\}/${VIEW[$t]:-}}" "$method" "$body" "$signed")"
    RESULTS+=("$label|$t|$conns|$rps|$p50|$p99|$peak|$bad")
  done
}

# compare: measure for a ratio. The targets take turns, BENCH_ROUNDS short rounds each, and
# each target's median round by requests/s is recorded (its peak: the highest of its rounds).
compare() {
  local label=$1 conns=$2 path=$3 method=$4 body=$5 signed=$6
  shift 6
  local t r
  declare -A runs=()
  for r in $(seq "$ROUNDS"); do
    for t in "$@"; do
      log "bench: $label on $t, $conns connection(s), ${ROUND_SECONDS}s, round $r of $ROUNDS"
      runs[$t]+="$(wrk_once "$ROUND_SECONDS" "$t" "$conns" "${path//\{view\}/${VIEW[$t]:-}}" \
        "$method" "$body" "$signed")"$'\n'
    done
  done
  for t in "$@"; do
    local median rps p50 p99 bad peak
    median=$(sort -n -k1,1 <<<"${runs[$t]%$'\n'}" |
      awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }')
    read -r rps p50 p99 bad peak <<<"$median"
    peak=$(awk '{ if ($5 != "-" && $5 > m) m = $5 } END { print (m == "" ? "-" : m) }' \
      <<<"${runs[$t]}")
    # Errors of any round count.
    bad=$(awk '{ n += $4 } END { print n + 0 }' <<<"${runs[$t]}")
    RESULTS+=("$label|$t|$conns|$rps|$p50|$p99|$peak|$bad")
  done
}

# relabel <label> <target> <new label>: names a row after what it measured.
relabel() {
  local i
  for i in "${!RESULTS[@]}"; do
    if [[ ${RESULTS[$i]} == "$1|$2|"* ]]; then
      RESULTS[$i]="$3${RESULTS[$i]#"$1"}"
    fi
  done
}

# ---- datasets and servers ----
mkdir -p "$WORK/large/data" "$WORK/demo/data" "$WORK/nginx/www" "$WORK/nginx/logs"
log "bench: generating $USERS users / $DOCS documents"
"$BUILD/bench/store_bench" --write "$WORK/large/data/data.json" "$USERS" "$DOCS" >&2
LARGE_BYTES=$(stat -c %s "$WORK/large/data/data.json")
start_server demo "$WORK/demo/data" 900001
# A generated user with documents (ids start at 1000000).
start_server large "$WORK/large/data" $((1000000 + USERS / 2))

# nginx serves files of the sizes of the constant reply and of the large rating list.
ADD="act=add&name=bench&desc=wrk&date=2025-01-15&type=3&img=bench.pdf"
mkdir -p "$WORK/nginx/www/portfolio"
curl -s -o "$WORK/nginx/www/portfolio/stip.php" "http://127.0.0.1:${PORT[large]}/portfolio/stip.php"
curl -s -o "$WORK/nginx/www/rating.json" -X POST -H "Authorization: Bearer ${TOKEN[large]}" \
  "http://127.0.0.1:${PORT[large]}/export/get-students.php"
chmod -R a+rX "$WORK/nginx/www"
STIP_BYTES=$(stat -c %s "$WORK/nginx/www/portfolio/stip.php")
RATING_BYTES=$(stat -c %s "$WORK/nginx/www/rating.json")
# The gzip run must get the same list, compressed.
curl -s -D "$WORK/rating.gz.head" -o "$WORK/rating.gz" -X POST -H "Accept-Encoding: gzip" \
  -H "Authorization: Bearer ${TOKEN[large]}" "http://127.0.0.1:${PORT[large]}/export/get-students.php"
grep -qi '^content-encoding: gzip' "$WORK/rating.gz.head" &&
  gzip -dc "$WORK/rating.gz" | cmp -s - "$WORK/nginx/www/rating.json" ||
  { log "bench: the rating list asked with gzip is not the list, compressed"; exit 1; }
RATING_GZ_BYTES=$(stat -c %s "$WORK/rating.gz")
PORT[nginx]=$(free_port)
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
    listen 127.0.0.1:${PORT[nginx]};
    root $WORK/nginx/www;
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off;' \
  2>"$WORK/nginx/logs/stderr.log" &
PIDS+=("$!")
wait_http "http://127.0.0.1:${PORT[nginx]}/portfolio/stip.php"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${PORT[nginx]}/portfolio/stip.php")" = 200 ] ||
  { log "bench: nginx does not serve the reference file"; exit 1; }

# ---- runs: reads first, then writes, which grow the datasets ----
NGINX_STIP="a file of its size (nginx)"
NGINX_RATING="rating-size file (nginx)"
compare "stip.php (constant)" $CONNS /portfolio/stip.php GET "" 0 large large+idle nginx
relabel "stip.php (constant)" nginx "$NGINX_STIP"
measure "stip.php (constant)" $CONNS /portfolio/stip.php GET "" 0 demo
measure "FAQ list" $CONNS "/export/faqsActions.php?action=list" GET "" 0 demo large
compare "rating list" $CONNS /export/get-students.php POST "" 1 large large+gzip
measure "$NGINX_RATING" $CONNS /rating.json GET "" 0 nginx
measure "rating list" $CONNS /export/get-students.php POST "" 1 demo
compare "portfolio view" $CONNS "/export2/portfolio.php?pid={view}" GET "" 1 demo large
measure "add document" 1 /export/set-doc.php POST "$ADD" 1 large
measure "add document" $CONNS /export/set-doc.php POST "$ADD" 1 large
measure "add document" 1 /export/set-doc.php POST "$ADD" 1 demo
measure "add document" $CONNS /export/set-doc.php POST "$ADD" 1 demo
measure "login" $CONNS /export2/login.php POST "login=student&password=$PASSWORD" 0 demo large

# ---- report ----
field() { # field <label> <target> <conns> <rps|p50|p99|peak>
  local r l d c rps p50 p99 peak bad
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

printf '\nmeritbook benchmark: wrk %d threads, %s s per run; the compared pairs alternate over %d rounds of %s s (median round shown); large data.json %.1f MB (%d users, %d documents), demo %d bytes; constant reply %d B, large rating list %d KiB (gzip %d KiB)%s\n\n' \
  "$THREADS" "$SECONDS_EACH" "$ROUNDS" "$ROUND_SECONDS" "$(awk -v b="$LARGE_BYTES" 'BEGIN{print b/1e6}')" \
  "$USERS" "$DOCS" "${START_BYTES[demo]}" "$STIP_BYTES" "$((RATING_BYTES / 1024))" \
  "$((RATING_GZ_BYTES / 1024))" \
  "$([ "${BENCH_HUGETLB:-0}" = 1 ] && echo '; servers with glibc.malloc.hugetlb=1')"
printf '| %-27s | %-10s | %5s | %9s | %9s | %9s | %11s | %6s |\n' \
  endpoint target conns "req/s" "p50 ms" "p99 ms" "peak RSS MB" errors
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "-----------------------------" "------------" "-------" \
  "-----------" "-----------" "-----------" "-------------" "--------"
for r in "${RESULTS[@]}"; do
  IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
  printf '| %-27s | %-10s | %5s | %9s | %9s | %9s | %11s | %6s |\n' \
    "$l" "$d" "$c" "$rps" "$p50" "$p99" "$peak" "$bad"
done

bad_rows=0
for r in "${RESULTS[@]}"; do
  IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
  [ "$bad" != 0 ] && bad_rows=$((bad_rows + 1))
done
if [ "$bad_rows" -gt 0 ]; then
  printf '
WARNING: %d row(s) had error replies or socket errors; their figures do not count.
' \
    "$bad_rows"
fi

whole_peak=0
for r in "${RESULTS[@]}"; do
  IFS='|' read -r l d c rps p50 p99 peak bad <<<"$r"
  if [[ $d == large* ]] && [ "$peak" != - ] && [ "$peak" -gt "$whole_peak" ]; then
    whole_peak=$peak
  fi
done
large_mb=$(awk -v b="$LARGE_BYTES" 'BEGIN{printf "%.1f", b/1048576}')

r1=$(ratio "$(field 'stip.php (constant)' large $CONNS rps)" "$(field "$NGINX_STIP" nginx $CONNS rps)")
r2=$(ratio "$(field 'portfolio view' large $CONNS rps)" "$(field 'portfolio view' demo $CONNS rps)")
r3=$(ratio "$(field 'add document' large $CONNS rps)" "$(field 'add document' large 1 rps)")
r4=$(field 'rating list' large $CONNS p50)
r4ref=$(field "$NGINX_RATING" nginx $CONNS p50)
r5=$(ratio "$whole_peak" "$large_mb")
r6=$(field 'rating list' large+gzip $CONNS p50)
r7=$(ratio "$(field 'rating list' large+gzip $CONNS rps)" "$(field 'rating list' large $CONNS rps)")
r8=$(ratio "$(field 'stip.php (constant)' large+idle $CONNS rps)" "$(field 'stip.php (constant)' large $CONNS rps)")
verdict() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN {
  if (v == "n/a") { print "n/a"; exit }
  ok = (op == ">=") ? (v + 0 >= t + 0) : (op == "<") ? (v + 0 < t + 0) : (v + 0 <= t + 0)
  print ok ? "met" : "NOT met" }'; }
printf '\n| target | measured | goal | |\n|---|---|---|---|\n'
printf '| constant reply req/s, server (large) / nginx | %s | >= 0.8 | %s |\n' "$r1" "$(verdict "$r1" 0.8 '>=')"
printf '| constant reply req/s (large) with %s idle connections open / without | %s | >= 0.8 | %s |\n' \
  "$IDLE" "$r8" "$(verdict "$r8" 0.8 '>=')"
printf '| portfolio view req/s, large / demo | %s | >= 0.5 | %s |\n' "$r2" "$(verdict "$r2" 0.5 '>=')"
printf '| add req/s on large, 64 / 1 connections | %s | >= 5 | %s |\n' "$r3" "$(verdict "$r3" 5 '>=')"
printf '| rating list p50 on large, 64 connections (nginx, a file of its size: %s ms) | %s ms | < 30 ms | %s |\n' \
  "$r4ref" "$r4" "$(verdict "$r4" 30 '<')"
printf '| rating list asked with gzip, p50 on large, 64 connections | %s ms | < 30 ms | %s |\n' \
  "$r6" "$(verdict "$r6" 30 '<')"
printf '| rating list req/s on large, with gzip / without | %s | >= 5 | %s |\n' \
  "$r7" "$(verdict "$r7" 5 '>=')"
printf '| peak RSS of the large server over the run / data.json (%s MiB / %s MiB) | %s | <= 3 | %s |\n' \
  "$whole_peak" "$large_mb" "$r5" "$(verdict "$r5" 3 '<=')"

# Sign-ins to local accounts (bench/login_bench): a second, and the peak memory of 64 at once.
log "bench: local-account sign-ins (login_bench)"
printf '\n'
"$BUILD/bench/login_bench" 2>/dev/null

# Restarts under load (bench/rolling_bench): its own PostgreSQL server, instances and nginx.
log "bench: restarts under load (rolling_bench)"
"$BUILD/bench/rolling_bench"

# The PostgreSQL store against the file store on the 20,000-user dataset (bench/pg_bench):
# changes seen across instances, adds on one and on two instances with each commit's steps,
# writes and logins, session tokens against signed ones.
log "bench: the PostgreSQL store (pg_bench)"
"$BUILD/bench/pg_bench" "$USERS" 200 10

# The student register (bench/import_bench): 20,000 rows through the program on each store.
log "bench: the student register (import_bench)"
"$BUILD/bench/import_bench"

# The audit trail with a million events on both stores (bench/events_bench): search pages,
# and document adds with and without their events.
log "bench: the audit trail (events_bench)"
"$BUILD/bench/events_bench" "$ROOT" 1000000 "$USERS" 5

# Sign-ins against a directory (bench/directory_bench): its own OpenLDAP server.
log "bench: directory sign-ins (directory_bench)"
"$BUILD/bench/directory_bench" "$ROUND_SECONDS" 2>/dev/null
