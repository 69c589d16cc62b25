#!/usr/bin/env bash
# A PostgreSQL 15 server of our own on 127.0.0.1.
#   scripts/pg.sh start DIR   initdb into DIR when empty, start, load db/schema.sql
#                             into the database trel_template once; prints the
#                             connection string of the server's "postgres" database
#   scripts/pg.sh stop DIR
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PGBIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
cmd="$1"; dir="$(mkdir -p "$2" && cd "$2" && pwd)"

as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  if [[ $(id -u) -eq 0 ]]; then chown postgres: "$dir"; chmod 700 "$dir"; fi
  if [[ ! -f "$dir/data/PG_VERSION" ]]; then
    as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
  fi
  port=""
  for _ in $(seq 1 20); do
    candidate=$((20000 + RANDOM % 30000))
    if as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $candidate -k $dir -c listen_addresses=127.0.0.1 -c max_connections=1000 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null 2>&1; then
      port=$candidate; break
    fi
  done
  [[ -n "$port" ]] || { echo "could not start PostgreSQL; see $dir/server.log" >&2; exit 1; }
  echo "$port" >"$dir/port"
  psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
  # The template is made anew from db/schema.sql on every start.
  "${psql[@]}" -d postgres -c "drop database if exists trel_template with (force)" >/dev/null
  "${psql[@]}" -d postgres -c "create database trel_template"
  "${psql[@]}" -d trel_template -f "$ROOT/db/schema.sql" >/dev/null
  echo "host=127.0.0.1 port=$port user=postgres dbname=postgres"
  ;;
stop)
  as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
