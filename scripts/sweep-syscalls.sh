#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The full system-call and kill sweeps (tests/e2e/sweep_test.cpp): every system call that the
# program makes after its start fails with each error the kernel can return for it, and is the
# moment at which SIGKILL, SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program, for every N the
# run reaches; on a small table (KML and KMZ, new and existing output) and on one long enough
# for the run's threads. The test command runs a fixed sample of the same sweeps. Builds the
# release suite in build/test-release, as scripts/test.sh does (SWEEP_BUILD names another build
# directory); further arguments go to ctest.
# Usage: scripts/sweep-syscalls.sh [CTEST_ARGUMENTS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh test
build=${SWEEP_BUILD:-build/test-release}
cmake -S . -B "$build" -G Ninja -DTRASOMAP_TESTS=ON -DTRASOMAP_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Release -DTRASOMAP_SANITIZE= >/dev/null
cmake --build "$build" --target trasomap sweep_test
cd "$build"
# Verbose, for the counts that each sweep prints.
TRASOMAP_SWEEP=full ctest -V -j2 -R '^Output/Sweep\.' "$@"
