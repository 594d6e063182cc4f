#!/usr/bin/env bash
# Toolkit headers (GTK, WebKit, FUSE) belong to the adapters in platform/ only.
set -euo pipefail
cd "$(dirname "$0")/.."
hits=$(grep -rnE '#include\s*[<"](gtk/|webkit2?/|glib\.h|gio/|fuse3?/|fuse_lowlevel\.h|fuse\.h)' \
  --include='*.h' --include='*.cpp' --include='*.cc' . 2>/dev/null \
  | grep -vE '^\./(platform|build[^/]*|node_modules|third_party)/' || true)
if [ -n "$hits" ]; then
  echo "toolkit headers outside platform/:" >&2
  echo "$hits" >&2
  exit 1
fi
