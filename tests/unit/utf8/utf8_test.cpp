// SPDX-License-Identifier: MIT
// UTF-8 decoding: character lengths, whole texts, what continues a character.

#include "utf8/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace {

struct LengthCase {
  std::string_view text;
  std::size_t at;
  std::size_t length; // 0: no well-formed character there
};

constexpr LengthCase kLengths[] = {
    {"a", 0, 1},
    {std::string_view("\0", 1), 0, 1},
    {"\x7f", 0, 1},
    {"xé", 1, 2},               // U+00E9
    {"\xc2\x80", 0, 2},         // lowest two-byte character
    {"ě", 0, 2},                // U+011B
    {"\xe0\xa0\x80", 0, 3},     // lowest three-byte character
    {"\xef\xbb\xbf", 0, 3},     // byte order mark
    {"\xef\xbf\xbf", 0, 3},     // U+FFFF, a non-character but well-formed
    {"\xf0\x90\x80\x80", 0, 4}, // lowest four-byte character
    {"\xf4\x8f\xbf\xbf", 0, 4}, // U+10FFFF
    {"\x80", 0, 0},             // stray continuation byte
    {"é", 1, 0},                // inside a character
    {"\xc0\xaf", 0, 0},         // overlong "/"
    {"\xc1\xbf", 0, 0},         // overlong
    {"\xe0\x9f\xbf", 0, 0},     // overlong three bytes
    {"\xf0\x8f\xbf\xbf", 0, 0}, // overlong four bytes
    {"\xed\xa0\x80", 0, 0},     // surrogate U+D800
    {"\xed\x9f\xbf", 0, 3},     // U+D7FF, just below the surrogates
    {"\xf4\x90\x80\x80", 0, 0}, // above U+10FFFF
    {"\xf5\x80\x80\x80", 0, 0}, // lead byte past the last plane
    {"\xff", 0, 0},
    {"\xc3", 0, 0},          // cut short by the end
    {"\xe2\x82", 0, 0},      // cut short by the end
    {"\xe2\x82x", 0, 0},     // cut short by a foreign byte
    {"\xf0\x9f\x93", 0, 0},  // cut short by the end
    {"\xf0\x9f\x93x", 0, 0}, // cut short by a foreign byte
};

TEST(Utf8, LengthOfEachCharacterAndZeroForABadSequence) {
  for (const LengthCase& c : kLengths) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " at " + std::to_string(c.at));
    EXPECT_EQ(utf8::charLength(c.text, c.at), c.length);
  }
}

struct ValidityCase {
  std::string_view text;
  bool valid;
};

constexpr ValidityCase kValidity[] = {
    {"", true},
    {"plain ascii text longer than eight bytes", true},
    {"Zeměpisná délka", true},
    {"\xf0\x9f\x93\xa1 antenna", true},
    {"\xef\xbb\xbflon_a", true},
    {"abc\x80", false},
    {"\xc0\x80", false},         // overlong
    {"\xed\xa0\x80", false},     // surrogate
    {"\xf4\x90\x80\x80", false}, // above U+10FFFF
    {"\xe2\x82", false},         // cut short by the end
    {"\xe2\x82x", false},        // cut short by a foreign byte
    {"12345678\xff", false},     // after a whole word of ASCII
    {"1234567\xff", false},      // inside the first word
    {"12345678abcdefgh\xc3\xa9", true},
};

TEST(Utf8, ValidityOfWholeTexts) {
  for (const ValidityCase& c : kValidity) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(utf8::isValid(c.text), c.valid);
  }
}

// Every byte value after the lead byte of U+00C0..U+00FF: exactly 0x80 to 0xBF continue it,
// and none of those starts a character of its own.
TEST(Utf8, OnlyContinuationBytesContinueACharacter) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const bool continuation = byte >= 0x80 && byte < 0xC0;
    const std::string pair{'\xc3', static_cast<char>(byte)};
    EXPECT_EQ(utf8::charLength(pair, 0), continuation ? 2U : 0U);
    EXPECT_EQ(utf8::isContinuation(static_cast<unsigned char>(byte)), continuation);
    if (continuation) {
      EXPECT_EQ(utf8::charLength(pair, 1), 0U);
    }
  }
}

} // namespace
