#!/usr/bin/env bash
# Configures and builds into build/ (the program is build/quillmar).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f ui/package.json ] && grep -q '"build"' ui/package.json; then
  npm --prefix ui run --silent build
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j"$(nproc)"
