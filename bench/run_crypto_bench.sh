#!/usr/bin/env bash
# Chunk-file streaming against its floors, measured in alternation on a shared machine.
# For each folder (default: /tmp and /dev/shm) and each round, one crypto_bench process
# encrypts (then decrypts) a 256 MiB file three times, and dd copies a file of the same
# size in the same folder right after it: with conv=fsync on a disk, since the writer makes
# its file durable, and as a plain copy on tmpfs. Prints the medians over the rounds, each
# rate as a ratio of the floor measured beside it, the peak memory of a 32 and a 256 MiB
# file (it must not grow with the size), the AES-256-GCM rate of `openssl speed` for
# reference, and the load average before and after.
# Usage: bench/run_crypto_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# ROUNDS (default 5), QUILLMAR_BENCH_DIRS (default "/tmp /dev/shm"); BEFORE=<another
# crypto_bench> joins the rotation, to compare two builds under the same load.
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/crypto_bench"
[ -x "$bench" ] || { echo "[crypto_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
openssl speed -evp aes-256-gcm -bytes 1048576 2>/dev/null |
  awk '/^(AES-256-GCM|aes-256-gcm)/ {v=$NF} END {sub("k","",v); printf "openssl speed aes-256-gcm, 1 MiB, one core: %.1f MiB/s\n", v * 1000 / 1048576}'

python3 - "$bench" "${BEFORE:-}" "${ROUNDS:-5}" ${QUILLMAR_BENCH_DIRS:-/tmp /dev/shm} <<'PY'
import json, os, re, statistics, subprocess, sys

bench, before, rounds, dirs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
MIB = 1 << 20
SIZE = 256
builds = [("after", bench)] + ([("before", before)] if before else [])

def run_bench(binary, folder, op, mib):
    env = dict(os.environ, QUILLMAR_BENCH_DIR=folder)
    out = subprocess.run([binary, f"--benchmark_filter=BM_{op}ChunkFileStreaming/{mib}/", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(f"{binary}: {b.get('error_message')}")
    return b["bytes_per_second"] / MIB, b["peak_rss_kib"] / 1024

def run_floor(src, dst, durable):
    # dd's own time (it includes the final fsync), so process start-up is not charged to it.
    times = []
    for _ in range(3):
        if os.path.exists(dst):
            os.remove(dst)
        args = ["dd", f"if={src}", f"of={dst}", "bs=1M"] + (["conv=fsync"] if durable else [])
        err = subprocess.run(args, check=True, capture_output=True, text=True).stderr
        times.append(float(re.search(r"copied, ([0-9.e+-]+) s", err).group(1)))
    os.remove(dst)
    return SIZE / statistics.mean(times)

for folder in dirs:
    fstype = subprocess.run(["stat", "-f", "-c", "%T", folder], check=True, capture_output=True, text=True).stdout.strip()
    durable = fstype != "tmpfs"
    floor_name = "dd conv=fsync" if durable else "dd (plain copy)"
    src = os.path.join(folder, f"quillmar-copy-floor.{os.getpid()}")
    with open(src, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(SIZE):
            f.write(block)
    rates = {}  # (build, op) -> [rate]; (build, op, "ratio") -> [ratio]
    floors = []
    try:
        for _ in range(rounds):
            for op in ("Encrypt", "Decrypt"):
                for name, binary in builds:
                    rate, _ = run_bench(binary, folder, op, SIZE)
                    floor = run_floor(src, src + ".dst", durable)
                    floors.append(floor)
                    rates.setdefault((name, op), []).append(rate)
                    rates.setdefault((name, op, "ratio"), []).append(rate / floor)
    finally:
        os.remove(src)
    print(f"\n{folder} ({fstype}), {SIZE} MiB, median of {rounds} rounds; floor {floor_name}: "
          f"{statistics.median(floors):.1f} MiB/s")
    for op in ("Encrypt", "Decrypt"):
        for name, binary in builds:
            rss = [run_bench(binary, folder, op, mib)[1] for mib in (32, SIZE)]
            print(f"  {op:7s} {name:6s}: {statistics.median(rates[(name, op)]):8.1f} MiB/s  "
                  f"ratio to floor {statistics.median(rates[(name, op, 'ratio')]):.2f}  "
                  f"peak RSS 32 MiB {rss[0]:.1f} / 256 MiB {rss[1]:.1f} MiB")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
