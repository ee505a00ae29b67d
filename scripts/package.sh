#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with Debian's own tools, `dpkg-buildpackage -b -us -uc` on debian/,
# and prints the path of trasomap_<version>_<arch>.deb. dpkg-buildpackage builds in the tree and
# writes its files into the tree's parent directory, so this builds in a scratch copy of the
# checkout (its tracked files and new ones that git does not ignore, as they are now) and moves
# into OUTPUT_DIR (default: the current directory) the package, its debug symbols
# (trasomap-dbgsym), and the .buildinfo and .changes that record the build. Nothing is left in the
# checkout or beside it. DEB_BUILD_OPTIONS=nocheck skips the suite that the build runs.
# What the build needs: `apt-get build-dep ./` or scripts/deps.sh package.
# Usage: scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath "${1:-.}")
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

source=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Source)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
tree=$scratch/$source-${version%-*}
mkdir "$tree"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted from the checkout but not yet from git are left out.
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done) | tar -C "$root" --null -T - -cf - | tar -C "$tree" -xf -
else
  tar -C "$root" --exclude=./build --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi

# Standard output is for the package's path alone. -J: every core, for the rules that ask.
(cd "$tree" && dpkg-buildpackage -b -us -uc -Jauto) >&2

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$scratch/${source}_${version}_$arch.changes
[ -f "$changes" ] || { echo "$0: dpkg-buildpackage wrote no $changes" >&2; exit 1; }
# The files that the .changes lists, and the .changes itself.
mapfile -t files < <(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* //p' "$changes")
for file in "${files[@]}" "$(basename "$changes")"; do
  mv -f "$scratch/$file" "$out/"
done
echo "$out/${source}_${version}_$arch.deb"
