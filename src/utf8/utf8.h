// SPDX-License-Identifier: MIT
// UTF-8 decoding: the length of a well-formed character, and whether a whole text is one; and the
// digit test of the texts that hold numbers. Used by the failure report, the table's conversion
// and the command line.

#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// Whether `byte` continues a character (10xxxxxx) rather than starting one.
constexpr bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0U) == 0x80U;
}

// Whether `c` is one of the ASCII digits 0 to 9, those that numbers are read in.
constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Length of the well-formed UTF-8 character at `text[at]`, or 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, or a
// sequence cut short by a foreign byte or by the end of the text). `at` must be in the text.
std::size_t charLength(std::string_view text, std::size_t at) noexcept;

// Whether `text` is well-formed UTF-8 throughout.
bool isValid(std::string_view text) noexcept;

} // namespace utf8
