#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The full allocation sweep: every allocation of a run made to fail in turn (and from there on,
# for good), on one thread and with threads, KML and KMZ, a new and an existing output, over
# the test tables and the examples in layouts 1407 and 1399. The test command runs a fixed
# sample of it; CI (.ci/run) runs this. Uses the release and sanitizer builds that
# scripts/test.sh made (build/test-release, build/test-sanitize), bringing their test binary up
# to date; ThreadSanitizer cannot have operator new replaced, so no thread build.
# Usage: scripts/sweep-allocations.sh [BUILD_DIR...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(build/test-release build/test-sanitize)
for build in "${builds[@]}"; do
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "$0: no build in $build: run scripts/test.sh first" >&2
    exit 2
  fi
  echo "== allocation sweep ($build, at ${SECONDS} s)"
  cmake --build "$build" --target allocation_test
  (cd "$build" && TRASOMAP_ALLOCATION_SWEEP=full \
    ctest --output-on-failure -j2 -R '^(AllocationSweep|WriterOutOfMemory)\.')
done
echo "== allocation sweep passed in ${SECONDS} s"
