#!/usr/bin/env bash
# Runs the chunk-file benchmarks and `openssl speed` for AES-256-GCM (one core, 1 MiB
# blocks) in the same run, and prints each streaming rate as a fraction of OpenSSL's.
# Usage: bench/run_crypto_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/crypto_bench"
[ -x "$bench" ] || { echo "[crypto_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
export QUILLMAR_BENCH_DIR="${QUILLMAR_BENCH_DIR:-/dev/shm}"

# The last line reads "AES-256-GCM <rate>k" in thousands of bytes per second.
openssl_kbps=$(openssl speed -evp aes-256-gcm -bytes 1048576 2>/dev/null | awk '/^(AES-256-GCM|aes-256-gcm)/ {v=$NF} END {sub("k","",v); print v}')
openssl_bps=$(awk -v k="$openssl_kbps" 'BEGIN {printf "%.0f", k * 1000}')
echo "openssl speed -evp aes-256-gcm -bytes 1048576: $(awk -v b="$openssl_bps" 'BEGIN {printf "%.1f MiB/s", b / 1048576}')"

# One process per case, so that each peak RSS belongs to that case alone.
for name in Encrypt Decrypt; do
  for mib in 32 256; do
    json=$("$bench" --benchmark_filter="BM_${name}ChunkFileStreaming/${mib}/" --benchmark_format=json 2>/dev/null)
    python3 - "$json" "$openssl_bps" "$name" "$mib" <<'PY'
import json, sys
data = json.loads(sys.argv[1]); openssl = float(sys.argv[2])
b = data["benchmarks"][0]
rate = b["bytes_per_second"]
print(f"{sys.argv[3]:7s} {int(sys.argv[4]):4d} MiB: {rate / 1048576:8.1f} MiB/s  ratio {rate / openssl:.2f}  peak RSS {b['peak_rss_kib'] / 1024:.1f} MiB")
PY
  done
done

# The file-system ceiling: a plain 256 MiB copy in the same folder, no cipher at all.
tmp="$QUILLMAR_BENCH_DIR/quillmar-copy-ceiling.$$"
head -c 268435456 /dev/zero > "$tmp.src"
start=$(date +%s.%N); dd if="$tmp.src" of="$tmp.dst" bs=1M status=none; end=$(date +%s.%N)
rm -f "$tmp.src" "$tmp.dst"
awk -v s="$start" -v e="$end" -v o="$openssl_bps" 'BEGIN {r = 268435456 / (e - s); printf "copy    256 MiB: %8.1f MiB/s  ratio %.2f  (dd, no cipher: the I/O ceiling)\n", r / 1048576, r / o}'
