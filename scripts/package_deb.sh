#!/usr/bin/env bash
# Builds the Debian package of Quillmar: installs the build into a staging folder with
# prefix /usr, adds the desktop entry and the control file (which declares the Debian
# libraries the program links), and packs it with dpkg-deb. The build records "deb" as its
# installer kind, so the updater asks for "linux-x86_64-deb" releases.
# Usage: scripts/package_deb.sh [output folder]   (default: build/)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-build}"
version=$(sed -n 's/^inline constexpr std::string_view kVersion = "\(.*\)";/\1/p' config/include/quillmar/config/app_config.h)
arch=$(dpkg --print-architecture)

cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DQUILLMAR_BUNDLE_TYPE=deb
cmake --build build-deb -j"${JOBS:-$(nproc)}" --target quillmar quillmar_gtk_module quillmar_heif_module quillmar_http_module
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"  # the package's root becomes the system's /
DESTDIR="$stage" cmake --install build-deb

mkdir -p "$stage/usr/share/applications"
cat >"$stage/usr/share/applications/com.corvidane.quillmar.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Quillmar
Comment=Quillmar Desktop App
Exec=/usr/bin/quillmar
Terminal=false
Categories=Office;
DESKTOP

# The Debian packages of the shared libraries the program and its desktop module link
# directly (their own dependencies come with those packages).
libs=$(for f in "$stage/usr/lib/quillmar/quillmar" "$stage"/usr/lib/quillmar/*.so; do
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  ldd "$f" | awk -v want="$(echo $needed)" 'BEGIN{n=split(want,w," ");for(i=1;i<=n;i++)k[w[i]]=1} ($1 in k)&&/=> \//{print $3}'
done | sort -u)
depends=$(for l in $libs; do dpkg -S "$(readlink -f "$l")" 2>/dev/null || dpkg -S "$l" 2>/dev/null; done |
  cut -d: -f1 | sort -u | paste -sd, | sed 's/,/, /g')

mkdir -p "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: quillmar
Version: $version
Architecture: $arch
Maintainer: Quillmar Dev <dev@corvidane.com>
Depends: $depends, policykit-1 | pkexec
Section: editors
Priority: optional
Description: Quillmar Desktop App
CONTROL
mkdir -p "$out"
dpkg-deb --root-owner-group --build "$stage" "$out/quillmar_${version}_${arch}.deb"
