#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (ctest) and, when present, the
# interface's unit and browser tests. Under CI=true the C++ suites run a second time,
# built with ASan and UBSan into build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
bash scripts/check_format.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  npm --prefix ui run --silent test
fi
if [ "${CI:-}" = "true" ]; then
  if [ ! -f build-asan/build.ninja ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON
  fi
  cmake --build build-asan -j"$(nproc)"
  (cd build-asan && ctest --output-on-failure -j"$(nproc)" --timeout 600)
fi
