// SPDX-License-Identifier: MIT
// The UTF-8 checks of utf8.h, byte ranges as the Unicode standard's table of well-formed
// sequences gives them.

#include "utf8/utf8.h"

#include <algorithm>
#include <cstdint>

namespace utf8 {

std::size_t charLength(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80U)
    return 1;
  std::size_t length = 0;
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    if (lead == 0xE0U)
      low = 0xA0U;
    if (lead == 0xEDU)
      high = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    if (lead == 0xF0U)
      low = 0x90U;
    if (lead == 0xF4U)
      high = 0x8FU;
  } else {
    return 0;
  }
  if (text.size() - at < length)
    return 0;
  if (byte(at + 1) < low || byte(at + 1) > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!isContinuation(byte(at + i)))
      return 0;
  return length;
}

bool isValid(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    // ASCII runs are the common case; skip them eight bytes at a time.
    while (at + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::copy_n(text.data() + at, 8, reinterpret_cast<char*>(&word));
      if ((word & 0x8080808080808080ULL) != 0)
        break;
      at += 8;
    }
    if (at == text.size())
      break;
    const std::size_t length = charLength(text, at);
    if (length == 0)
      return false;
    at += length;
  }
  return true;
}

} // namespace utf8
