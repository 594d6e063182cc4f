#!/usr/bin/env bash
# Builds the Debian package and checks it as Debian checks a desktop program's package:
# lintian reports no error, desktop-file-validate takes the desktop entry, appstreamcli the
# metainfo, and the package holds what the system needs of it (stripped binaries, the icon
# at each size, the man page, the docs, the run-time Depends). Packing the same build twice
# must give the same bytes. The tools come from the set-up's package list.
# Usage: scripts/check_package.sh [BUILD_DIR]
#   without BUILD_DIR: the release build (build-deb/), as a release is made;
#   with BUILD_DIR (the CI passes its sanitized build-asan): packs that build as it is, so
#   lintian's remarks on its flags and sanitizer libraries are warnings, never errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pack() {
  if [ $# -gt 1 ]; then
    bash scripts/package_deb.sh --from-build "$2" "$1"
  else
    bash scripts/package_deb.sh "$1"
  fi
}
# Packing an existing build, the second packing for the same-bytes check below runs beside
# the first; a release build is made once, by the first.
second=""
if [ $# -gt 0 ]; then
  pack "$work/b" "$@" >"$work/second.log" 2>&1 &
  second=$!
fi
pack "$work/a" "$@"
version=$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";/\1/p' config/include/quillmar/config/app_config.h)
deb="$work/a/quillmar_${version}_$(dpkg --print-architecture).deb"
fail() {
  echo "check_package: $*" >&2
  exit 1
}

echo "[check_package] lintian" >&2
lintian --fail-on error --display-info "$deb" $(compgen -G "$work/a/quillmar-dbgsym_*.deb") || fail "lintian reports errors"

root="$work/root"
dpkg-deb -x "$deb" "$root"
id=com.corvidane.quillmar
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || fail "the metainfo is not valid"
for f in usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/$id.png usr/share/icons/hicolor/scalable/apps/$id.svg \
  usr/share/man/man1/quillmar.1.gz usr/share/doc/quillmar/copyright usr/share/doc/quillmar/changelog.gz; do
  [ -s "$root/$f" ] || fail "/$f is missing"
done
for f in "$root"/usr/lib/quillmar/quillmar "$root"/usr/lib/quillmar/*.so; do
  if readelf -S "$f" | grep -q '\.debug_info'; then fail "${f#"$root"} is not stripped"; fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for p in fuse3 libc6 libfuse3-3 libgtk-3-0 libwebkit2gtk-4.1-0; do
  grep -Eq "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
[ -n "$(dpkg-deb -f "$deb" Installed-Size)" ] || fail "no Installed-Size"
answer=$("$root/usr/lib/quillmar/quillmar" --version)
[ "$answer" = "quillmar $version" ] || fail "--version answers '$answer'"

echo "[check_package] the second packing, for the same bytes" >&2
if [ -n "$second" ]; then
  wait "$second" || { cat "$work/second.log" >&2; fail "the second packing failed"; }
else
  pack "$work/b" "$@"
fi
cmp "$deb" "$work/b/${deb##*/}" || fail "two packings of one build differ"
echo "[check_package] ${deb##*/}: lintian, desktop entry and metainfo pass" >&2
