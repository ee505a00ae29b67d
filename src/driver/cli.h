// SPDX-License-Identifier: MIT
// The command line: the program name, the usage text, the argument loop and the report of a
// failure. Used by main, the command line's tests, the allocation sweep, the test programs with
// the run tuned (tests/e2e: threaded, small sends) and the command-line fuzz target.

#pragma once

#include "driver/run.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trasomap {

// The program name shown in the usage text: the last "/"-separated component of `argv0`
// after trailing slashes are dropped; "/" for slashes only, empty for an empty text.
std::string programName(std::string_view argv0);

// The whole usage text for a program called `name`.
std::string usageText(std::string_view name);

// Converts a "--color" value: signs, then ASCII digits, then nothing. Throws ConvException,
// ConvOverflowException or UTFException (the offending character is not UTF-8).
std::int32_t toColor(std::string_view text);

// The whole program: argument loop and conversion run, failures reported on standard error.
// Returns the exit status: 0 after a run or "--help" (its text written whole), 1 after a
// rejected argument or any reported failure, a usage text that could not be written among them.
int runProgram(std::span<const char* const> args);

// The same, the run tuned.
int runProgram(std::span<const char* const> args, const Tuning& tuning);

} // namespace trasomap
