#!/usr/bin/env bash
# batch_rekey_files of 256 version-4 resources of 4 MiB into a staging copy, then
# preserve_verify_staging_decrypt of that copy with 20,000 small note files beside it, on
# tmpfs, round by round against the floors measured in the same run: OpenSSL's one-core
# AES-256-GCM rate (`openssl speed -evp aes-256-gcm -bytes 1048576`; each byte of a re-key is
# decrypted and encrypted once, so two workers at half that rate per pass keep up with one
# core), and plain pread of the bytes the walk reads. Prints the medians: the re-key rate and
# its ratio to OpenSSL's, the verification time and its ratio to the plain reads, and peak
# memory.
# Usage: bench/run_staging_rekey_bench.sh [build-dir]   (configured with -DQUILLMAR_BUILD_BENCHMARKS=ON)
# ROUNDS (default 3); QUILLMAR_BENCH_DIR (default /dev/shm) must be a tmpfs.
set -euo pipefail
build="${1:-build-bench}"
bench="$build/bench/staging_rekey_bench"
[ -x "$bench" ] || { echo "[staging_rekey_bench] missing $bench; build with -DQUILLMAR_BUILD_BENCHMARKS=ON" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) cores)"
python3 - "$bench" "${ROUNDS:-3}" "${QUILLMAR_BENCH_DIR:-/dev/shm}" <<'PY'
import json, os, re, statistics, subprocess, sys

bench, rounds, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MIB = 1 << 20
env = dict(os.environ, QUILLMAR_BENCH_DIR=folder)

def ours():
    out = subprocess.run([bench, "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True).stdout
    b = json.loads(out)["benchmarks"][0]
    if b.get("error_occurred"):
        sys.exit(b.get("error_message"))
    return b

def openssl():
    out = subprocess.run(["openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "1048576"],
                         check=True, capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if re.match(r"(?i)^aes-256-gcm", l)][-1]
    return float(line.split()[-1].rstrip("k")) * 1000 / MIB

rows = []
for _ in range(rounds):
    ref = openssl()
    b = ours()
    rows.append(dict(ref=ref, rate=b["rekey_mib_s"], ratio=b["rekey_mib_s"] / ref, verify=b["verify_ms"],
                     plain=b["plain_read_ms"], vratio=b["verify_over_plain"], walk=b["walk_mib"],
                     floor=b["floor_mib"], rise=b["peak_rise_mib"], peak=b["peak_rss_kib"] / 1024,
                     cores=b["cpu_ms"] / (b["real_time"])))
med = lambda k: statistics.median(r[k] for r in rows)
print(f"{folder}, median of {rounds} rounds")
print(f"  batch_rekey_files 256 x 4 MiB: {med('rate'):.1f} MiB/s; openssl aes-256-gcm one core {med('ref'):.1f} MiB/s;"
      f" ratio {med('ratio'):.2f} (goal >= 0.5)")
print(f"  verification, 256 resources + 20,000 notes: {med('verify'):.0f} ms reading {med('walk'):.1f} MiB;"
      f" plain pread of {med('floor'):.1f} MiB: {med('plain'):.0f} ms; ratio {med('vratio'):.2f} (goal <= 1.5)")
print(f"  peak memory rise over a round: {med('rise'):.1f} MiB; peak RSS {med('peak'):.1f} MiB;"
      f" cores busy {med('cores'):.2f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
