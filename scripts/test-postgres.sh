#!/usr/bin/env bash
# Starts or stops the PostgreSQL server that the tests of the PostgreSQL store use: a cluster
# of its own, made with initdb in a temporary directory, listening on a Unix socket in that
# directory alone (no TCP port), so it never meets another server on the machine.
#
#   scripts/test-postgres.sh start DIR   # prints nothing; the socket directory is DIR
#   scripts/test-postgres.sh restart DIR # stops it (fast shutdown) and starts it again
#   scripts/test-postgres.sh stop DIR    # stops the server and removes DIR
#
# Started as root, the server runs as the user "postgres" (it refuses to run as root). The
# cluster skips fsync: the tests stop it cleanly or throw it away. TEST_PG_DURABLE=1 keeps
# PostgreSQL's own defaults (fsync, synchronous commit, full page writes), for benchmarks
# that must pay for durable commits as a deployment does.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?directory}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "test-postgres: PostgreSQL server programs not found (package postgresql)" >&2; exit 1; }
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$cmd" in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    exec 9>"$dir.lock"
    flock 9
    if as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then exit 0; fi
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C \
        --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    durability="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    [ "${TEST_PG_DURABLE:-0}" = 1 ] && durability=""
    # The server must not inherit the lock's descriptor, or it would hold the lock for good.
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -c listen_addresses= $durability -c max_connections=300" \
      start >/dev/null 9>&- || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  restart)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m fast restart \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  stop)
    if [ -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir" "$dir.lock"
    ;;
  *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
