// SPDX-License-Identifier: MIT
// The document's numbers written as glibc's printf writes them with "%.0f", "%+.0f" and "%.4f",
// the same in every locale: ties to even on the exact binary value, "-" on every negative value
// and zero, "nan"/"-nan"/"+nan", "inf"/"-inf"/"+inf". Each writer puts its bytes at a position
// with room for them and returns the end of what it wrote. The placemark writer inlines them;
// the tests and fuzz_fixed hold them to printf. Ordinary inline functions; those the placemark
// writer's loop must have inlined say so (gnu::always_inline), as its instruction count was
// measured with them inlined.

#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kml {

// Whether "%.0f" writes a plus before a number without a minus, as "%+.0f" does.
enum class Sign : unsigned char {
  kWhenNegative, // "%.0f"
  kAlways,       // "%+.0f"
};

// The digit counts the integer writer tests first: from the shortest on, or five first (the
// frequencies in MHz, from 10 GHz on, which would otherwise pass every test of fewer digits).
enum class Digits : unsigned char {
  kShortFirst,
  kFiveFirst,
};

// Each writer below returns the end of what it wrote.
inline char* put(char* at, const std::string_view text) noexcept {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

inline char* put(char* at, const char c) noexcept {
  *at = c;
  return at + 1;
}

// Fixed text, copied in moves of sizes known here: a call of memcpy, which learns the size only
// when it runs, costs more than the copy of a few dozen bytes.
template <std::size_t N> inline char* putText(char* at, const char (&text)[N]) noexcept {
  constexpr std::size_t size = N - 1;
  if constexpr (size < 16) {
    std::memcpy(at, text, size);
  } else {
    [&]<std::size_t... piece>(std::index_sequence<piece...>) {
      (std::memcpy(at + 16 * piece, text + 16 * piece, 16), ...);
    }
    (std::make_index_sequence<size / 16>());
    // The rest as the last 16 bytes, again over some of those before.
    if constexpr (size % 16 != 0)
      std::memcpy(at + size - 16, text + size - 16, 16);
  }
  return at + size;
}

// The largest double has 309 integer digits; with point and four decimals its digits take at
// most this many bytes, and a number one more for its sign.
inline constexpr std::size_t kDigitsSize = 316;
inline constexpr std::size_t kNumberSize = kDigitsSize + 1;

// Digits of the magnitude of `x` rounded to `precision` decimals, the general way: exact for
// every double, and not cheap.
inline char* putDigitsSlowly(char* at, const double x, const int precision) noexcept {
  return std::to_chars(at, at + kDigitsSize, std::fabs(x), std::chars_format::fixed, precision).ptr;
}

// Below 2^52, adding and subtracting 2^52 rounds a non-negative double to an integer in the
// default rounding mode, to nearest with ties to even: exactly printf's rounding.
inline constexpr double kTwoTo52 = 4503599627370496.0;

// The decimal digits of `value`, at most 20.
inline char* putInteger(char* at, const std::uint64_t value) noexcept {
  return std::to_chars(at, at + 20, value).ptr;
}

// Below 2^31, a magnitude rounded to an integer fits 32 bits.
inline constexpr double kTwoTo31 = 2147483648.0;

// "00" to "99": the two digits of every value below 100 as they lie in memory, so that a number
// is written two digits per load and store.
inline constexpr auto kDigitPairs = [] {
  std::array<std::uint16_t, 100> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    const std::array<char, 2> digits = {static_cast<char>('0' + i / 10),
                                        static_cast<char>('0' + i % 10)};
    pairs[i] = std::bit_cast<std::uint16_t>(digits);
  }
  return pairs;
}();

inline char* putPair(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, &kDigitPairs[value], 2);
  return at + 2;
}

// `value` below 100 as one or two digits.
inline char* putUpTo2(char* at, const std::uint32_t value) noexcept {
  if (value < 10)
    return put(at, static_cast<char>('0' + value));
  return putPair(at, value);
}

// "0000" to "9999": the four digits of every value below 10000 as they lie in memory, so that the
// decimals of a coordinate and the last four digits of a larger number are one load and store.
inline constexpr auto kFourDigits = [] {
  std::array<char, 4 * 10000> digits{};
  for (std::size_t i = 0; i < 10000; ++i) {
    digits[4 * i] = static_cast<char>('0' + i / 1000);
    digits[4 * i + 1] = static_cast<char>('0' + i / 100 % 10);
    digits[4 * i + 2] = static_cast<char>('0' + i / 10 % 10);
    digits[4 * i + 3] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

// `value` below 10000 as four digits, zeros in front.
inline char* putFourDigits(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, kFourDigits.data() + 4 * std::size_t{value}, 4);
  return at + 4;
}

// `value` from 100 to 999 as three digits, and a byte after them that is written over later:
// the four bytes from the second digit of its four on.
inline char* putThreeDigits(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, kFourDigits.data() + 4 * std::size_t{value} + 1, 4);
  return at + 3;
}

