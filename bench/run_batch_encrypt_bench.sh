#!/usr/bin/env bash
# batch_encrypt_files of 16 files in one call on tmpfs, against OpenSSL's one-core
# AES-256-GCM rate measured in the same run, round by round on a shared machine. Prints the
# medians: our rate (16 x 64 MiB), its ratio to `openssl speed -evp aes-256-gcm -bytes
# 1048576`, the cores it kept busy (process CPU time over wall time), the rise of peak
# memory for files of 16 and of 64 MiB (it must not grow with the size), and for scale the
# rates of two plain copies of the same bytes running side by side (dd, tmpfs) and of two
# writers of zeros alone: what two workers that read and write the files start from.
# Usage: bench/run_batch_encrypt_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# ROUNDS (default 5); QUILLMAR_BENCH_DIR (default /dev/shm) must be a tmpfs.
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/batch_encrypt_bench"
[ -x "$bench" ] || { echo "[batch_encrypt_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
python3 - "$bench" "${ROUNDS:-5}" "${QUILLMAR_BENCH_DIR:-/dev/shm}" <<'PY'
import json, os, re, statistics, subprocess, sys, time

bench, rounds, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MIB = 1 << 20
env = dict(os.environ, QUILLMAR_BENCH_DIR=folder)

def ours(mib):
    out = subprocess.run([bench, f"--benchmark_filter=BM_BatchEncryptFiles/{mib}/", "--benchmark_format=json"],
                         env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(b.get("error_message"))
    return b["bytes_per_second"] / MIB, b["cpu_ms"] / b["real_time"], b["peak_rise_mib"]

def openssl():
    out = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "1048576"],
                         check=True, capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if re.match(r"(?i)^aes-256-gcm", l)][-1]
    return float(line.split()[-1].rstrip("k")) * 1000 / MIB

def two_streams(source):
    # Two dd streams side by side, each writing 8 x 64 MiB, as the two workers would.
    src = os.path.join(folder, f"quillmar-copy-floor.{os.getpid()}")
    with open(src, "wb") as f:
        f.write(os.urandom(MIB) * 64)
    try:
        t = time.perf_counter()
        procs = [subprocess.Popen(["sh", "-c", f"for i in 1 2 3 4 5 6 7 8; do dd if={source or src} of={src}.{k}.$i "
                                   "bs=1M count=64 status=none; done"]) for k in (0, 1)]
        for p in procs:
            p.wait()
        rate = 16 * 64 / (time.perf_counter() - t)
    finally:
        for name in os.listdir(folder):
            if name.startswith(os.path.basename(src)):
                os.remove(os.path.join(folder, name))
    return rate

rates, ratios, cores, refs, floors, writes = [], [], [], [], [], []
for _ in range(rounds):
    ref = openssl()
    rate, busy, _ = ours(64)
    rates.append(rate), cores.append(busy), refs.append(ref), ratios.append(rate / ref)
    floors.append(two_streams(None))
    writes.append(two_streams("/dev/zero"))
rise = {mib: statistics.median(ours(mib)[2] for _ in range(3)) for mib in (16, 64)}
print(f"{folder}, 16 files in one call, median of {rounds} rounds")
print(f"  batch_encrypt_files 16 x 64 MiB: {statistics.median(rates):.1f} MiB/s on {statistics.median(cores):.2f} cores busy")
print(f"  openssl speed aes-256-gcm 1 MiB, one core: {statistics.median(refs):.1f} MiB/s"
      f"   ratio {statistics.median(ratios):.2f}")
print(f"  two plain copies side by side (dd): {statistics.median(floors):.1f} MiB/s;"
      f" two writers of zeros alone: {statistics.median(writes):.1f} MiB/s")
print(f"  peak memory rise: 16 x 16 MiB {rise[16]:.1f} MiB, 16 x 64 MiB {rise[64]:.1f} MiB")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
