#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (build/fuzz) and runs each for SECONDS (default 60) on a
# copy of its seed corpus in fuzz/corpus, one after the other. Prints per target the executions,
# executions per second and the corpus size; fails when any target finds a crash, a sanitizer
# report, a leak, a time-out or a broken invariant (the input is kept and its path printed).
# Usage: scripts/fuzz.sh [SECONDS]   extra libFuzzer flags in FUZZ_FLAGS, e.g. -runs=10000000;
# FUZZ_BUILD names another clang build directory to use, one that builds the tests as well
# (none of the project's scripts does; the test command's sanitizer build has no fuzzing
# instrumentation). FUZZ_SANITIZE=thread builds them under
# ThreadSanitizer instead of AddressSanitizer and UndefinedBehaviorSanitizer (in
# build/fuzz-thread), for the targets that reach the run's threads; FUZZ_TARGETS names the
# targets to run (default all).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
sanitize=${FUZZ_SANITIZE:-address}
# FUZZ_TARGETS is split into words on purpose.
# shellcheck disable=SC2206
targets=(${FUZZ_TARGETS:-fuzz_read_csv fuzz_to_float fuzz_dms_to_float fuzz_fixed fuzz_crc32 fuzz_conversion
  fuzz_command_line})

default_build=build/fuzz
[ "$sanitize" = address ] || default_build=build/fuzz-$sanitize
build=${FUZZ_BUILD:-$default_build}
only=()
[ -z "${FUZZ_BUILD:-}" ] && only=(-DTRASOMAP_TESTS=OFF)
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTRASOMAP_FUZZ=ON -DTRASOMAP_SANITIZE="$sanitize" "${only[@]}" >/dev/null
cmake --build "$build" --target "${targets[@]}"

# The corpus grows while a target runs; the repository's seeds stay as they are.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/trasomap-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/findings"
passed=0
failed=0
printf '%-20s %12s %8s %10s %8s\n' target executions seconds exec/s corpus
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  cp -r "fuzz/corpus/$target" "$corpus"
  log="$scratch/$target.log"
  status=0
  # FUZZ_FLAGS is split into words on purpose.
  # shellcheck disable=SC2086
  TMPDIR="$scratch" TSAN_OPTIONS="suppressions=$root/fuzz/thread.supp ${TSAN_OPTIONS:-}" \
    "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$root/$build/findings/$target-" \
    ${FUZZ_FLAGS:-} >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
  printf '%-20s %12s %8s %10s %8s\n' "$target" "${runs:-?}" "${took:-?}" "${rate:-?}" \
    "$(find "$corpus" -type f | wc -l)"
  if [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
    echo "== $target failed with status $status; its output ends:" >&2
    tail -n 60 "$log" >&2
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
