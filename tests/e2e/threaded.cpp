// SPDX-License-Identifier: MIT
// The program with the run's threads started whatever the input's size: the address-space
// sweep runs it on a table small enough to be quick, beside the program itself, which runs such
// a table on one thread.

#include "driver/cli.h"

#include <csignal>
#include <cstddef>
#include <span>

int main(int argc, char** argv) {
  // As the program itself: a reader that goes away and a file-size limit are failed writes.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  trasomap::Tuning tuning;
  tuning.threadedInput = 0;
  return trasomap::runProgram(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc < 0 ? 0 : argc)), tuning);
}
