#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds the release binary and converts the example table
# examples/spoje.csv into spoje.kml in the current directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRASOMAP_TESTS=OFF >/dev/null
cmake --build "$root/build/release"
"$root/build/release/trasomap" -o spoje.kml "$(realpath --relative-to=. "$root/examples/spoje.csv")"
echo "spoje.kml: $(wc -c < spoje.kml) bytes"
