// SPDX-License-Identifier: MIT
// The program with its send cut into steps of a few hundred bytes: the system-call and kill
// sweeps run it so that a small document's send into a device, FIFO or descriptor takes many
// calls, each one a point at which to fail or be killed.

#include "driver/cli.h"

#include <csignal>
#include <cstddef>
#include <span>

int main(int argc, char** argv) {
  // As the program itself: a reader that goes away and a file-size limit are failed writes.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  trasomap::Tuning tuning;
  tuning.sendStep = 512;
  return trasomap::runProgram(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc < 0 ? 0 : argc)), tuning);
}
