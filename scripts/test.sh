#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (ctest) and the interface's unit and
# browser tests. Under CI=true there is one build, with ASan and UBSan, into build-asan/:
# the C++ suites and the interface's tests both run on it. Otherwise the build is the plain
# one in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
bash scripts/check_format.sh
bash scripts/check_locking.sh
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
(cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
# The fuzz targets, a few seconds each, on their own clang build in build-fuzz/.
bash scripts/fuzz.sh
QUILLMAR_BINARY="$PWD/$dir/quillmar" QUILLMAR_VAULT_FIXTURE="$PWD/$dir/quillmar_vault_fixture" \
  npm --prefix ui run --silent test
if [ "${CI:-}" = "true" ]; then
  # The package made of this build passes Debian's checks (a release builds its own).
  bash scripts/check_package.sh "$dir"
fi
