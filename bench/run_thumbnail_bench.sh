#!/usr/bin/env bash
# make_thumbnail_jpeg of a 24-megapixel JPEG (maxSize 400) against djpeg decoding the same
# file in full (output discarded), in alternation on a shared machine. Prints the median
# of the rounds' ratios (ours / djpeg; both read the file), the times, and our peak memory.
# Usage: bench/run_thumbnail_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# ROUNDS (default 9); the photo goes to $QUILLMAR_BENCH_DIR (default /tmp).
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/thumbnail_bench"
[ -x "$bench" ] || { echo "[thumbnail_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
command -v djpeg >/dev/null || { echo "[thumbnail_bench] djpeg missing (libjpeg-turbo-progs)" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
python3 - "$bench" "${ROUNDS:-9}" <<'PY'
import json, os, statistics, subprocess, sys, time

bench, rounds = sys.argv[1], int(sys.argv[2])
subprocess.run([bench, "--benchmark_filter=BM_WriteFixture"], check=True, capture_output=True)
photo = os.path.join(os.environ.get("QUILLMAR_BENCH_DIR", "/tmp"), "quillmar-thumbnail-bench", "photo24mp.jpg")

def ours():
    out = subprocess.run([bench, "--benchmark_filter=BM_MakeThumbnailJpeg", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(b.get("error_message"))
    return b["real_time"] / 1000, b["peak_rss_kib"] / 1024

def djpeg():
    best = []
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(["djpeg", "-outfile", "/dev/null", photo], check=True)
        best.append(time.perf_counter() - t)
    return statistics.mean(best)

ratios, mine, theirs, rss = [], [], [], []
for _ in range(rounds):
    a, m = ours()
    b = djpeg()
    mine.append(a), theirs.append(b), rss.append(m), ratios.append(a / b)
print(f"photo {os.path.getsize(photo) / 2**20:.1f} MiB, 6000 x 4000; median of {rounds} rounds")
print(f"  make_thumbnail_jpeg: {statistics.median(mine) * 1000:.1f} ms   djpeg: {statistics.median(theirs) * 1000:.1f} ms")
print(f"  ratio {statistics.median(ratios):.2f}   peak RSS {statistics.median(rss):.1f} MiB")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
