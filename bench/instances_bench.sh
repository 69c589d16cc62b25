#!/usr/bin/env bash
# Step two across service instances on one database:
#   1. rows per second from ready to verdict for a trivial check (the install
#      test of a row that adds nothing to a tag: no outside call) with 1, 2
#      and 3 service processes, each with its 800 step-two workers, the pool's
#      idle limit at its default (10) and raised to 100;
#   2. pgbench running the same two statements (the claim ready -> running
#      and the verdict write) with 8 and 100 clients;
#   3. the plans of the claim statements (each uses an index).
# bench/claim_rate_bench gives the in-process figure by worker count.
#
#   bench/instances_bench.sh [BUILD_DIR] [ROWS]     (defaults: build, 20000)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ROWS="${2:-20000}"
BIN="$BUILD/trel-hook"
[[ -x "$BIN" ]] || { echo "no $BIN: build first" >&2; exit 2; }

WORK="$(mktemp -d /tmp/trel-instances-bench.XXXXXX)"
PGDIR="$(mktemp -d /tmp/trel-bench-pg.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]:-}"; do [[ -n "$p" ]] && kill -9 "$p" 2>/dev/null || true; done
  "$ROOT/scripts/pg.sh" stop "$PGDIR" >/dev/null 2>&1 || true
  rm -rf "$WORK" "$PGDIR"
}
trap cleanup EXIT

CONN="$("$ROOT/scripts/pg.sh" start "$PGDIR" 2>/dev/null | head -1)"
HOST="$(sed -n 's/.*host=\([^ ]*\).*/\1/p' <<<"$CONN")"
PORT="$(sed -n 's/.*port=\([^ ]*\).*/\1/p' <<<"$CONN")"
USER_="$(sed -n 's/.*user=\([^ ]*\).*/\1/p' <<<"$CONN")"
psql_() { psql -h "$HOST" -p "$PORT" -U "$USER_" -v ON_ERROR_STOP=1 -Atq "$@"; }

fresh_db() {  # NAME
  psql_ -d postgres -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1 TEMPLATE trel_template"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_instance DB NAME NODE IDLE
start_instance() {
  local db="$1" name="$2" node="$3" idle="$4"
  local root="$WORK/$db-$name"
  mkdir -p "$root/etc/quen-vardo/trel-hook" "$root/work" "$WORK/shared/opt"
  ln -sfn "$WORK/shared/opt" "$root/opt"
  cat >"$root/etc/quen-vardo/trel-hook/config.ini" <<INI
[server]
PORT = $(free_port)
[pgsql]
NAME = $db
DATABASE_HOST = $HOST
DATABASE_PORT = $PORT
DATA_AK = $USER_
MAX_IDLE_CONNS = $idle
[log]
LOG_LEVEL = info
[hook]
LICENSE_ADDRESS = nosuch://127.0.0.1
[cluster]
INSTANCE_ID = $name
ID_NODE = $node
INI
  cat >"$root/etc/quen-vardo/trel-hook/config.yaml" <<YAML
trel_hook:
  corn_job:
    - job_name: HookDeliverTask
      job_time: 1s
YAML
  (cd "$root/work" && TREL_HOOK_ROOT="$root" exec "$BIN" >output 2>&1) &
  PIDS+=($!)
}

stop_instances() {
  for p in "${PIDS[@]:-}"; do [[ -n "$p" ]] && kill -9 "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]:-}"; do [[ -n "$p" ]] && wait "$p" 2>/dev/null || true; done
  PIDS=()
}

# run N IDLE: prints rows/s from the insert of ROWS ready rows to the last verdict
run() {
  local n="$1" idle="$2" db="bench_${1}_${2}"
  fresh_db "$db"
  for i in $(seq 1 "$n"); do start_instance "$db" "inst-$i" "$i" "$idle"; done
  for _ in $(seq 1 600); do
    [[ "$(psql_ -d "$db" -c "SELECT count(*) FROM trel_hook_instance")" == "$n" ]] && break
    sleep 0.1
  done
  sleep 1
  local start end
  start=$(date +%s.%N)
  psql_ -d "$db" -c "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name,
      tag_action, create_time, update_time)
    SELECT 't', 'ready', 'binary', 1 + g / 10, 'HookRpmTestCheck', 'p' || g || '.rpm', '', NOW(), NOW()
    FROM generate_series(1, $ROWS) g"
  local deadline=$((SECONDS + 600))
  while [[ "$(psql_ -d "$db" -c "SELECT count(*) FROM trel_hook_task_list WHERE status = 'closed'")" != "$ROWS" ]]; do
    if ((SECONDS > deadline)); then
      echo "$n instance(s): not finished after 600 s" >&2
      stop_instances
      return 1
    fi
    sleep 0.05
  done
  end=$(date +%s.%N)
  local spread
  spread="$(psql_ -d "$db" -c "SELECT string_agg(claimed_by || ':' || n, ' ' ORDER BY claimed_by) FROM
    (SELECT claimed_by, count(*) n FROM trel_hook_task_list GROUP BY 1) x")"
  stop_instances
  printf '%d instance(s), idle limit %3d: %8.0f rows/s  (%s)\n' "$n" "$idle" \
    "$(awk -v r="$ROWS" -v a="$start" -v b="$end" 'BEGIN { print r / (b - a) }')" "$spread"
}

