#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release suite as an unprivileged user (UNPRIVILEGED_USER, default nobody) and runs
# it with ctest, as root's runs cannot show that the suite passes without root's rights. Run as
# root. KML_SCHEMA as for scripts/test.sh; further arguments go to ctest (default: every test).
# Usage: scripts/test-unprivileged.sh [CTEST_ARGUMENTS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root, to become the unprivileged user" >&2; exit 2; }
user=${UNPRIVILEGED_USER:-nobody}
uid=$(id -u "$user")
gid=$(id -g "$user")

# The user may not reach the checkout (under root's home, say), and the build and ctest write
# into the build directory: so the sources, the schema, the build, HOME and TMPDIR all live in a
# scratch tree that the user owns.
scratch=$(mktemp -d /tmp/trasomap-unprivileged.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src" "$scratch/home" "$scratch/tmp"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$scratch/src"
schema=""
if [ -n "${KML_SCHEMA:-}" ]; then
  cp -r "$KML_SCHEMA" "$scratch/kml-schema"
  schema=$scratch/kml-schema
fi
chown -R "$uid:$gid" "$scratch"

echo "== tests (release, as $user)"
# shellcheck disable=SC2016
setpriv --reuid="$uid" --regid="$gid" --clear-groups --reset-env \
  env HOME="$scratch/home" TMPDIR="$scratch/tmp" bash -c '
    set -euo pipefail
    cd "$1/src"
    cmake -S . -B build -G Ninja -DTRASOMAP_TESTS=ON -DTRASOMAP_WERROR=ON \
      -DCMAKE_BUILD_TYPE=Release "-DTRASOMAP_KML_SCHEMA=$2" >/dev/null
    cmake --build build
    shift 2
    cd build
    ctest --output-on-failure -j2 "$@"' unprivileged "$scratch" "$schema" "$@"
