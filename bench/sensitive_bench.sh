#!/usr/bin/env bash
# Figures of the sensitive-word scan, on one thread, over the tree and the 200
# patterns of bench/sensitive_tree.sh (about 600 MB, built under /tmp):
#   1. reading the files alone (the same walk and line reading, no pattern);
#   2. the check's scan (CheckSensitiveForDir: prefilter + exact matching);
#   3. GNU grep -r -a -E -f over the same tree and patterns (C locale: in a
#      UTF-8 locale GNU grep is far slower with these patterns, see 6);
#   4. ripgrep (rg -j1 -uuu -a -f), stopped after TREL_BENCH_RG_LIMIT seconds;
#   5. the plain loop (every pattern on every line) on a sample of every
#      TREL_BENCH_SAMPLE_EVERY-th file, next to the scan on the same sample:
#      their records must be identical (same count, same digest), and the
#      plain loop's time is extrapolated to the whole tree by bytes;
#      TREL_BENCH_FULL_PLAIN=1 runs it on the whole tree as well;
#   6. GNU grep in the C.UTF-8 locale and ripgrep on the sample;
#   7. a PDF report of 10,000 findings.
# Times are wall clock and CPU (user + system) seconds; on a busy machine the
# CPU figure is the one to compare. The page cache is warmed first.
# Usage: bench/sensitive_bench.sh [BUILD_DIR] [BENCH_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-bench}"
DIR="${2:-/tmp/trel-sensitive-bench}"
EVERY="${TREL_BENCH_SAMPLE_EVERY:-25}"
RG_LIMIT="${TREL_BENCH_RG_LIMIT:-600}"
FONT="${TREL_BENCH_FONT:-/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf}"

"$ROOT/bench/sensitive_tree.sh" "$DIR"
TREE="$DIR/tree"
PATTERNS="$DIR/patterns.txt"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTREL_BUILD_BENCH=ON -DTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target sensitive_bench -j2 >/dev/null
BIN="$BUILD/bench/sensitive_bench"
OUT="$(mktemp -d /tmp/trel-sensitive-out.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT

# The sample: every EVERY-th regular file in walk order, hard-linked.
SAMPLE="$DIR/sample-$EVERY"
if [[ ! -d "$SAMPLE" ]]; then
  (cd "$TREE" && find . -type f | LC_ALL=C sort | awk -v n="$EVERY" 'NR % n == 1') >"$OUT/sample.list"
  while IFS= read -r f; do
    mkdir -p "$SAMPLE.part/$(dirname "$f")"
    ln "$TREE/$f" "$SAMPLE.part/$f"
  done <"$OUT/sample.list"
  mv "$SAMPLE.part" "$SAMPLE"
fi
tree_bytes=$(du -sb --apparent-size "$TREE" | cut -f1)
sample_bytes=$(du -sb --apparent-size "$SAMPLE" | cut -f1)
echo "tree: $((tree_bytes / 1048576)) MiB in $(find "$TREE" -type f | wc -l) files;" \
  "sample: $((sample_bytes / 1048576)) MiB in $(find "$SAMPLE" -type f | wc -l) files;" \
  "patterns: $(grep -c . "$PATTERNS"); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
find "$TREE" -type f -print0 | xargs -0 cat >/dev/null

# Runs a command line, prints "<label>  <wall> s wall, <cpu> s cpu  <note>".
timed() {
  local label="$1" note="$2"; shift 2
  /usr/bin/time -f "%e %U %S" -o "$OUT/time" "$@" >"$OUT/stdout" 2>"$OUT/stderr" || true
  awk -v l="$label" -v n="$note" 'END {printf "%-12s %.2f s wall, %.2f s cpu  %s\n", l, $1, $2 + $3, n}' "$OUT/time"
}

echo "== whole tree"
"$BIN" read "$TREE"
"$BIN" scan "$TREE" "$PATTERNS" | tee "$OUT/scan"
timed "grep (C)" "" sh -c "LC_ALL=C grep -r -a -E -f '$PATTERNS' '$TREE' >'$OUT/grep.out'"
echo "             grep printed $(wc -l <"$OUT/grep.out") matching lines"
if command -v rg >/dev/null; then
  timed "rg" "(limit ${RG_LIMIT} s)" timeout "$RG_LIMIT" rg -j1 -uuu -a -f "$PATTERNS" "$TREE"
else
  echo "rg           not installed"
fi
if [[ "${TREL_BENCH_FULL_PLAIN:-0}" == 1 ]]; then
  "$BIN" scan "$TREE" "$PATTERNS" plain
fi

echo "== sample (1 file in $EVERY)"
"$BIN" scan "$SAMPLE" "$PATTERNS" | tee "$OUT/sample-scan"
"$BIN" scan "$SAMPLE" "$PATTERNS" plain | tee "$OUT/sample-plain"
timed "grep (C)" "" sh -c "LC_ALL=C grep -r -a -E -f '$PATTERNS' '$SAMPLE' >/tmp/trel-sensitive-grep-sample.out"
timed "grep (UTF-8)" "" sh -c "LC_ALL=C.UTF-8 grep -r -a -E -f '$PATTERNS' '$SAMPLE' >/tmp/trel-sensitive-grep-sample.out"
rm -f /tmp/trel-sensitive-grep-sample.out
if command -v rg >/dev/null; then
  timed "rg" "(limit ${RG_LIMIT} s)" timeout "$RG_LIMIT" rg -j1 -uuu -a -f "$PATTERNS" "$SAMPLE"
fi
same() { sed -n 's/.*records, \([0-9]*\) records, digest \([0-9a-f]*\).*/\1 \2/p' "$1"; }
if [[ "$(same "$OUT/sample-scan")" == "$(same "$OUT/sample-plain")" ]]; then
  echo "records of the scan and the plain loop on the sample: identical ($(same "$OUT/sample-scan"))"
else
  echo "records DIFFER: scan $(same "$OUT/sample-scan"), plain loop $(same "$OUT/sample-plain")"
fi
cpu() { sed -n 's/.*wall, \([0-9.]*\) s cpu.*/\1/p' "$1"; }
awk -v p="$(cpu "$OUT/sample-plain")" -v s="$(cpu "$OUT/scan")" -v tb="$tree_bytes" -v sb="$sample_bytes" 'BEGIN {
  full = p * tb / sb
  printf "plain loop extrapolated to the whole tree: %.0f s cpu; the scan took %.2f s cpu: %.0fx faster\n", full, s, full / s
}'

echo "== report"
"$BIN" pdf 10000 "$OUT/report" "$FONT" 2>/dev/null
echo "             $(pdfinfo "$OUT/report.pdf" 2>/dev/null | awk '/^Pages/ {print $2}') pages, $(stat -c %s "$OUT/report.pdf") bytes"