echo "== 1. ready -> verdict through service processes ($ROWS rows, feeder every second, 800 step-two workers each)"
for idle in 10 100; do
  for n in 1 2 3; do run "$n" "$idle"; done
done

echo "== 2. pgbench, the same two statements (10 s each)"
fresh_db bench_pgbench
psql_ -d bench_pgbench -c "INSERT INTO trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id,
    srpm_name, create_time, update_time)
  SELECT 't', 'ready', 'binary', 1 + g / 10, 'HookRpmTestCheck', 'p' || g || '.rpm', NOW(), NOW()
  FROM generate_series(1, 1000000) g" -c "VACUUM ANALYZE trel_hook_task_list"
cat >"$WORK/claim.sql" <<'SQL'
\set id random(1, 1000000)
UPDATE trel_hook_task_list SET status = 'running', claimed_by = 'bench', update_time = NOW() WHERE id = :id AND status = 'ready' RETURNING (extract(epoch from update_time::timestamptz) * 1000000)::int8;
UPDATE trel_hook_task_list SET hook_details = 'x', hook_result = '通过', status = 'ready', update_time = NOW() WHERE id = :id AND status = 'running' RETURNING status, (extract(epoch from update_time::timestamptz) * 1000000)::int8;
SQL
# The verdict write puts the row back to ready (instead of closed) so that
# every transaction does both writes.
for clients in 8 100; do
  printf 'pgbench, %3d clients: ' "$clients"
  pgbench -h "$HOST" -p "$PORT" -U "$USER_" -n -c "$clients" -j 2 -T 10 -f "$WORK/claim.sql" bench_pgbench 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\) .*/\1 rows\/s/p'
done

echo "== 3. plans"
explain() { echo "-- $1"; psql_ -d bench_pgbench -c "EXPLAIN $2" | sed 's/^/   /'; }
explain "step two's claim" "UPDATE trel_hook_task_list SET status = 'running', claimed_by = 'a' WHERE id = 42 AND status = 'ready'"
explain "step one's claim of a package" "UPDATE trel_hook_task_list SET status = 'unzip', claimed_by = 'a' WHERE xflow_id = 7 AND srpm_name = 'p7.rpm' AND (status = 'open' OR (false AND status = 'failed' AND COALESCE(hook_result, '') = '' AND claimed_by = 'a'))"
explain "take-over of a dead instance's rows" "UPDATE trel_hook_task_list SET status = CASE status WHEN 'running' THEN 'ready' ELSE 'open' END WHERE status IN ('running', 'unzip') AND claimed_by IS NOT NULL AND claimed_by <> 'a' AND NOT EXISTS (SELECT 1 FROM trel_hook_instance i WHERE i.id = trel_hook_task_list.claimed_by AND i.id <> 'a' AND i.heartbeat_at >= NOW() - make_interval(secs => 60))"
