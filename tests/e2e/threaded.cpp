// SPDX-License-Identifier: MIT
// The program with the run's threads started whatever the input's size: the address-space
// sweep runs it on a table small enough to be quick, beside the program itself, which runs such
// a table on one thread.

#include "tuned_program.h"

int main(int argc, char** argv) {
  trasomap::Tuning tuning;
  tuning.threadedInput = 0;
  return runTunedProgram(argc, argv, tuning);
}
