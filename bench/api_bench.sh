#!/usr/bin/env bash
# Figures of the HTTP API, measured on a private PostgreSQL and hook root:
#   1. peak resident memory (VmHWM) of the server while a 1 GiB file is uploaded;
#   2. latency of GET /hook/query while 8 large uploads are in flight;
#   3. GET /hook/query requests/s for a workflow of 20 rows (wrk, kept-alive
#      connections), next to pgbench running the service's own SELECT on the
#      same database with as many connections, in five alternating rounds:
#      pgbench as it runs by default (the simple protocol; the API should
#      reach 60 % of its median) and with the statement prepared, as the
#      service sends it (each connection prepares it once). Beside them the
#      rate of a request answered without the database, and the ceiling it
#      sets;
#   4. query latency while 200 uploads from 100 addresses send their bodies
#      at 700 bytes a second, and the server's threads and descriptors
#      before and after.
# Usage: bench/api_bench.sh [BUILD_DIR]   (default ./build-bench)
#        TREL_BENCH_PARTS="3" bench/api_bench.sh   (only the parts named)
# Needs wrk and pgbench (Debian: wrk, postgresql).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
SECONDS_LOAD="${TREL_BENCH_SECONDS:-10}"
CONNECTIONS="${TREL_BENCH_CONNECTIONS:-8}"
UPLOAD_RATE="${TREL_BENCH_UPLOAD_RATE:-16M}"  # per upload in part 2
PARTS="${TREL_BENCH_PARTS:-1 2 3 4}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_BUILD_BENCH=ON -DTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target api_server_bench -j6 >/dev/null
BIN="$BUILD/bench/api_server_bench"

WORK="$(mktemp -d /tmp/trel-api-bench.XXXXXX)"
chmod 755 "$WORK"  # the database server (user postgres) lives below it
SERVER_PID=""
cleanup() {
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  "$ROOT/scripts/pg.sh" stop "$WORK/pg"
  rm -rf "$WORK"
}
trap cleanup EXIT

"$ROOT/scripts/pg.sh" start "$WORK/pg" >/dev/null
PG_PORT="$(cat "$WORK/pg/port")"
PGBIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres)
"${psql[@]}" -d postgres -c "create database trel_bench template trel_template"
CONNINFO="host=127.0.0.1 port=$PG_PORT user=postgres dbname=trel_bench"

mkdir -p "$WORK/root"
TREL_HOOK_ROOT="$WORK/root" "$BIN" serve "$CONNINFO" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 1 100); do grep -q '^port ' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
PORT="$(awk '/^port /{print $2; exit}' "$WORK/server.out")"
[[ -n "$PORT" ]] || { echo "the server did not start"; cat "$WORK/server.err"; exit 1; }
URL="http://127.0.0.1:$PORT"
hwm() { awk '/^VmHWM/{print $2}' "/proc/$SERVER_PID/status"; }
upload() {  # FILE NAME [curl options...]
  local file="$1" name="$2"; shift 2
  curl -sS "$@" -F type=HookSpecFileCheck,HookSpecSudoCheck -F koji_url=http://koji.local/kojihub -F tag=bench \
    -F "file=@$file;filename=$name" "$URL/hook/upload"
}

# The workflow the queries read: 20 closed rows.
"${psql[@]}" -d trel_bench -c "insert into trel_hook_task_list (task_id, status, xflow_type, xflow_id, hook_id, srpm_name, create_time, update_time)
  select 't' || g, 'closed', 'tmphook', 777, 'Hook' || g, 'q-1-1.src.rpm', now(), now() from generate_series(1, 20) g"
part() { [[ " $PARTS " == *" $1 "* ]]; }

if part 1; then
echo "== 1. peak memory while uploading 1 GiB"
truncate -s 1G "$WORK/big.bin"
echo "VmHWM before: $(hwm) kB"
start=$(date +%s.%N)
answer="$(upload "$WORK/big.bin" big-1.0-1.src.rpm)"
end=$(date +%s.%N)
id="$(printf '%s' "$answer" | sed -n 's/.*"data":"\([0-9]*\)".*/\1/p')"
stored="$(stat -c %s "$WORK/root/opt/files/trel/hook/$id/big-1.0-1.src.rpm")"
echo "answer: $answer"
awk -v s="$stored" -v a="$start" -v b="$end" -v h="$(hwm)" 'BEGIN {printf "stored %s bytes in %.1f s; VmHWM after: %s kB (limit 65536 kB)\n", s, b - a, h}'
rm -f "$WORK/root/opt/files/trel/hook/$id/big-1.0-1.src.rpm"
fi

if part 2; then
echo "== 2. query latency while 8 uploads of 160 MiB are in flight (each sent at $UPLOAD_RATE/s)"
truncate -s 160M "$WORK/large.bin"
pids=()
for i in $(seq 1 8); do
  upload "$WORK/large.bin" "large$i-1-1.src.rpm" --limit-rate "$UPLOAD_RATE" -o "$WORK/large$i.out" &
  pids+=($!)
