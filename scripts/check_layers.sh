#!/usr/bin/env bash
# Layer rules, checked over the sources:
# - toolkit headers (GTK, WebKit, FUSE) belong to the adapters in platform/ only;
# - Linux system headers belong to platform/os only;
# - the raw SQLite header belongs to db/ only (everything else goes through db::Connection).
set -euo pipefail
cd "$(dirname "$0")/.."

# Files allowed a Linux system header besides platform/os: tests and test support that
# drive real processes or damage files on purpose, and the drive's tests, which reach the
# mount through the very system calls (open flags, appends, truncation) they check.
posix_allowed=(
  platform/testsupport/include/quillmar/testsupport/headless.h
  platform/testsupport/src/headless.cpp
  platform/testsupport/src/mounts.cpp
  lifecycle/tests/recovery_test.cpp
  notes/tests/write_cache_test.cpp
  app/tests/app_test.cpp
  crypto/tests/chunk_file_test.cpp
  folders/tests/unprivileged.h
  drive/tests/drive_fixture.h
  drive/tests/drive_namespace_test.cpp
  drive/tests/drive_handles_test.cpp
  drive/tests/drive_store_test.cpp
  drive/tests/drive_page_cache_test.cpp
  drive/tests/drive_names_test.cpp
)
# Files allowed the raw SQLite header besides db/: a test that reads the connection's own
# cache counters to see that a helper really scanned the table.
sqlite_allowed=(
  notes/tests/listing_replies_test.cpp
)

sources() {
  grep -rnE "$1" --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' . 2>/dev/null \
    | sed 's|^\./||' | grep -vE "^($2)/" || true
}
# Drops the hits in the listed files.
without() {
  local hits="$1"
  shift
  for f in "$@"; do hits=$(printf '%s\n' "$hits" | grep -vF "$f:" || true); done
  printf '%s' "$hits"
}

status=0
report() {
  if [ -n "$2" ]; then
    echo "$1:" >&2
    echo "$2" >&2
    status=1
  fi
}

report "toolkit headers outside platform/" \
  "$(sources '#include\s*[<"](gtk/|webkit2?/|glib\.h|gio/|fuse3?/|fuse_lowlevel\.h|fuse\.h)' \
    'platform|build[^/]*|node_modules|third_party')"

posix='#include\s*[<"]((unistd|fcntl|dirent|poll|spawn|signal|pwd|grp|termios|ucontext|pthread|semaphore|netdb|dlfcn|sched|syslog|utime)\.h|(sys|linux|netinet|arpa)/)'
report "Linux system headers outside platform/os" \
  "$(without "$(sources "$posix" 'platform/os|bench|build[^/]*|node_modules|third_party')" "${posix_allowed[@]}")"

report "raw SQLite header outside db/" \
  "$(without "$(sources '#include\s*[<"]sqlite3\.h[>"]' 'db|bench|build[^/]*|node_modules|third_party')" "${sqlite_allowed[@]}")"

exit $status
