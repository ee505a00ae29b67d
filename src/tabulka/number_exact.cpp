// SPDX-License-Identifier: MIT
// The exact reader of toFloat: the text normalised (NFKC), spaces and tabs dropped, commas made
// full stops, then read digit by digit in the extended format. Every fast way of number.cpp
// gives what this gives, to the bit, or leaves the text to it.

#include "failure/failure.h"
#include "tabulka/number_internal.h"
#include "tabulka/unicode.h"
#include "utf8/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace tabulka {

using failure::at;
using failure::kSource;
using utf8::isDigit;
static constexpr std::uint64_t kLargestPart = 4096;

// Exact in the extended format: ten to the powers 0 to 9.
static constexpr std::array<long double, 10> kSmallPowersOfTen = {1e0L, 1e1L, 1e2L, 1e3L, 1e4L,
                                                                  1e5L, 1e6L, 1e7L, 1e8L, 1e9L};

// The first whole number of significant digits takes a digit while it is below this,
// (2^47 - 11) / 10; the second one takes at most kSecondDigits more.
static constexpr std::uint64_t kFirstLimit = 14073748835531;
static constexpr std::size_t kSecondDigits = 9;

// An exponent digit counts only while the exponent is below this, so that it stays in 32 bits.
static constexpr std::int64_t kExponentLimit = 214748354;

// Whether `c` is the ASCII letter `lower` in either case.
static bool isLetter(char c, char lower) {
  return c == lower || c == lower - ('a' - 'A');
}

