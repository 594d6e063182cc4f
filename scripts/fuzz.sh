#!/usr/bin/env bash
# Builds the libFuzzer targets (cmake/fuzz.cmake) with clang, ASan and UBSan into
# build-fuzz/ and runs each for a bounded time from its seed corpus in
# <library>/tests/fuzz_corpus/<target>/. The inputs a run finds go to
# build-fuzz/fuzz/corpus/<target>/ (kept for the next run, never into the tree); a crash, a
# sanitizer report, a hang or a leak stops the script, its input saved as
# build-fuzz/fuzz/<target>-crash-... (rerun: build-fuzz/fuzz/<target> <that file>).
# FUZZ_SECONDS sets each target's time (default 15). With --build-only it only configures
# and builds.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-fuzz
seconds="${FUZZ_SECONDS:-15}"
if [ ! -f "$dir/build.ninja" ]; then
  # Warnings are the other builds' business; the desktop module is never needed here.
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_FUZZ=ON \
    -DQUILLMAR_SANITIZE=ON -DQUILLMAR_WERROR=OFF -DQUILLMAR_PCH=OFF -DQUILLMAR_BUILD_GTK=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target quillmar_fuzz
if [ "${1:-}" = "--build-only" ]; then exit 0; fi
targets=(
  records/tests:fuzz_json
  crypto/tests:fuzz_chunk_file
  resources/tests:fuzz_image_decode
  platform/serve/tests:fuzz_request_head
)
# One target a core: each runs its own time, so with two cores the four take two rounds.
run_target() {
  local tests="${1%%:*}" name="${1##*:}"
  local corpus="$dir/fuzz/corpus/$name"
  mkdir -p "$corpus"
  "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=0 \
    -artifact_prefix="$dir/fuzz/$name-" "$corpus" "$tests/fuzz_corpus/$name" 2>"$dir/fuzz/$name.log"
}
jobs_max=$(nproc)
pids=()
names=()
failed=0
for entry in "${targets[@]}"; do
  echo "[fuzz] ${entry##*:} for ${seconds}s" >&2
  run_target "$entry" &
  pids+=($!)
  names+=("${entry##*:}")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done
done
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    grep -E '^#[0-9]+.*DONE' "$dir/fuzz/$name.log" >&2 || true
  else
    echo "[fuzz] $name failed:" >&2
    tail -n 60 "$dir/fuzz/$name.log" >&2
    failed=1
  fi
done
exit "$failed"
