/*
 * Hands runProgram the arguments as a span, empty if argc is negative.
 */
#include "trasomap/cli.h"

#include <cstddef>
#include <span>

int main(int argc, char** argv) {
  return trasomap::runProgram(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc < 0 ? 0 : argc)));
}
