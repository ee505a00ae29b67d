#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: once normally,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the source checks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh test

scripts/check-sources.sh

for variant in debug sanitize; do
  options=(-DCMAKE_BUILD_TYPE=Debug)
  [ "$variant" = sanitize ] && options+=(-DTRASOMAP_SANITIZE=ON)
  cmake -S . -B "build/$variant" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/$variant"
  echo "== tests ($variant)"
  (cd "build/$variant" && ctest --output-on-failure)
done
