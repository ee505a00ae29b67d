#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite: the source checks,
# then the tests once normally and once under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/deps.sh test
scripts/deps.sh fuzz

scripts/check-sources.sh

for variant in debug sanitize; do
  options=(-DCMAKE_BUILD_TYPE=Debug)
  [ "$variant" = sanitize ] && options+=(-DTRASOMAP_SANITIZE=ON)
  cmake -S . -B "build/$variant" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/$variant"
  echo "== tests ($variant)"
  (cd "build/$variant" && ctest --output-on-failure)
done

echo "== fuzzing"
scripts/fuzz.sh 60
