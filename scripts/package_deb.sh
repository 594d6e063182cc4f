#!/usr/bin/env bash
# Builds the Debian package of Quillmar, quillmar_<version>_<arch>.deb, and (for a release)
# its detached debug symbols, quillmar-dbgsym_<version>_<arch>.deb. The release build (build-deb/, prefix /usr)
# takes Debian's hardening flags from dpkg-buildflags; the binaries are stripped, their debug
# data kept in the dbgsym package by build id. The package holds the desktop entry, the
# application icon, the AppStream metainfo, the man page and the docs from packaging/, and
# declares the libraries it links (by dpkg-shlibdeps) and the programs it runs. The build
# records "deb" as its installer kind, so the updater asks for "linux-x86_64-deb" releases.
# Two runs on one tree give the same bytes: every time stamp is SOURCE_DATE_EPOCH (by default
# the last commit's date) and dpkg-deb sorts the archive.
#
# Usage: scripts/package_deb.sh [--from-build DIR] [output folder]   (default: build/)
#   --from-build DIR  packs an existing build folder (installed with `cmake --install DIR`)
#                     instead of making the release build: for checking the packaging only
#                     (say, on the sanitized test build), never for a release; it makes
#                     no dbgsym package, and compresses quickly (gzip -1) rather than
#                     tightly, as such a package is checked and thrown away.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

from_build=""
out=build
while [ $# -gt 0 ]; do
  case "$1" in
    --from-build) from_build="${2:?--from-build needs a build folder}"; shift 2 ;;
    --from-build=*) from_build="${1#*=}"; shift ;;
    -h | --help) sed -n 's/^# \{0,1\}//; 12,17p' "$0"; exit 0 ;;
    -*) echo "package_deb: unknown option $1" >&2; exit 2 ;;
    *) out="$1"; shift ;;
  esac
done

version=$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";/\1/p' config/include/quillmar/config/app_config.h)
arch=$(dpkg --print-architecture)
id=com.corvidane.quillmar
maintainer="Quillmar Dev <dev@corvidane.com>"
for tool in rsvg-convert:librsvg2-bin dpkg-shlibdeps:dpkg-dev objcopy:binutils; do
  command -v "${tool%%:*}" >/dev/null || {
    echo "package_deb: ${tool%%:*} is missing (apt-get install ${tool#*:})" >&2
    exit 1
  }
done
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}"
date_rfc=$(date -u -d "@$SOURCE_DATE_EPOCH" -R)
date_day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

# The interface is compiled into the program from ui/dist, so the pages must be built from
# the present sources (else the build takes the placeholder pages).
ui_newer_source() {
  [ -f ui/dist/index.html ] || { echo ui/dist/index.html; return; }
  find ui -path ui/dist -prune -o -path ui/node_modules -prune -o -path ui/tests -prune -o -path ui/bench -prune \
    -o -type f -newer ui/dist/index.html -print -quit
}
if [ -n "$from_build" ]; then
  [ -f "$from_build/cmake_install.cmake" ] || { echo "package_deb: $from_build is not a build folder" >&2; exit 1; }
  stale=$(ui_newer_source)
  if [ -n "$stale" ] || [ ! "$from_build/quillmar" -nt ui/dist/index.html ]; then
    echo "package_deb: ui/dist is missing or older than its sources (${stale:-the build is older than ui/dist})," \
      "or $from_build was built before it: run npm --prefix ui run build, then rebuild $from_build" >&2
    exit 1
  fi
  build="$from_build"
else
  if [ -n "$(ui_newer_source)" ]; then
    [ -d node_modules ] || { echo "package_deb: run npm ci first (the interface's toolchain)" >&2; exit 1; }
    npm --prefix ui run --silent build
  fi
  build=build-deb
  # Debian's flags: fortify, stack protector, relro and -z now; the file-prefix map keeps the
  # source path out of the binaries. Warnings stay warnings here: with fortify GCC 12 warns
  # falsely of out-of-bounds copies in std::string, and a release never fails on a warning.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  eval "$(dpkg-buildflags --export=sh)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLMAR_BUNDLE_TYPE=deb -DQUILLMAR_WERROR=OFF -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS"
  cmake --build "$build" -j"${JOBS:-$(nproc)}" --target quillmar quillmar_gtk_module quillmar_heif_module quillmar_http_module
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/quillmar"
dbg="$work/quillmar-dbgsym"
mkdir -p "$stage/DEBIAN" "$dbg/DEBIAN"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

