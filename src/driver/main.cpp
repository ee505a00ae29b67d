// SPDX-License-Identifier: MIT
// The program's entry: the signals that would end it unannounced are ignored, then the command
// line runs.

#include "driver/cli.h"

#include <csignal>
#include <cstddef>
#include <span>

int main(int argc, char** argv) {
  // A reader that goes away (EPIPE) and a file-size limit (EFBIG) are reported as failed
  // writes, with the temporary file removed, rather than ending the process unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return trasomap::runProgram(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc < 0 ? 0 : argc)));
}
