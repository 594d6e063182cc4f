#!/usr/bin/env bash
# make_thumbnail_jpeg of a 24-megapixel JPEG (maxSize 400) against djpeg decoding the same
# file at the DCT scale 1/8 and in full (output discarded), in alternation on a shared
# machine. Prints the median of the rounds' ratios (ours / djpeg; all read the file), the
# times, our peak memory, and the mean absolute difference per channel between the
# thumbnail and the one shrunk from the fully decoded picture.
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

def djpeg(*scale):
    best = []
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run(["djpeg", *scale, "-outfile", "/dev/null", photo], check=True)
        best.append(time.perf_counter() - t)
    return statistics.mean(best)

ratios, eighth_ratios, mine, theirs, eighth, rss = [], [], [], [], [], []
for _ in range(rounds):
    a, m = ours()
    b = djpeg()
    c = djpeg("-scale", "1/8")
    mine.append(a), theirs.append(b), eighth.append(c), rss.append(m)
    ratios.append(a / b), eighth_ratios.append(a / c)
print(f"photo {os.path.getsize(photo) / 2**20:.1f} MiB, 6000 x 4000; median of {rounds} rounds")
print(f"  make_thumbnail_jpeg: {statistics.median(mine) * 1000:.1f} ms   djpeg -scale 1/8: "
      f"{statistics.median(eighth) * 1000:.1f} ms   djpeg: {statistics.median(theirs) * 1000:.1f} ms")
print(f"  ratio to djpeg -scale 1/8 {statistics.median(eighth_ratios):.2f}   to djpeg {statistics.median(ratios):.2f}"
      f"   peak RSS {statistics.median(rss):.1f} MiB")
out = subprocess.run([bench, "--benchmark_filter=BM_ThumbnailDifference", "--benchmark_format=json"],
                     check=True, capture_output=True, text=True).stdout
d = json.loads(out)["benchmarks"][0]
if d.get("error_occurred"):
    sys.exit(d.get("error_message"))
mad = [d[k] for k in sorted(k for k in d if k.startswith("mad_"))]
print(f"  {int(d['width'])} x {int(d['height'])}; mean absolute difference per channel against the fully decoded"
      f" picture's thumbnail: {' '.join(f'{m:.2f}' for m in mad)}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
