#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to rerun:
# apt-get only runs when a package is missing, npm ci only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev libargon2-dev argon2 libsodium-dev nlohmann-json3-dev libfmt-dev libre2-dev libutfcpp-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev libzip-dev libbrotli-dev
  libjpeg-dev libpng-dev libgif-dev libwebp-dev libheif-dev
  # djpeg: the floor of the thumbnail benchmark.
  libjpeg-turbo-progs
  libfuse3-dev fuse3 libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # ICU: full Unicode lower-casing (final sigma included) for path keys and shard folder names.
  libicu-dev
  xvfb xauth dbus-x11 chromium openssl
  # The format check of the test command.
  clang-format-14
  # The locking check and the fuzz targets of the test command (scripts/check_locking.sh,
  # scripts/fuzz.sh): clang and its libFuzzer.
  clang-14 libclang-rt-14-dev
  # minisign: the update tests sign their packages with a key pair made at test time.
  minisign
  # The emoji a user picks as a notebook's icon.
  fonts-noto-color-emoji
  # The Japanese window's font (the interface asks for Noto Sans CJK JP).
  fonts-noto-cjk
  # The desktop window's tests: WebKitGTK's WebDriver and X input; xwininfo (x11-utils) for the
  # windows a real click must not land on.
  webkit2gtk-driver xdotool xclip python3 x11-utils
  # gdb: the stack of a process that crashed in a desktop test, read from its core.
  gdb
  # ImageMagick's `import`: screenshots of the desktop windows for a person to look at.
  imagemagick
  # The package check: Debian's package, desktop entry and metainfo checkers; the icon renderer.
  lintian desktop-file-utils appstream librsvg2-bin
  # Faster rebuilds and links; the build works without them.
  ccache mold
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages (the SQLCipher amalgamation and the interface toolchain), pinned by package-lock.json.
stamp=node_modules/.setup-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "[setup] npm ci" >&2
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
