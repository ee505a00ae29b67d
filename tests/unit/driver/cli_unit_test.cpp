// SPDX-License-Identifier: MIT
// The command line's helpers: the program name and the --color value.

#include "driver/cli.h"
#include "failure/failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

// Runs tables of spellings through toColor and programName, tracing each input so that a failure
// names its case, and checks separately which error an overflowing number gives.
struct ColorCase {
  std::string_view text;
  std::int32_t value;
};

// One minus anywhere in the run of signs makes the number negative and a second does not flip it
// back: "--5" is -5.
constexpr ColorCase kAccepted[] = {
    {"5", 5},
    {"+7", 7},
    {"--5", -5},
    {"+-+3", -3},
    {"007", 7},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"-255", -255},
};

TEST(ToColor, AcceptsSignRunsAndDigits) {
  for (const ColorCase& c : kAccepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trasomap::toColor(c.text), c.value);
  }
}

// The text is both too large for 32 bits and ends in a stray character, so the exception's type
// shows which check came first.
TEST(ToColor, OverflowIsCheckedBeforeTrailingCharacters) {
  EXPECT_THROW(trasomap::toColor("99999999999x"), failure::ConvOverflowException);
}

struct NameCase {
  std::string_view argv0;
  std::string_view shown;
};

// Slashes alone shrink to one, and a backslash separates nothing.
constexpr NameCase kNames[] = {
    // argv0                    shown
    {"/usr/local/bin/trasomap", "trasomap"},
    {"trasomap", "trasomap"},
    {"bin/trasomap/", "trasomap"},
    {"a//b//", "b"},
    {"/", "/"},
    {"///", "/"},
    {"", ""},
    {"a\\b", "a\\b"},
};

TEST(ProgramName, LastComponentAfterTrailingSlashes) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(trasomap::programName(c.argv0), c.shown);
  }
}

} // namespace
