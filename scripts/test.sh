#!/usr/bin/env bash
# Installs what is missing, builds, starts a throwaway PostgreSQL, runs every
# test, stops the server (also when tests fail). Exit status: CTest's.
#
#   scripts/test.sh [--sanitize=LIST] [ctest arguments...]
#
#   (no option)                  plain build in build/
#   --sanitize=address,undefined AddressSanitizer (with leak detection) and
#                                UndefinedBehaviorSanitizer, in build-asan/
#   --sanitize=thread            ThreadSanitizer, in build-tsan/
#
# Every other argument goes to ctest (for example -R StoreTest).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

SANITIZE=""
CTEST_ARGS=()
for arg in "$@"; do
  case "$arg" in
    --sanitize=*) SANITIZE="${arg#--sanitize=}" ;;
    *) CTEST_ARGS+=("$arg") ;;
  esac
done

case "$SANITIZE" in
  "") BUILD=build ;;
  thread) BUILD=build-tsan ;;
  *address*) BUILD=build-asan ;;
  *) BUILD="build-${SANITIZE//,/-}" ;;
esac

# Runtime options of the sanitizers. Programs the tests start (the service's
# own binary, built with the same flags) inherit them; outside programs the
# service runs (rpmbuild, cpio, git, the test stand-ins) are not instrumented
# and ignore them.
# Suppressions (tests/<sanitizer>.supp) name frames of outside libraries only,
# each with its reason.
supp() { [[ -f "$ROOT/tests/$1.supp" ]] && echo ":suppressions=$ROOT/tests/$1.supp:print_suppressions=0"; true; }
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:halt_on_error=1"
export LSAN_OPTIONS="report_objects=1$(supp lsan)"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1$(supp ubsan)"
export TSAN_OPTIONS="second_deadlock_stack=1:history_size=4$(supp tsan)"
# Tests that wait for threads, feeders and rows stretch their waiting limits
# by this factor (tests/support/wait_for.h): instrumented code runs several
# times slower, most of all under ThreadSanitizer.
case "$SANITIZE" in
  "") ;;
  thread) export TREL_TEST_TIME_SCALE="${TREL_TEST_TIME_SCALE:-10}" ;;
  *) export TREL_TEST_TIME_SCALE="${TREL_TEST_TIME_SCALE:-5}" ;;
esac

scripts/deps.sh
# Unity batches (TREL_UNITY_BUILD) for the sanitizer suites: a build from
# scratch takes a fraction of the time per-file compiles take (see the README's
# "Tests"). The plain suite compiles file by file, as a developer's build does,
# unless TREL_UNITY_BUILD=ON is in the environment (CI sets it: its machines
# start with an empty compiler cache).
UNITY="${TREL_UNITY_BUILD:-OFF}"
[[ -n "$SANITIZE" ]] && UNITY=ON
# TREL_BUILD_BENCH=OFF in the environment leaves the benchmarks out of the
# plain build (CI does; the sanitizer builds never build them).
BENCH=()
[[ -n "${TREL_BUILD_BENCH:-}" ]] && BENCH=(-DTREL_BUILD_BENCH="$TREL_BUILD_BENCH")
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_SANITIZE="$SANITIZE" -DTREL_UNITY_BUILD="$UNITY" \
  ${BENCH[@]+"${BENCH[@]}"} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

PGDIR="$(mktemp -d /tmp/trel-pg.XXXXXX)"
cleanup() { scripts/pg.sh stop "$PGDIR"; rm -rf "$PGDIR"; }
trap cleanup EXIT
TREL_TEST_PG="$(scripts/pg.sh start "$PGDIR")"
export TREL_TEST_PG
echo "test database server: $TREL_TEST_PG"

# The ThreadSanitizer suite leaves out the few tests labelled tsan-excluded
# (tests/CMakeLists.txt names each with its reason).
if [[ "$SANITIZE" == thread ]]; then
  CTEST_ARGS=(-LE tsan-excluded ${CTEST_ARGS[@]+"${CTEST_ARGS[@]}"})
fi
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" ${CTEST_ARGS[@]+"${CTEST_ARGS[@]}"}