// Value of an ASCII hexadecimal digit, or none.
static std::optional<unsigned> hexDigit(char c) {
  if (isDigit(c))
    return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

static std::string conversionError(std::string_view rest) {
  return "Floating point conversion error for input \"" + failure::visible(rest) + "\".";
}

// Multiplies `value` by ten to the power of each part of `exponent`: 4096 as often as it goes,
// then 2048, 1024, ..., 1, largest first. A non-zero value that vanishes or a value that
// overflows is a range error.
static long double scaleByPowerOfTen(long double value, std::int64_t exponent) {
  const bool down = exponent < 0;
  const std::span<const long double> powers = down ? kNegativePowersOfTen : kPowersOfTen;
  std::uint64_t rest = static_cast<std::uint64_t>(down ? -exponent : exponent);
  std::size_t part = powers.size() - 1;
  std::uint64_t partSize = kLargestPart;
  while (rest > 0) {
    // Below the largest part, `rest` is less than twice the part: each one is used at most once.
    if (rest < partSize) {
      partSize /= 2;
      --part;
      continue;
    }
    value *= at(powers, part);
    rest -= partSize;
    if (down && value == 0)
      throw failure::ConvException("Range error", kSource);
    // Infinity stays infinite; no need to go on with up to half a million multiplications.
    if (std::isinf(value))
      break;
  }
  if (std::isinf(value))
    throw failure::ConvException("Range error", kSource);
  return value;
}

// Gathers the bits of a hexadecimal mantissa: the first 64 significant ones exactly, then the
// first dropped bit and whether any later one is set, for rounding to nearest, ties to even.
class HexMantissa {
public:
  void add(unsigned nibble) {
    for (unsigned shift = 4; shift-- > 0;)
      addBit(((nibble >> shift) & 1U) != 0);
  }

  // The mantissa times two to the power `exponent`.
  long double times(std::int64_t exponent) const {
    std::uint64_t bits = bits_;
    std::int64_t scale = exponent + dropped_;
    if (roundBit_ && (sticky_ || (bits & 1U) != 0)) {
      ++bits;
      // All ones rounded up: 2^64 is 2^63 times two.
      if (bits == 0) {
        bits = std::uint64_t{1} << 63;
        ++scale;
      }
    }
    return std::scalbln(static_cast<long double>(bits), static_cast<long>(scale));
  }

private:
  void addBit(bool one) {
    if (kept_ == 0 && !one)
      return;
    if (kept_ < 64) {
      bits_ = (bits_ << 1) | (one ? 1U : 0U);
      ++kept_;
      return;
    }
    if (dropped_ == 0)
      roundBit_ = one;
    else
      sticky_ = sticky_ || one;
    ++dropped_;
  }

  std::uint64_t bits_ = 0;
  unsigned kept_ = 0;
  std::int64_t dropped_ = 0;
  bool roundBit_ = false;
  bool sticky_ = false;
};

// Reads one whole text as a number in the extended format. Only ASCII digits count, letters
// are compared in their ASCII cases only; every refusal is a ConvException.
class NumberReader {
public:
  explicit NumberReader(std::string_view text) : text_(text) {}

  long double read() {
    failAtEnd();
    const char sign = current();
    const bool negative = sign == '-';
    if (sign == '+' || negative) {
      ++pos_;
      failAtEnd();
    }
    // A plus sign is never followed by the infinity test.
    if (sign != '+' && isLetter(current(), 'i') && readInfinity()) {
      expectEnd();
      return negative ? -std::numeric_limits<long double>::infinity()
                      : std::numeric_limits<long double>::infinity();
    }
    const long double value = readUnsigned();
    expectEnd();
    // NaN keeps no sign.
    return negative && !std::isnan(value) ? -value : value;
  }

private:
  bool atEnd() const { return pos_ == text_.size(); }

  char current() const { return at(text_, pos_); }

  bool nextIs(char lower) const { return !atEnd() && isLetter(current(), lower); }

  // A text that ends after a sign or the first letters of inf.
  void failAtEnd() const {
    if (atEnd())
      throw failure::ConvException(conversionError(text_.substr(pos_)), kSource);
  }

  // Takes "inf" in any case; false, with the letters read so far dropped, when it isn't there.
  bool readInfinity() {
    ++pos_;
    failAtEnd();
    if (!nextIs('n'))
      return false;
    ++pos_;
    failAtEnd();
    if (!nextIs('f'))
      return false;
    ++pos_;
    return true;
  }

  long double readUnsigned() {
    if (current() == '0') {
      ++pos_;
      if (atEnd())
        return 0.0L;
      if (nextIs('x')) {
        ++pos_;
        return readHexadecimal();
      }
      return readDecimal(true);
    }
    if (nextIs('n')) {
      ++pos_;
      for (const char letter : {'a', 'n'}) {
        if (!nextIs(letter))
          throw failure::ConvException("error converting input to floating point", kSource);
        ++pos_;
      }
      return std::numeric_limits<long double>::quiet_NaN();
    }
    return readDecimal(false);
  }

  // Steps over `c` when it is the mantissa's point, the first one only: a second ends the number.
  bool takePoint(char c, bool& point) {
    if (point || c != '.')
      return false;
    point = true;
    ++pos_;
    return true;
  }

  // One underscore directly after a digit is skipped.
  void skipUnderscore() {
    if (!atEnd() && current() == '_')
      ++pos_;
  }

  // Digits after an optional sign; each counts while the value is below kExponentLimit.
  // Empty text after the sign leaves no digit seen.
  std::optional<std::int64_t> readExponentDigits() {
    bool negative = false;
    if (!atEnd() && (current() == '+' || current() == '-')) {
      negative = current() == '-';
      ++pos_;
    }
    std::int64_t value = 0;
    bool seen = false;
    for (; !atEnd() && isDigit(current()); ++pos_) {
      seen = true;
      if (value < kExponentLimit)
        value = value * 10 + (current() - '0');
    }
    if (!seen)
      return std::nullopt;
    return negative ? -value : value;
  }

  long double readDecimal(bool digitSeen) {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::size_t secondDigits = 0;
    std::int64_t exponent = 0;
    bool point = false;
    while (!atEnd()) {
      const char c = current();
      if (takePoint(c, point))
        continue;
      if (!isDigit(c))
        break;
      digitSeen = true;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (first < kFirstLimit) {
        first = first * 10 + digit;
      } else if (secondDigits < kSecondDigits) {
        second = second * 10 + digit;
        ++secondDigits;
      } else {
        ++exponent;
      }
      if (point)
        --exponent;
      ++pos_;
      skipUnderscore();
    }
    if (!digitSeen)
      throw failure::ConvException("no digits seen", kSource);
    if (nextIs('e')) {
      ++pos_;
      if (atEnd())
        throw failure::ConvException("Unexpected end of input", kSource);
      const std::optional<std::int64_t> written = readExponentDigits();
      if (!written)
        throw failure::ConvException("No digits seen.", kSource);
      exponent += *written;
    }
    // One multiplication and one addition, each rounded to the extended format.
    const long double mantissa =
        static_cast<long double>(first) * at(kSmallPowersOfTen, secondDigits) +
        static_cast<long double>(second);
    if (mantissa == 0)
      return 0.0L;
    return scaleByPowerOfTen(mantissa, exponent);
  }

  long double readHexadecimal() {
    HexMantissa mantissa;
    std::int64_t exponent = 0;
    bool point = false;
    bool digitSeen = false;
    while (!atEnd()) {
      const char c = current();
      if (takePoint(c, point))
        continue;
      const std::optional<unsigned> nibble = hexDigit(c);
      if (!nibble)
        break;
      digitSeen = true;
      mantissa.add(*nibble);
      if (point)
        exponent -= 4;
      ++pos_;
      skipUnderscore();
    }
    if (!digitSeen)
      throw failure::ConvException(conversionError(text_.substr(pos_)), kSource);
    if (!nextIs('p'))
      throw failure::ConvException("Floating point parsing: exponent is required for input \"" +
                                       failure::visible(text_.substr(pos_)) + "\".",
                                   kSource);
    ++pos_;
    const std::optional<std::int64_t> written = readExponentDigits();
    if (!written)
      throw failure::ConvException("Error converting input to floating point", kSource);
    const long double value = mantissa.times(exponent + *written);
    if (std::isinf(value))
      throw failure::ConvException("Range error", kSource);
    return value;
  }

  // Names the first character left over, the whole UTF-8 character (a bad byte alone).
  void expectEnd() const {
    if (atEnd())
      return;
    const std::size_t length = std::max<std::size_t>(utf8::charLength(text_, pos_), 1);
    // One line for the throw: compilers disagree on which line of a longer one it names.
    const std::string message = failure::unexpectedCharacter(text_.substr(pos_, length), "float");
    throw failure::ConvException(message, kSource);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

long double convertNumber(std::string_view text) {
  return NumberReader(text).read();
}

static bool isAscii(std::string_view text) {
  std::uint64_t any = 0;
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    any |= word;
  }
  if (at < text.size())
    any |= shortWord(text.substr(at));
  return (any & kHighBits) == 0;
}

// Drops spaces and tabs and turns commas into full stops; `out` must be as long as `text`.
static std::string_view prepare(std::string_view text, std::span<char> out) {
  const auto end = std::remove_copy_if(text.begin(), text.end(), out.begin(),
                                       [](char c) { return c == ' ' || c == '\t'; });
  std::replace(out.begin(), end, ',', '.');
  return {out.data(), static_cast<std::size_t>(end - out.begin())};
}

// Millions of fields pass here: the usual short ones are prepared on the stack.
static constexpr std::size_t kShortField = 64;

static long double convertPrepared(std::string_view text) {
  if (text.size() <= kShortField) {
    std::array<char, kShortField> buffer;
    return convertNumber(prepare(text, buffer));
  }
  std::string buffer(text.size(), '\0');
  return convertNumber(prepare(text, buffer));
}

// toFloat without its fast ways: the text normalised, prepared and read by NumberReader.
long double exactToFloat(std::string_view text) {
  // ASCII text is its own NFKC form.
  if (isAscii(text))
    return convertPrepared(text);
  return convertPrepared(toNfkc(text));
}

} // namespace tabulka
