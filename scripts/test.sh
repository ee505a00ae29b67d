#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, then checks the sources, builds the test suite optimised with the
# system compiler (Release) and again under AddressSanitizer and UndefinedBehaviorSanitizer with
# clang (RelWithDebInfo), both with warnings as errors, runs it with ctest each time, and builds
# and runs the tests of the run's threads under ThreadSanitizer (clang, RelWithDebInfo). Fuzzing
# is CI's (.ci/run) and scripts/fuzz.sh's: the verdict here comes in under four minutes. On
# failure the last line names the step that failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

current="start"
step() {
  current=$1
  echo "== $current (at ${SECONDS} s)"
}
report() {
  local status=$?
  [ "$status" -eq 0 ] || echo "scripts/test.sh: step \"$current\" failed (status $status)" >&2
}
trap report EXIT

step "dependencies"
scripts/deps.sh test
scripts/deps.sh fuzz

step "source checks"
scripts/check-sources.sh

# The instrumented builds: -O1, as the sanitizers advise, and line tables only, which is all
# their reports need; full debug information took a quarter of their compile time.
sanitized_flags="-O1 -gline-tables-only -DNDEBUG"

for variant in release sanitize; do
  # KML_SCHEMA: another directory with the OGC KML 2.2 schema than tests/data/kml-schema.
  options=(-DTRASOMAP_TESTS=ON -DTRASOMAP_WERROR=ON "-DTRASOMAP_KML_SCHEMA=${KML_SCHEMA:-}")
  if [ "$variant" = release ]; then
    options+=(-DCMAKE_BUILD_TYPE=Release -DTRASOMAP_SANITIZE=)
  else
    # clang builds the instrumented suite in a third of GCC 12's time, and adds its own
    # warnings to GCC's.
    options+=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${sanitized_flags}" -DTRASOMAP_SANITIZE=address)
  fi
  step "build ($variant)"
  cmake -S . -B "build/test-$variant" -G Ninja "${options[@]}" >/dev/null
  cmake --build "build/test-$variant"
  step "tests ($variant)"
  (cd "build/test-$variant" && ctest --output-on-failure -j2)
done

# Only the tests that drive the run's threads (channel, pipeline and reading): under
# ThreadSanitizer every start of the program takes seconds, and the end-to-end tests reach the
# same threads through it.
step "build (thread)"
cmake -S . -B build/test-thread -G Ninja -DTRASOMAP_TESTS=ON -DTRASOMAP_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${sanitized_flags}" -DTRASOMAP_SANITIZE=thread \
  >/dev/null
cmake --build build/test-thread --target channel_test pool_test pipeline_test convert_table_test
step "tests (thread)"
(cd build/test-thread && ctest --output-on-failure -j2 -R '^(Channel|Pipeline|ConvertTable|OrderedPool)\.')

echo "== all passed in ${SECONDS} s"
