#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package trasomap_<version>-1_<arch>.deb from the checkout into OUTPUT_DIR
# (default: the current directory) and prints its path: the program in /usr/bin, the manual
# page, the bash completion, copyright and changelog.Debian in /usr/share/doc/trasomap, and the
# lintian override that packaging/debian/lintian-overrides explains.
# The version is project()'s in CMakeLists.txt; Depends is what dpkg-shlibdeps finds the program
# needs. Debian's own build flags (hardening included) go on top of the Release build. The
# packaging tools come from scripts/deps.sh package, the build's from scripts/deps.sh build.
# Usage: scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath "${1:-.}")
cd "$root"

version=$(sed -nE 's/^project\(trasomap VERSION ([0-9][0-9.]*) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "$0: no version in project() of CMakeLists.txt" >&2; exit 1; }
# Not a native package, as the packaging is not part of the upstream version: "-1".
debian_version=$version-1
arch=$(dpkg --print-architecture)

# The time of the checkout's last commit, so that the same commit gives the same package.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH

build=build/package
rm -rf "$build"
mkdir -p "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRASOMAP_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
# Standard output is for the package's path alone.
cmake --build "$build/cmake" >&2

# dpkg-shlibdeps expects the package's tree where a source package's build puts it.
stage=$root/$build/debian/trasomap
DESTDIR=$stage cmake --install "$build/cmake" >/dev/null
# Debian's debug symbols would go into a -dbgsym package; this one ships the program alone.
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$stage/usr/bin/trasomap"
gzip -9n "$stage/usr/share/man/man1/trasomap.1"
install -D -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/trasomap"

# dpkg-gencontrol and dpkg-shlibdeps work in a source tree's debian/ directory: a scratch one.
debian=$build/debian
cp packaging/debian/control packaging/debian/copyright "$debian/"
cat >"$debian/changelog" <<EOF
trasomap ($debian_version) unstable; urgency=medium

  * Upstream version $version.

 -- The trasomap developers <trasomap@example.org>  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
doc=$stage/usr/share/doc/trasomap
mkdir -p "$doc"
install -m 0644 "$debian/copyright" "$doc/copyright"
gzip -9n -c "$debian/changelog" >"$doc/changelog.Debian.gz"

# dpkg-shlibdeps finds the package's tree by its DEBIAN directory.
mkdir -p "$stage/DEBIAN"
(cd "$build" && dpkg-shlibdeps -Tdebian/substvars debian/trasomap/usr/bin/trasomap)
(cd "$build" && dpkg-gencontrol -ptrasomap -Tdebian/substvars -P"$stage")
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)

# The modes Debian wants, whatever the umask was.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/trasomap"

mkdir -p "$out"
deb=$out/trasomap_${debian_version}_$arch.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "$deb"
