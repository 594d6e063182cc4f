#!/usr/bin/env bash
# Checks the locking annotations (GUARDED_BY, REQUIRES, ...) with clang's thread-safety
# analysis: a build of the libraries and programs with clang, -Wthread-safety -Werror,
# into build-clang/. Unoptimised and without the test programs, since it exists only for
# the analysis; the other builds run the tests. Its units are compiled in batches as the
# sanitized build's are, which is quicker and shows at once two units that cannot share one.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-clang
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DQUILLMAR_THREAD_SAFETY=ON -DQUILLMAR_UNITY=ON
fi
cmake --build "$dir" -j"$(nproc)"
