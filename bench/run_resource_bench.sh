#!/usr/bin/env bash
# The resource reading benchmarks beside the single-core AES-256-GCM rate of
# `openssl speed`: prints the export rate of a 1 GiB chunk file as a share of that rate,
# the peak-memory rise of a 64 MiB and a 1 GiB export, and the vcache load against its floor.
# Usage: bench/run_resource_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# QUILLMAR_BENCH_DIR chooses the folder (default: the system temp folder).
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/resource_reads_bench"
[ -x "$bench" ] || { echo "[resource_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
openssl_mib=$(openssl speed -evp aes-256-gcm -bytes 1048576 2>/dev/null |
  awk '/^(AES-256-GCM|aes-256-gcm)/ {v=$NF} END {sub("k","",v); printf "%.1f", v * 1000 / 1048576}')
echo "openssl speed aes-256-gcm, 1 MiB, one core: $openssl_mib MiB/s"
"$bench" --benchmark_format=json 2>/dev/null | python3 -c "$(cat <<'PY'

import json, sys
floor = float(sys.argv[1])
for b in json.load(sys.stdin)["benchmarks"]:
    name = b["name"].split("/iterations")[0]
    if "bytes_per_second" in b:
        rate = b["bytes_per_second"] / 2**20
        print(f"{name}: {rate:.0f} MiB/s = {rate / floor:.2f} of openssl, peak rise {b['peak_rise_mib']:.2f} MiB")
    else:
        print(f"{name}: command {b['command_ms']:.2f} ms, floor {b['floor_ms']:.2f} ms, ratio {b['ratio']:.2f}, "
              f"base64 of the reply alone {b['base64_ms']:.2f} ms")
PY
)" "$openssl_mib"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
