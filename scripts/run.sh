#!/usr/bin/env bash
# Runs trel-hook locally in the foreground on port 8080 (TREL_HTTP_PORT; the
# build directory is ./build, or TREL_BUILD_DIR):
#   - installs the Debian packages that are missing (scripts/deps.sh),
#   - builds ./build/trel-hook,
#   - starts a PostgreSQL of its own kept under ./var/pg (the database "trel",
#     loaded once from db/schema.sql, is kept between runs),
#   - writes the settings under the private root ./var/root (TREL_HOOK_ROOT),
#     with short scheduled-job intervals,
#   - runs the service with its working directory ./var (logs in ./var/logs/hook).
# Stop it with Ctrl-C or by sending TERM (or INT, HUP) to this script: the
# signal goes on to the service (TERM, then KILL after 10 s), and the database
# server is stopped once the service has ended.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
HTTP_PORT="${TREL_HTTP_PORT:-8080}"
BUILD="${TREL_BUILD_DIR:-$ROOT/build}"

scripts/deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target trel-hook -j"$(nproc)"

VAR="$ROOT/var"
HOOK_ROOT="$VAR/root"
mkdir -p "$VAR" "$HOOK_ROOT"

# The database server runs as the postgres user when we are root; it must be
# able to reach its directory (a checkout under /root is not reachable).
PGDIR="$VAR/pg"
if [[ $(id -u) -eq 0 ]] && ! runuser -u postgres -- test -x "$VAR"; then
  PGDIR="/var/tmp/trel-hook-$(printf '%s' "$ROOT" | md5sum | cut -c1-12)/pg"
  mkdir -p "$(dirname "$PGDIR")"
  chmod 755 "$(dirname "$PGDIR")"
  echo "note: the postgres user cannot reach $VAR; the database lives in $PGDIR"
fi

PGBIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [[ -f "$PGDIR/data/PG_VERSION" ]] && as_pg "$PGBIN/pg_ctl" -D "$PGDIR/data" status >/dev/null 2>&1; then
  echo "PostgreSQL under $PGDIR is already running"
else
  scripts/pg.sh start "$PGDIR" >/dev/null
fi
PG_PORT="$(cat "$PGDIR/port")"
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres)
if [[ -z "$("${psql[@]}" -d postgres -tAc "select 1 from pg_database where datname = 'trel'")" ]]; then
  echo "creating the database trel from db/schema.sql"
  "${psql[@]}" -d postgres -c "create database trel"
  "${psql[@]}" -d trel -f db/schema.sql >/dev/null
fi
stop_pg() {
  [[ -n "${KILLER:-}" ]] && kill "$KILLER" 2>/dev/null
  "$ROOT/scripts/pg.sh" stop "$PGDIR"
}
trap stop_pg EXIT

# Settings. The local server trusts connections from 127.0.0.1, so the
# password is a placeholder (base64, as the service reads it).
CONF="$HOOK_ROOT/etc/quen-vardo/trel-hook"
mkdir -p "$CONF" "$HOOK_ROOT/opt/files/trel/hook" "$HOOK_ROOT/opt/files/trel/tmp/src"
cat >"$CONF/config.ini" <<EOF
[server]
PORT = $HTTP_PORT
ALLOW_ORIGINS = http://localhost:$HTTP_PORT, http://127.0.0.1:$HTTP_PORT

[pgsql]
TYPE = postgres
NAME = trel
DATABASE_HOST = 127.0.0.1
DATABASE_PORT = $PG_PORT
DATA_AK = postgres
DATA_SK = $(printf 'local' | base64)

[log]
LOG_LEVEL = info
LOG_MAX_SIZE = 10
LOG_MAX_BACKUP = 6
LOG_MAX_AGE = 30
IS_STDOUT = true
IS_STACK_TRACE = false

[hook]
COMPATIBILITY_IP =
COMPATIBILITY_REPO_URL =
LICENSE_ADDRESS =
LICENSE_USERNAME =
LICENSE_PASSWORD =
INNER_TEST_URL =

[koji]
KOJI_INNER_ADDR = http://127.0.0.1:1
KOJI_OUTER_PORT_ADDR = https://koji.local:8443
KOJI_OUTER_ADDR = https://koji.local
EOF

cat >"$CONF/config.yaml" <<'EOF'
trel_hook:
  corn_job:
    - job_name: HookUnzipTask
      job_time: 5s
    - job_name: HookDeliverTask
      job_time: 3s
    - job_name: HookTimeOutTask
      job_time: 1m
    - job_name: RefreshLicenseToken
      job_time: 1h
    - job_name: GetKojiPlatformStats
      job_time: 1m
    - job_name: GetWorkerStats
      job_time: 1m
  compatibility_jump: []
EOF

echo "trel-hook on http://127.0.0.1:$HTTP_PORT (settings in $CONF, database trel on 127.0.0.1:$PG_PORT)"
cd "$VAR"
# The service runs as a child the script waits for: bash runs a trap only
# between commands, so a service in the foreground would keep the signal
# waiting (and a killed script would leave the service running against a
# stopped database).
TREL_HOOK_ROOT="$HOOK_ROOT" "$BUILD/trel-hook" &
SERVICE=$!
stopping=""
stop_service() {
  [[ -n "$stopping" ]] && return
  stopping=1
  echo "stopping trel-hook (pid $SERVICE)"
  kill -TERM "$SERVICE" 2>/dev/null || true
  ( sleep 10; kill -KILL "$SERVICE" 2>/dev/null ) &
  KILLER=$!
}
trap stop_service TERM INT HUP
status=0
# wait returns early when a trapped signal arrives; wait until the service
# has really ended.
while kill -0 "$SERVICE" 2>/dev/null; do
  wait "$SERVICE" && status=0 || status=$?
done
exit "$status"
