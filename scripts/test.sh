#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL, runs every
# test, stops the server (also when tests fail). Exit status: CTest's.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

PGDIR="$(mktemp -d /tmp/trel-pg.XXXXXX)"
cleanup() { scripts/pg.sh stop "$PGDIR"; rm -rf "$PGDIR"; }
trap cleanup EXIT
TREL_TEST_PG="$(scripts/pg.sh start "$PGDIR")"
export TREL_TEST_PG
echo "test database server: $TREL_TEST_PG"

ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
