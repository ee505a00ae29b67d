// SPDX-License-Identifier: MIT
// The program's entry with a tuning of the run's own, for the test programs that the sweeps run
// in its place. Used by threaded.cpp and small_sends.cpp.

#pragma once

#include "driver/cli.h"

#include <csignal>
#include <cstddef>
#include <span>

// Runs the command line as the program's entry does (src/driver/main.cpp), with `tuning`.
inline int runTunedProgram(int argc, char** argv, const trasomap::Tuning& tuning) {
  // As the program itself: a reader that goes away and a file-size limit are failed writes.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return trasomap::runProgram(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc < 0 ? 0 : argc)), tuning);
}
