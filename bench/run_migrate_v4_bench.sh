#!/usr/bin/env bash
# batch_migrate_resources_to_v4 of 64 version-2 resources of 4 MiB on tmpfs, round by round
# against OpenSSL's one-core AES-256-GCM rate measured in the same run (`openssl speed -evp
# aes-256-gcm -bytes 1048576`). Each byte is decrypted and encrypted once, so two workers
# at half that rate per pass keep up with one core. Prints the medians: the rate, its ratio
# to OpenSSL's, the cores kept busy and peak memory (whole files are held by design).
# Usage: bench/run_migrate_v4_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# ROUNDS (default 3); QUILLMAR_BENCH_DIR (default /dev/shm) must be a tmpfs.
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/migrate_v4_bench"
[ -x "$bench" ] || { echo "[migrate_v4_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
PYTHONPATH="$(dirname "$0")" python3 - "$bench" "${ROUNDS:-3}" "${QUILLMAR_BENCH_DIR:-/dev/shm}" <<'PY'
import json, os, statistics, subprocess, sys
from openssl_rate import aes_gcm_one_core_mib_s

bench, rounds, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ, QUILLMAR_BENCH_DIR=folder)
rows = []
for _ in range(rounds):
    ref = aes_gcm_one_core_mib_s()
    out = subprocess.run([bench, "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(b.get("error_message"))
    rows.append(dict(ref=ref, rate=b["migrate_mib_s"], ratio=b["migrate_mib_s"] / ref, rise=b["peak_rise_mib"],
                     peak=b["peak_rss_kib"] / 1024, cores=b["cpu_ms"] / b["real_time"]))
med = lambda k: statistics.median(r[k] for r in rows)
print(f"{folder}, median of {rounds} rounds")
print(f"  batch_migrate_resources_to_v4 64 x 4 MiB: {med('rate'):.1f} MiB/s; openssl aes-256-gcm one core"
      f" {med('ref'):.1f} MiB/s; ratio {med('ratio'):.2f} (goal >= 0.5)")
print(f"  peak memory rise over a round: {med('rise'):.1f} MiB; peak RSS {med('peak'):.1f} MiB;"
      f" cores busy {med('cores'):.2f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
