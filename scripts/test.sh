#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ suites (ctest) and, when present, the
# interface's unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_layers.sh
bash scripts/build.sh
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 600)
if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  npm --prefix ui run --silent test
fi