done
sleep 2
for i in $(seq 1 20); do
  curl -sS -o /dev/null -w '%{time_total}\n' "$URL/hook/query?id=777"
  sleep 0.1
done >"$WORK/latency.txt"
in_flight="$(ls /proc/$SERVER_PID/task | wc -l)"
wait "${pids[@]}"
sort -n "$WORK/latency.txt" | awk '{a[NR]=$1*1000} END {printf "20 queries: median %.1f ms, max %.1f ms (limit 100 ms)\n", a[int((NR+1)/2)], a[NR]}'
echo "uploads finished: $(cat "$WORK"/large*.out | grep -o '"code":0' | wc -l) of 8 answered code 0; VmHWM: $(hwm) kB; server threads: $in_flight"
fi

if part 3; then
echo "== 3. GET /hook/query requests/s, 20 rows, $CONNECTIONS connections, ${SECONDS_LOAD}s a round"
rows="$(curl -sS "$URL/hook/query?id=777" | grep -o '"hook_id"' | wc -l)"
[[ "$rows" == 20 ]] || { echo "the query answered $rows rows, not 20"; exit 1; }
"$BIN" statement | sed "s/\$1/'777'/; s/\$/;/" >"$WORK/select.sql"
echo "statement: $(cat "$WORK/select.sql")"
THREADS=$(( CONNECTIONS < 2 ? CONNECTIONS : 2 ))
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors (the figures move with what else runs)"
# A request waits for its HTTP round trip and then for its SELECT, one after
# the other, so even a handler that cost nothing would reach only
# 1 / (1/http + 1/prepared), "http" being the rate of a request the server
# answers without the database (GET /nowhere: 404) and "prepared" pgbench's
# rate for the statement as the service sends it. Each round measures all
# four, one after the other.
pgbench() {  # MODE
  "$PGBIN/pgbench" -n -h 127.0.0.1 -p "$PG_PORT" -U postgres -M "$1" -c "$CONNECTIONS" -j "$THREADS" \
    -T "$SECONDS_LOAD" -f "$WORK/select.sql" trel_bench 2>/dev/null | awk '/^tps/{printf "%.0f", $3}'
}
rates=()
for round in 1 2 3 4 5; do
  pg="$(pgbench simple)"
  wrk -t "$THREADS" -c "$CONNECTIONS" -d "${SECONDS_LOAD}s" "$URL/hook/query?id=777" >"$WORK/wrk.txt"
  api="$(awk '/^Requests\/sec/{printf "%.0f", $2}' "$WORK/wrk.txt")"
  if grep -q 'Non-2xx\|Socket errors' "$WORK/wrk.txt"; then grep 'Non-2xx\|Socket errors' "$WORK/wrk.txt"; fi
  prepared="$(pgbench prepared)"
  http="$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${SECONDS_LOAD}s" "$URL/nowhere" | awk '/^Requests\/sec/{printf "%.0f", $2}')"
  awk -v r="$round" -v p="$pg" -v a="$api" -v q="$prepared" -v h="$http" 'BEGIN {
    printf "round %d: pgbench %7d SELECTs/s   API %7d requests/s   %5.1f %%   (prepared %7d/s: %5.1f %%; HTTP alone %7d/s: ceiling %5.1f %% of prepared)\n",
      r, p, a, 100 * a / p, q, 100 * a / q, h, 100 / (1 + q / h)
  }'
  rates+=("$pg $api $prepared $http")
done
median() { printf '%s\n' "${rates[@]}" | awk -v k="$1" '{print $k}' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
awk -v p="$(median 1)" -v a="$(median 2)" -v q="$(median 3)" -v h="$(median 4)" 'BEGIN {
  printf "median:  pgbench %7d SELECTs/s   API %7d requests/s   %5.1f %% (target 60 %%)   (prepared %7d/s: %5.1f %%; HTTP alone %7d/s: ceiling %5.1f %% of prepared)\n",
    p, a, 100 * a / p, q, 100 * a / q, h, 100 / (1 + q / h)
}'
echo "API latency (last round): $(awk '/^    Latency/{print "average " $2 ", stdev " $3 ", max " $4}' "$WORK/wrk.txt")"
fi

if part 4; then
echo "== 4. query latency while 200 uploads from 100 addresses send 700 bytes a second each"
fds() { ls "/proc/$SERVER_PID/fd" | wc -l; }
threads() { ls "/proc/$SERVER_PID/task" | wc -l; }
echo "before: threads $(threads), descriptors $(fds)"
"$BIN" slow "$PORT" 200 25 &
slow_pid=$!
sleep 3
"$BIN" load "$PORT" "/hook/query?id=777" 15 8
wait "$slow_pid"
sleep 2
echo "after: threads $(threads), descriptors $(fds)"
fi