// `value` below 10000 as one to four digits.
inline char* putUpTo4(char* at, const std::uint32_t value) noexcept {
  if (value < 100)
    return putUpTo2(at, value);
  const std::uint32_t high = value / 100;
  at = putUpTo2(at, high);
  return putPair(at, value - 100 * high);
}

// The decimal digits of `value`. The digits are split off by multiplications, which the
// compiler makes of the divisions by constants, and written two at a time; the comparisons that
// find their count take the short numbers, the most common, first.
[[gnu::always_inline]] inline char* putUnsigned(char* at, const std::uint32_t value) noexcept {
  if (value < 100)
    return putUpTo2(at, value);
  if (value < 1000)
    return putThreeDigits(at, value);
  if (value < 10000)
    return putFourDigits(at, value);
  if (value < 1000000) {
    const std::uint32_t high = value / 10000;
    at = putUpTo2(at, high);
    return putFourDigits(at, value - 10000 * high);
  }
  if (value < 100000000) {
    const std::uint32_t high = value / 10000;
    at = putUpTo4(at, high);
    return putFourDigits(at, value - 10000 * high);
  }
  const std::uint32_t high = value / 100000000;
  const std::uint32_t low = value - 100000000 * high;
  const std::uint32_t middle = low / 10000;
  at = putUpTo2(at, high);
  at = putFourDigits(at, middle);
  return putFourDigits(at, low - 10000 * middle);
}

// putUnsigned with five digits tested first: the count of the usual frequencies and band edges
// in MHz, from 10 GHz on, which would otherwise pass all the tests of shorter numbers.
inline char* putUnsignedFiveFirst(char* at, const std::uint32_t value) noexcept {
  if (value - 10000 < 90000) {
    const std::uint32_t high = value / 10000;
    at = put(at, static_cast<char>('0' + high));
    return putFourDigits(at, value - 10000 * high);
  }
  return putUnsigned(at, value);
}

// putUnsigned, or putUnsignedFiveFirst for Digits::kFiveFirst.
template <Digits digits> inline char* putUnsignedOf(char* at, const std::uint32_t value) noexcept {
  if constexpr (digits == Digits::kFiveFirst)
    return putUnsignedFiveFirst(at, value);
  else
    return putUnsigned(at, value);
}

// Every value the short ways below leave: nan, inf and magnitudes of 2^31 and more, and for
// four decimals a double that is no float. At most kNumberSize bytes.
inline char* putFixedSlowly(char* at, const double x, const int precision,
                            const Sign sign = Sign::kWhenNegative) noexcept {
  if (std::signbit(x))
    at = put(at, '-');
  else if (sign == Sign::kAlways)
    at = put(at, '+');
  if (std::isnan(x))
    return put(at, "nan");
  if (std::isinf(x))
    return put(at, "inf");
  // The magnitude scaled by ten to the precision is exact (no scaling, or a float's 24 bits
  // times 10000, which needs 38 of a double's 53) and small enough to be rounded as an
  // integer. The size test comes first: only then may the value be narrowed to float.
  const double magnitude = std::fabs(x);
  if (precision == 0 && magnitude < kTwoTo52)
    return putInteger(at, static_cast<std::uint64_t>((magnitude + kTwoTo52) - kTwoTo52));
  if (precision == 4 && magnitude < kTwoTo52 / 10000.0 &&
      static_cast<double>(static_cast<float>(magnitude)) == magnitude) {
    const auto scaled = static_cast<std::uint64_t>((magnitude * 10000.0 + kTwoTo52) - kTwoTo52);
    at = putInteger(at, scaled / 10000);
    at = put(at, '.');
    return putFourDigits(at, static_cast<std::uint32_t>(scaled % 10000));
  }
  return putDigitsSlowly(at, magnitude, precision);
}

// The bits of 2^31 as a float, and a float's bits but its sign.
inline constexpr std::uint32_t kFloatTwoTo31Bits = std::bit_cast<std::uint32_t>(2147483648.0F);
inline constexpr std::uint32_t kFloatMagnitudeBits = (std::uint32_t{1} << 31) - 1;

// `magnitude`, an integer or not, rounded to an integer in the current rounding mode, as the
// additions of 2^52 above round; below 2^31. One conversion where SSE has it.
inline std::uint32_t roundedMagnitude(const float magnitude) noexcept {
#if defined(__x86_64__)
  return static_cast<std::uint32_t>(_mm_cvtss_si64(_mm_set_ss(magnitude)));
#else
  return static_cast<std::uint32_t>((double{magnitude} + kTwoTo52) - kTwoTo52);
#endif
}

