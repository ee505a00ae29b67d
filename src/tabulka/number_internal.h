// SPDX-License-Identifier: MIT
// What the number reader's three parts share: the exact reader (number_exact.cpp), its fast ways
// (number.cpp) and the positions in degrees, minutes and seconds (number_dms.cpp). Only they
// include it.

#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tabulka {

// Ten to the powers 1, 2, 4, ..., 4096 and to their negatives, each correctly rounded to the
// extended format by the compiler. A decimal exponent is taken apart into these parts and the
// mantissa multiplied by each in turn; the rounding of every step shows in the last bit, so the
// results differ now and then from a correctly rounded conversion, and must.
inline constexpr std::array<long double, 13> kPowersOfTen = {
    1e1L, 1e2L, 1e4L, 1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L, 1e512L, 1e1024L, 1e2048L, 1e4096L};
inline constexpr std::array<long double, 13> kNegativePowersOfTen = {
    1e-1L,   1e-2L,   1e-4L,   1e-8L,    1e-16L,   1e-32L,  1e-64L,
    1e-128L, 1e-256L, 1e-512L, 1e-1024L, 1e-2048L, 1e-4096L};

// The bytes are taken eight at a time, the first in the lowest byte of a word: the order of
// x86-64, which the extended format already requires.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101U;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080U;
inline constexpr std::uint64_t kZeros = '0' * kEveryByte;

// The high bit of each byte of `offsets`, bytes exclusive-or '0', that is not a digit's value:
// bytes of 0x80 and above have it already, the others reach it when they are 10 or more. The
// bytes are not kept apart: one of 0x8A or more carries into the byte above it, which may then
// be marked too. Such a byte is marked itself and is no ASCII, so the marks are exact wherever
// they show one byte other than a digit, or none, and before the first byte that is no ASCII.
inline std::uint64_t nonDigitOffsets(std::uint64_t offsets) {
  return ((offsets + (0x80 - 10) * kEveryByte) | offsets) & kHighBits;
}

// The high bit of each byte of `word` that is not an ASCII digit, as nonDigitOffsets marks it.
inline std::uint64_t nonDigits(std::uint64_t word) {
  return nonDigitOffsets(word ^ kZeros);
}

// The bytes of `text`, one to eight of them, in a word with zeros after the last. Nothing
// after the text is read, as nothing there need be readable: shorter texts take two
// overlapping loads.
inline std::uint64_t shortWord(std::string_view text) {
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  if (size >= 4) {
    std::uint32_t front = 0;
    std::uint32_t back = 0;
    std::memcpy(&front, bytes, 4);
    std::memcpy(&back, bytes + size - 4, 4);
    // The bytes that both loads hold are the same, so the two may overlap.
    return front | std::uint64_t{back} << (8 * (size - 4));
  }
  if (size >= 2) {
    std::uint16_t front = 0;
    std::uint16_t back = 0;
    std::memcpy(&front, bytes, 2);
    std::memcpy(&back, bytes + size - 2, 2);
    return front | std::uint64_t{back} << (8 * (size - 2));
  }
  return static_cast<unsigned char>(bytes[0]);
}

// What scaleByPowerOfTen does for the exponents -31 to 0, the same multiplications in the same
// order, without the search for the parts; a value of at least one cannot vanish there. The
// usual few places take a test or one jump to their multiplications.
[[gnu::always_inline]] inline long double scaleDownSlightly(long double value, unsigned places) {
  constexpr long double kTenth = std::get<0>(kNegativePowersOfTen);
  constexpr long double kHundredth = std::get<1>(kNegativePowersOfTen);
  constexpr long double kTenThousandth = std::get<2>(kNegativePowersOfTen);
  // Coordinates have four places, most other fractions one, gigahertz three: each is a test or
  // two away, where the jump of the switch costs several steps.
  if (places == 4)
    return value * kTenThousandth;
  if (places == 1)
    return value * kTenth;
  if (places == 3)
    return value * kHundredth * kTenth;
  switch (places) {
  case 0:
    return value;
  case 2:
    return value * kHundredth;
  case 5:
    return value * kTenThousandth * kTenth;
  case 6:
    return value * kTenThousandth * kHundredth;
  case 7:
    return value * kTenThousandth * kHundredth * kTenth;
  default:
    break;
  }
  if ((places & 16U) != 0)
    value *= std::get<4>(kNegativePowersOfTen);
  if ((places & 8U) != 0)
    value *= std::get<3>(kNegativePowersOfTen);
  if ((places & 4U) != 0)
    value *= kTenThousandth;
  if ((places & 2U) != 0)
    value *= kHundredth;
  if ((places & 1U) != 0)
    value *= kTenth;
  return value;
}

// toFloat without its fast ways: the text normalised, prepared and read by the exact reader.
// Throws as toFloat does.
long double exactToFloat(std::string_view text);

// The exact reader on text already prepared: no spaces or tabs, a full stop as the decimal
// point, ASCII. Throws ConvException for text that is not a number.
long double convertNumber(std::string_view text);

} // namespace tabulka
