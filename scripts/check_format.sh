#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format-14 makes of it with the
# repository's .clang-format. Formats nothing. Pass files to check only those.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.cc' '*.cpp' ':!:third_party/**')
fi
[ "${#files[@]}" -gt 0 ] || exit 0
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format-14 --dry-run -Werror --style=file