inline std::uint32_t roundedMagnitude(const double magnitude) noexcept {
#if defined(__x86_64__)
  return static_cast<std::uint32_t>(_mm_cvtsd_si64(_mm_set_sd(magnitude)));
#else
  return static_cast<std::uint32_t>((magnitude + kTwoTo52) - kTwoTo52);
#endif
}

// A double's bits but its sign.
inline constexpr std::uint64_t kMagnitudeBits = (std::uint64_t{1} << 63) - 1;

// "%.0f", and "%+.0f" for Sign::kAlways. The magnitudes of the records' numbers, and far more, lie
// below 2^31 and round to an integer of 32 bits; the rest go the slow way. At most kNumberSize
// bytes.
template <Sign sign, Digits digits = Digits::kShortFirst>
inline char* putFixed0(char* at, const double x) noexcept {
  const double magnitude = std::fabs(x);
  if (!(magnitude < kTwoTo31)) [[unlikely]]
    return putFixedSlowly(at, x, 0, sign);
  const auto negative = std::bit_cast<std::uint64_t>(x) >> 63;
  if constexpr (sign == Sign::kAlways) {
    *at++ = static_cast<char>('+' + 2 * negative);
  } else {
    *at = '-';
    at += negative;
  }
  return putUnsignedOf<digits>(at, roundedMagnitude(magnitude));
}

inline char* putFixed0(char* at, const double x) noexcept {
  return putFixed0<Sign::kWhenNegative>(at, x);
}

// putFixed0 of a float, the records' numbers: a float widens to double exactly, so the bytes
// are the same, with the size test on the float's own bits and no widening.
template <Sign sign, Digits digits = Digits::kShortFirst>
inline char* putFloatFixed0(char* at, const float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  // The bits of nan and inf compare above those of every finite magnitude.
  if ((bits & kFloatMagnitudeBits) >= kFloatTwoTo31Bits) [[unlikely]]
    return putFixedSlowly(at, double{x}, 0, sign);
  const auto negative = bits >> 31;
  if constexpr (sign == Sign::kAlways) {
    *at++ = static_cast<char>('+' + 2 * negative);
  } else {
    *at = '-';
    at += negative;
  }
  return putUnsignedOf<digits>(at, roundedMagnitude(std::fabs(x)));
}

inline char* putSignedFixed0(char* at, const double x) noexcept {
  return putFixed0<Sign::kAlways>(at, x);
}

// The bits of 2^18, below which the ten-thousandths of a magnitude round to an integer of 32 bits.
inline constexpr std::uint64_t kTwoTo18Bits = std::bit_cast<std::uint64_t>(262144.0);

// The last 29 of a double's 52 significand bits: where they are zero, the significand has at
// most a float's 24 bits, and its product with 10000 (14 bits) is exact in a double's 53.
inline constexpr std::uint64_t kBeyondFloatBits = (std::uint64_t{1} << 29) - 1;

// "%.4f". At most kNumberSize bytes.
inline char* putFixed4(char* at, const double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // The bits of nan and inf compare above those of every finite magnitude.
  if ((bits & kMagnitudeBits) >= kTwoTo18Bits || (bits & kBeyondFloatBits) != 0) [[unlikely]]
    return putFixedSlowly(at, x, 4);
  *at = '-';
  at += bits >> 63;
  const double magnitude = std::fabs(x);
  const std::uint32_t scaled = roundedMagnitude(magnitude * 10000.0);
  const std::uint32_t whole = scaled / 10000;
  at = putUnsigned(at, whole);
  at = put(at, '.');
  return putFourDigits(at, scaled - 10000 * whole);
}

// The bits of 2^18 as a float.
inline constexpr std::uint32_t kFloatTwoTo18Bits = std::bit_cast<std::uint32_t>(262144.0F);

// putFixed4 of a float, the records' coordinates: a float has no bits beyond its own, so only
// its size is tested, on its own bits.
inline char* putFloatFixed4(char* at, const float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & kFloatMagnitudeBits) >= kFloatTwoTo18Bits) [[unlikely]]
    return putFixedSlowly(at, double{x}, 4);
  *at = '-';
  at += bits >> 31;
  const std::uint32_t scaled = roundedMagnitude(double{std::fabs(x)} * 10000.0);
  const std::uint32_t whole = scaled / 10000;
  at = putUnsigned(at, whole);
  at = put(at, '.');
  return putFourDigits(at, scaled - 10000 * whole);
}

} // namespace kml
