#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (ctest) and the interface's unit and
# browser tests. Under CI=true there is one build, with ASan and UBSan, into build-asan/:
# the C++ suites and the interface's tests both run on it. Otherwise the build is the plain
# one in build/.
# A failed set-up or build stops the run at once, since nothing after it could be trusted.
# A red check or suite does not: the others still run, and the run ends with the list of
# what failed and a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

failed=()
# Runs one check or suite; its failure is recorded and the run goes on.
step() {
  local name="$1"
  shift
  echo "[test] $name" >&2
  if ! "$@"; then
    echo "[test] FAILED: $name" >&2
    failed+=("$name")
  fi
}

bash scripts/setup.sh
step "layer check" bash scripts/check_layers.sh
step "format check" bash scripts/check_format.sh
step "locking check" bash scripts/check_locking.sh
if [ "${CI:-}" = "true" ]; then
  dir=build-asan
  npm --prefix ui run --silent build
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON
  fi
  cmake --build "$dir" -j"$(nproc)"
  # The leak checker's suppressions, and the factor of the tests' deadlines.
  source scripts/sanitized_env.sh
else
  dir=build
  bash scripts/build.sh
fi
step "C++ suites (ctest)" bash -c "cd '$dir' && ctest --output-on-failure -j$(nproc) --timeout 600"
# The fuzz targets' clang build (build-fuzz/) has no part in the interface tests, which leave
# about half of the processors' time idle while they wait on the program and the browser: it
# is made meanwhile, at the lowest priority, so that it only takes the time they leave. The
# fuzz step after them builds again (nothing, or the build's errors) and runs the targets.
nice -n 19 bash scripts/fuzz.sh --build-only >/dev/null 2>&1 &
fuzz_build=$!
step "interface tests" env QUILLMAR_BINARY="$PWD/$dir/quillmar" QUILLMAR_VAULT_FIXTURE="$PWD/$dir/quillmar_vault_fixture" \
  npm --prefix ui run --silent test
wait "$fuzz_build" || true
# The fuzz targets, a few seconds each.
step "fuzz targets" bash scripts/fuzz.sh
if [ "${CI:-}" = "true" ]; then
  # The package made of this build passes Debian's checks (a release builds its own).
  step "package check" bash scripts/check_package.sh "$dir"
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "[test] failed: ${failed[*]}" >&2
  exit 1
fi
echo "[test] every check and suite passed" >&2
