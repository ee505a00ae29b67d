#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, then checks the sources, builds the test suite optimised with the
# system compiler (Release) and again under AddressSanitizer and UndefinedBehaviorSanitizer with
# clang (RelWithDebInfo), both with warnings as errors, and runs it with ctest each time. On
# failure the last line names the step that failed.
#
# `scripts/test.sh ci` (CI's, .ci/run) runs in addition what the test command leaves out to give
# its verdict within three minutes on two cores: the suite Readers, in which other programs
# (Python, Perl, Node, Java, GDAL, busybox) read the archives, in both builds; the sample of the
# system-call and kill sweeps in the release build (CI then runs them whole); and the tests of
# the run's threads built and run under ThreadSanitizer (clang, RelWithDebInfo). There a test
# that would skip for want of something the machine lacks (ptrace, ACLs, the user nobody, a mount
# namespace, Java) fails instead: CI's machine has them all. Fuzzing is CI's and scripts/fuzz.sh's.
#
# The steps overlap where one alone leaves a core idle: the source checks run beside the
# configurations, and each build's tests run beside the next build (their output follows when
# they end), as neither a build's links nor a suite's last long tests fill two cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
ci=false
case "${1:-}" in
  "") ;;
  ci) ci=true ;;
  *) echo "usage: $0 [ci]" >&2; exit 2 ;;
esac

current="start"
step() {
  current=$1
  echo "== $current (at ${SECONDS} s)"
}

# The tests of one build, run in the background into a log: tests_start VARIANT CTEST_ARGS...;
# tests_wait then shows the log and fails as the step "tests (VARIANT)" when they failed.
tests_pid=""
tests_variant=""
tests_start() {
  tests_variant=$1
  shift
  echo "== tests ($tests_variant) begin in the background (at ${SECONDS} s)"
  (cd "build/test-$tests_variant" && exec ctest --output-on-failure "$@") \
    >"build/test-$tests_variant/ctest.log" 2>&1 &
  tests_pid=$!
}
tests_wait() {
  [ -n "$tests_pid" ] || return 0
  local pid=$tests_pid status=0
  tests_pid=""
  wait "$pid" || status=$?
  step "tests ($tests_variant)"
  cat "build/test-$tests_variant/ctest.log"
  return "$status"
}

report() {
  local status=$?
  local failed=$current
  if [ "$status" -ne 0 ] && [ -n "$tests_pid" ]; then
    # A step failed while a suite ran beside it: that suite's verdict too, then the step's.
    tests_wait || failed="$current, and $failed"
  fi
  [ "$status" -eq 0 ] || echo "scripts/test.sh: step \"$failed\" failed (status $status)" >&2
}
trap report EXIT

step "dependencies"
scripts/deps.sh test
scripts/deps.sh fuzz

# The instrumented builds: -O1, as the sanitizers advise, and line tables only, which is all
# their reports need; full debug information took a quarter of their compile time.
# lld links their programs, which carry the sanitizers' runtimes, in half of ld's time.
sanitized_flags="-O1 -gline-tables-only -DNDEBUG"
clang_options=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${sanitized_flags}" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
# KML_SCHEMA: another directory with the OGC KML 2.2 schema than tests/data/kml-schema.
common_options=(-DTRASOMAP_TESTS=ON -DTRASOMAP_WERROR=ON "-DTRASOMAP_KML_SCHEMA=${KML_SCHEMA:-}")

configure() {
  local variant=$1
  shift
  cmake -S . -B "build/test-$variant" -G Ninja "${common_options[@]}" "$@" \
    >"build/configure-$variant.log" 2>&1 || {
    cat "build/configure-$variant.log"
    return 1
  }
}

step "source checks"
mkdir -p build
configure release -DCMAKE_BUILD_TYPE=Release -DTRASOMAP_SANITIZE= &
release_configured=$!
# clang builds the instrumented suite in a third of GCC 12's time, and adds its own warnings to
# GCC's.
configure sanitize "${clang_options[@]}" -DTRASOMAP_SANITIZE=address &
sanitize_configured=$!
thread_configured=""
if $ci; then
  configure thread "${clang_options[@]}" -DTRASOMAP_SANITIZE=thread &
  thread_configured=$!
fi
# On a failed check the configurations still end before the verdict, so that none is cut off.
scripts/check-sources.sh || {
  status=$?
  wait
  exit "$status"
}
step "configure"
for pid in "$release_configured" "$sanitize_configured" $thread_configured; do
  wait "$pid"
done

# What CI adds (`ci`): the suite Readers, a fifth of the suites' time for what only a change of
# the archive's framing moves; and the sample of the system-call and kill sweeps (Output/Sweep),
# half of the release suite's time, of which CI also runs every call (scripts/sweep-syscalls.sh).
# The checks whose verdict does not depend on the build run once, in the release suite: the
# completion's, the installed files', and other programs reading the examples' documents (GDAL,
# xmllint), whose bytes both suites compare with the examples'.
release_left_out=(-E '^(Readers|Output/Sweep)\.')
once='Completion\.|Install\.|Consumers\.|Kmz\.LibkmlReadsEveryLink$'
sanitize_left_out=(-E "^(Readers\.|$once)")
if $ci; then
  release_left_out=()
  sanitize_left_out=(-E "^($once)")
fi
# CI's machine has everything the tests need (root, ptrace, ACLs, the user nobody, mount
# namespaces, Java...): there a test that would skip for want of one fails instead
# (testing_support::skipForMissing).
$ci && export TRASOMAP_SKIP_FAILS=1

step "build (release)"
cmake --build build/test-release
tests_start release -j2 "${release_left_out[@]}"

step "build (sanitize)"
cmake --build build/test-sanitize
tests_wait
tests_start sanitize -j3 "${sanitize_left_out[@]}"

# Only the tests that drive the run's threads (channel, pool, the run and reading): under
# ThreadSanitizer every start of the program takes seconds, and the end-to-end tests reach the
# same threads through it.
if $ci; then
  step "build (thread)"
  cmake --build build/test-thread --target pipeline_tests driver_tests
  step "tests (thread)"
  (cd build/test-thread && ctest --output-on-failure -j2 -R '^(Channel|Run|ConvertTable|OrderedPool)\.')
fi
tests_wait

echo "== all passed in ${SECONDS} s"
