/*
 * Checks the conversion of command-line text to a color number and the cutting of a path to its
 * last component.
 */
#include "failure/failure.h"
#include "trasomap/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace {

struct ColorCase {
  std::string_view text;
  std::int32_t value;
};

// Minus signs do not cancel out: one anywhere in the run makes the value negative, so "--5" is -5
// and "+-+3" is -3. Both ends of the 32-bit range are accepted.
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

TEST(ToColor, OverflowIsCheckedBeforeTrailingCharacters) {
  EXPECT_THROW(trasomap::toColor("99999999999x"), failure::ConvOverflowException);
}

TEST(ProgramName, LastComponentAfterTrailingSlashes) {
  EXPECT_EQ(trasomap::programName("/usr/bin/trasomap"), "trasomap");
  EXPECT_EQ(trasomap::programName("a//b//"), "b");
  EXPECT_EQ(trasomap::programName("/"), "/");
  EXPECT_EQ(trasomap::programName(""), "");
  EXPECT_EQ(trasomap::programName("a\\b"), "a\\b");
}

} // namespace
