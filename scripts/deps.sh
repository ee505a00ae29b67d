#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages a task needs, only those missing.
# Usage: scripts/deps.sh build|test|bench|fuzz|filesystems|package
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libicu-dev zlib1g-dev)
case "${1:-build}" in
  build) ;;
  test) packages+=(libgtest-dev libgmock-dev gdal-bin libxml2-utils clang-format-14 groff-base man-db acl attr
    python3 unzip libarchive-tools libarchive-zip-perl bash-completion strace busybox)
    # Node.js for unzipper, the streaming ZIP reader the archive's tests run (below); Debian's
    # only where the machine has none of its own.
    command -v npm >/dev/null || packages+=(nodejs npm) ;;
  bench) packages+=(libbenchmark-dev libgtest-dev python3 unzip valgrind) ;;
  fuzz) packages+=(clang libclang-rt-14-dev lld libgtest-dev) ;;
  filesystems) packages+=(python3 acl attr mount e2fsprogs xfsprogs btrfs-progs exfatprogs exfat-fuse
    dosfstools fusefat fuse3) ;;
  # The Debian package: debian/control's Build-Depends (the suite that the build runs, with its
  # readers and checkers, as for test), dpkg-buildpackage and debhelper, lintian's verdict, and
  # autopkgtest with the installed package's tests' own needs.
  package) packages+=(build-essential dpkg-dev debhelper libgtest-dev libgmock-dev acl attr
    bash-completion gdal-bin groff-base libarchive-tools libarchive-zip-perl libxml2-utils man-db
    python3 unzip lintian autopkgtest) ;;
  *) echo "usage: $0 build|test|bench|fuzz|filesystems|package" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
if [ ${#missing[@]} -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# unzipper (npm), whose Parse reads an archive front to back as many Node.js programs do.
if [ "${1:-build}" = test ] &&
  ! NODE_PATH="$(npm root -g)" node -e "require('unzipper')" 2>/dev/null; then
  "${sudo[@]}" npm install --global --no-fund --no-audit unzipper@0.12.5
fi
