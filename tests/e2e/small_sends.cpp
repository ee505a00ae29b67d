// SPDX-License-Identifier: MIT
// The program with its send cut into steps of a few hundred bytes: the system-call and kill
// sweeps run it so that a small document's send into a device, FIFO or descriptor takes many
// calls, each one a point at which to fail or be killed.

#include "tuned_program.h"

int main(int argc, char** argv) {
  trasomap::Tuning tuning;
  tuning.sendStep = 512;
  return runTunedProgram(argc, argv, tuning);
}
