#!/usr/bin/env bash
# Builds and runs the note benchmarks: the whole-notebook metadata load (10,000 and 50,000
# notes) and the 10,000-note bulk insert against their SQLite floors, the peak memory of
# each command (one process per case) and the search latencies on 50,000 notes.
# Prints the median of the repetitions and each command's ratio to its floor.
# Usage: bench/run_notes_bench.sh [build-dir]   (default build-bench; -j from $JOBS, default 4)
# The generated notebooks are cached in $QUILLMAR_BENCH_DIR (default the temp folder)
# under quillmar-notes-bench/; delete that folder to make them afresh.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
reps="${REPS:-5}"
cmake -S . -B "$build" -G Ninja -DQUILLMAR_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target notes_meta_bench notes_bulk_insert_bench
meta="$build/bench/notes_meta_bench"
bulk="$build/bench/notes_bulk_insert_bench"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"

# Reads Google Benchmark JSON on stdin. "medians": the median aggregates, one line each,
# keyed by run name; "peak": the one-call memory cases; "latency": the percentile cases.
report() {
  python3 - "$1" 3<&0 <<'PY'
import json, os, sys
data = json.load(os.fdopen(3))["benchmarks"]
mode = sys.argv[1]
for b in data:
    if mode == "medians" and b.get("aggregate_name") == "median":
        extra = " ".join(f"{k}={b[k]:.2f}" for k in ("cpu_ms", "faults", "reply_mib") if k in b)
        print(b["run_name"], b["real_time"], extra)
    elif mode == "peak":
        print(f'{b["name"]:48s} {b["real_time"]:8.1f} ms  rss before {b["rss_before_mib"]:7.1f} MiB  peak rise {b["peak_rise_mib"]:7.1f} MiB')
    elif mode == "latency":
        print(f'{b["name"]:48s} p50 {b["p50_ms"]:8.1f} ms  p90 {b["p90_ms"]:8.1f} ms  hits {int(b["hits"])}')
PY
}
ratio() {  # name, command ms, floor ms
  awk -v n="$1" -v c="$2" -v f="$3" 'BEGIN {printf "%-34s command %9.1f ms  floor %9.1f ms  ratio %.2f\n", n, c, f, c / f}'
}

# Generate (or reuse) both notebooks before anything is timed.
"$meta" --benchmark_filter='BM_LoadAllMetaFloor/' --benchmark_min_time=0.01 >/dev/null 2>&1 || true
for n in 10000 50000; do cat "${QUILLMAR_BENCH_DIR:-${TMPDIR:-/tmp}}/quillmar-notes-bench/n$n/corpus.txt" 2>/dev/null || true; done

echo "== notes_db_load_all_meta (median of $reps repetitions)"
out=$("$meta" --benchmark_filter='BM_LoadAllMeta(NoThumbnails|Floor)?/' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null | report medians)
echo "$out"
for n in 10000 50000; do
  floor=$(awk -v k="BM_LoadAllMetaFloor/$n/real_time" '$1 == k {print $2}' <<<"$out")
  for c in BM_LoadAllMeta BM_LoadAllMetaNoThumbnails; do
    ms=$(awk -v k="$c/$n/real_time" '$1 == k {print $2}' <<<"$out")
    ratio "$c/$n" "$ms" "$floor"
  done
done

echo "== peak resident-set rise of one call (one process each)"
for case in BM_LoadAllMetaPeak/10000 BM_LoadAllMetaFloorPeak/10000 BM_LoadAllMetaPeak/50000 BM_LoadAllMetaFloorPeak/50000; do
  "$meta" --benchmark_filter="^$case/" --benchmark_format=json 2>/dev/null | report peak
done

echo "== notes_db_search_note_ids on 50,000 notes (21 calls each; 0 = missing word, 1 = common word)"
"$meta" --benchmark_filter='BM_SearchNoteIds(Floor)?/' --benchmark_format=json 2>/dev/null | report latency

echo "== notes_db_bulk_insert of 10,000 notes (median of $reps repetitions of 5 inserts)"
out=$("$bulk" --benchmark_filter='BM_BulkInsert(FromText|Floor)?/' --benchmark_repetitions="$reps" \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null | report medians)
echo "$out"
floor=$(awk '$1 ~ /^BM_BulkInsertFloor\// {print $2}' <<<"$out")
for c in BM_BulkInsert BM_BulkInsertFromText; do
  ms=$(awk -v k="$c/" 'index($1, k) == 1 {print $2}' <<<"$out")
  ratio "$c" "$ms" "$floor"
done
"$bulk" --benchmark_filter='^BM_BulkInsertPeak/' --benchmark_format=json 2>/dev/null | report peak
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