# Stripped binaries; their debug data goes to the dbgsym package under its build id.
elves=("$stage/usr/lib/quillmar/quillmar" "$stage"/usr/lib/quillmar/*.so)
build_ids=()
for f in "${elves[@]}"; do
  bid=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  if [ -n "$bid" ] && [ -z "$from_build" ]; then
    d="$dbg/usr/lib/debug/.build-id/${bid:0:2}"
    mkdir -p "$d"
    objcopy --only-keep-debug --compress-debug-sections "$f" "$d/${bid:2}.debug"
    chmod 0644 "$d/${bid:2}.debug"
    build_ids+=("$bid")
  fi
  case "$f" in
    *.so) objcopy --strip-unneeded --remove-section=.comment --remove-section=.note "$f" ;;
    *) objcopy --strip-all --remove-section=.comment --remove-section=.note "$f" ;;
  esac
  chmod 0644 "$f"
done
chmod 0755 "$stage/usr/lib/quillmar/quillmar"

# Desktop entry, icons, metainfo, man page and docs.
share="$stage/usr/share"
install -D -m0644 packaging/$id.desktop "$share/applications/$id.desktop"
install -D -m0644 packaging/$id.svg "$share/icons/hicolor/scalable/apps/$id.svg"
for size in 32 128 256; do
  mkdir -p "$share/icons/hicolor/${size}x$size/apps"
  rsvg-convert -w $size -h $size packaging/$id.svg -o "$share/icons/hicolor/${size}x$size/apps/$id.png"
done
mkdir -p "$share/metainfo" "$share/man/man1" "$share/doc/quillmar"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_day/" packaging/$id.metainfo.xml >"$share/metainfo/$id.metainfo.xml"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date_day/" packaging/quillmar.1 | gzip -9n >"$share/man/man1/quillmar.1.gz"
install -m0644 packaging/copyright "$share/doc/quillmar/copyright"
printf 'quillmar (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$date_rfc" | gzip -9n >"$share/doc/quillmar/changelog.gz"
mkdir -p "$dbg/usr/share/doc"
ln -s quillmar "$dbg/usr/share/doc/quillmar-dbgsym"

# The libraries the binaries link, with the versions their symbols need (the desktop module
# is opened by the program, so its libraries count too). dpkg-shlibdeps reads a source tree.
mkdir -p "$work/src/debian"
printf 'Source: quillmar\n\nPackage: quillmar\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -xquillmar "${elves[@]/#/-e}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package_deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }

find "$stage" "$dbg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
installed_size() { du -sk --apparent-size --exclude=DEBIAN "$1" | cut -f1; }
cat >"$stage/DEBIAN/control" <<CONTROL
Package: quillmar
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$stage")
Depends: $shlibs, fuse3
Recommends: pkexec, xdg-utils, fonts-noto-color-emoji
Section: editors
Priority: optional
Description: desktop notes application with encrypted notebooks
 Quillmar keeps rich-text notes in notebooks inside a vault folder. A note
 has a title, tags, a theme and attachments; notes can be grouped into
 folios, linked to one another and kept in a diary calendar.
 .
 A notebook can be encrypted with a password and a recovery key. Snapshots
 and recovery copies guard against lost work, and a note's attachments can
 be shown as ordinary files (a FUSE mount) for other programs to open and
 edit.
CONTROL
cat >"$dbg/DEBIAN/control" <<CONTROL
Package: quillmar-dbgsym
Source: quillmar
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$dbg")
Depends: quillmar (= $version)
Section: debug
Priority: optional
Description: debug symbols for quillmar
Build-Ids: ${build_ids[*]}
CONTROL
for d in "$stage" "$dbg"; do
  (cd "$d" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$d/DEBIAN/control" "$d/DEBIAN/md5sums"
  touch -d "@$SOURCE_DATE_EPOCH" "$d/DEBIAN" "$d/DEBIAN"/*
done

mkdir -p "$out"
find "$work" -type d -exec chmod 0755 {} +
if [ -n "$from_build" ]; then compress=(-Zgzip -z1); else compress=(-Zxz); fi
dpkg-deb --root-owner-group "${compress[@]}" --build "$stage" "$out/quillmar_${version}_${arch}.deb"
# The debug sections are compressed already.
[ "${#build_ids[@]}" -eq 0 ] || dpkg-deb --root-owner-group -Zxz -z0 --build "$dbg" "$out/quillmar-dbgsym_${version}_${arch}.deb"
