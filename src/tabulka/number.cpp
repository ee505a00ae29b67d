// SPDX-License-Identifier: MIT
// toFloat and dmsToFloat of number.h: the text normalised, then read in extended precision.

#include "tabulka/number.h"

#include "failure/failure.h"
#include "tabulka/number_seam.h"
#include "tabulka/unicode.h"
#include "utf8/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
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

// Ten to the powers 1, 2, 4, ..., 4096 and to their negatives, each correctly rounded to the
// extended format by the compiler. A decimal exponent is taken apart into these parts and the
// mantissa multiplied by each in turn; the rounding of every step shows in the last bit, so the
// results differ now and then from a correctly rounded conversion, and must.
static constexpr std::array<long double, 13> kPowersOfTen = {
    1e1L, 1e2L, 1e4L, 1e8L, 1e16L, 1e32L, 1e64L, 1e128L, 1e256L, 1e512L, 1e1024L, 1e2048L, 1e4096L};
static constexpr std::array<long double, 13> kNegativePowersOfTen = {
    1e-1L,   1e-2L,   1e-4L,   1e-8L,    1e-16L,   1e-32L,  1e-64L,
    1e-128L, 1e-256L, 1e-512L, 1e-1024L, 1e-2048L, 1e-4096L};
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

// The bytes are taken eight at a time, the first in the lowest byte of a word: the order of
// x86-64, which the extended format already requires.
static_assert(std::endian::native == std::endian::little);

static constexpr std::uint64_t kEveryByte = 0x0101010101010101U;
static constexpr std::uint64_t kHighBits = 0x8080808080808080U;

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

// The bytes of `text`, one to eight of them, in a word with zeros after the last. Nothing
// after the text is read, as nothing there need be readable: shorter texts take two
// overlapping loads.
static std::uint64_t shortWord(std::string_view text) {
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
[[gnu::always_inline]] inline static long double scaleDownSlightly(long double value,
                                                                   unsigned places) {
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

static long double convertNumber(std::string_view text) {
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
static long double exactToFloat(std::string_view text) {
  // ASCII text is its own NFKC form.
  if (isAscii(text))
    return convertPrepared(text);
  return convertPrepared(toNfkc(text));
}

// Digits of a plain decimal whose whole number the general way gets exactly: below 10^19 it is
// below 2^64, so the first whole number of readDecimal times a power of ten, and the second
// added to it, are whole numbers that the extended format holds, and no digit raises the
// exponent.
static constexpr std::size_t kPlainDigits = 19;

// Nearly every field of a table is a plain decimal: spaces and tabs anywhere, a minus sign in
// front, at most kPlainDigits ASCII digits and one comma or full stop among them. Its value
// is taken in one pass over the text, with the arithmetic of the general way. Anything else
// gives nothing and takes the general way, failures included.
static std::optional<long double> plainDecimal(std::string_view text) {
  std::uint64_t digits = 0;
  std::size_t count = 0;
  unsigned decimals = 0;
  bool point = false;
  bool negative = false;
  bool started = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t')
      continue;
    if (isDigit(c)) {
      if (++count > kPlainDigits)
        return std::nullopt;
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      decimals += point ? 1 : 0;
    } else if ((c == '.' || c == ',') && !point) {
      point = true;
    } else if (c == '-' && !started) {
      negative = true;
    } else {
      return std::nullopt;
    }
    started = true;
  }
  if (count == 0)
    return std::nullopt;
  // Zero stays zero, as the general way gives it without multiplying.
  const long double magnitude = scaleDownSlightly(static_cast<long double>(digits), decimals);
  return negative ? -magnitude : magnitude;
}

static constexpr std::uint64_t kZeros = '0' * kEveryByte;

// The high bit of each byte of `offsets`, bytes exclusive-or '0', that is not a digit's value:
// bytes of 0x80 and above have it already, the others reach it when they are 10 or more. The
// bytes are not kept apart: one of 0x8A or more carries into the byte above it, which may then
// be marked too. Such a byte is marked itself and is no ASCII, so the marks are exact wherever
// they show one byte other than a digit, or none, and before the first byte that is no ASCII.
static std::uint64_t nonDigitOffsets(std::uint64_t offsets) {
  return ((offsets + (0x80 - 10) * kEveryByte) | offsets) & kHighBits;
}

// The high bit of each byte of `word` that is not an ASCII digit, as nonDigitOffsets marks it.
static std::uint64_t nonDigits(std::uint64_t word) {
  return nonDigitOffsets(word ^ kZeros);
}

// The whole number of eight digit values, one in each byte, the first the most significant:
// neighbouring pairs joined into numbers of two digits, those into four, then eight. Each
// multiplication adds a part, times 10, 100 or 10000, to the part above it, where no sum
// reaches into the next.
static std::uint64_t eightDigits(std::uint64_t values) {
  values = (values * (1 + (10U << 8)) >> 8) & 0x00FF00FF00FF00FFU;
  values = (values * (1 + (100U << 16)) >> 16) & 0x0000FFFF0000FFFFU;
  return values * (1 + (std::uint64_t{10000} << 32)) >> 32;
}

// plainDecimal for the usual field of at most eight bytes without spaces or tabs, all its bytes
// at once: an optional minus sign, then digits with at most one comma or full stop among them.
// The bytes, each exclusive-or '0' (a digit's value), are moved to the top of the word, the
// last one in the highest byte, with zeros in front, and the minus sign made a zero too: then
// every byte is a digit's value but for the point.
// Anything else gives nothing and is left to plainDecimal. `word` holds the text's `size` bytes,
// one to eight, in its lowest bytes; what its higher bytes hold is shifted out unread.
[[gnu::always_inline]] inline static std::optional<long double> shortDecimal(std::uint64_t word,
                                                                             std::size_t size) {
  std::uint64_t values = word ^ kZeros;
  const bool negative = (values & 0xFFU) == ('-' ^ '0');
  values ^= negative ? '-' ^ '0' : 0;
  // 64 - 8 * size, which the shift takes modulo 64 as it is.
  values <<= (0 - 8 * size) & 63U;
  const std::uint64_t others = nonDigitOffsets(values);
  std::size_t digits = size - (negative ? 1 : 0);
  unsigned decimals = 0;
  if (others != 0) {
    // One byte other than a digit, the point: a full stop or a comma, which are 0x1E and 0x1C
    // exclusive-or '0'.
    if ((others & (others - 1)) != 0)
      return std::nullopt;
    const auto point = static_cast<unsigned>(std::countr_zero(others)) & ~7U;
    if (((values >> point & 0xFFU) | 2U) != ('.' ^ '0'))
      return std::nullopt;
    // The digits in front of the point move up into its byte: the bytes up to the point's (all
    // of them when it is the highest, the mark shifted out) are taken from the word moved up.
    const std::uint64_t throughPoint = (others << 1) - 1;
    values ^= (values ^ values << 8) & throughPoint;
    decimals = 7 - point / 8;
    --digits;
  }
  if (digits == 0)
    return std::nullopt;
  // Eight digits at most: the signed conversion, which the x87 unit does in one step, is exact.
  const auto whole = static_cast<std::int64_t>(eightDigits(values));
  const long double magnitude = scaleDownSlightly(static_cast<long double>(whole), decimals);
  return negative ? -magnitude : magnitude;
}

// Ten to the powers 0 to 8, for joining the digits of two words.
static constexpr std::array<std::uint64_t, 9> kWholePowersOfTen = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// shortDecimal for a field of 9 to 16 bytes, coordinates of five to seven decimals among them:
// the same shape, its bytes in two words, `front` the first eight and `back` the last eight,
// which overlap unless the field has sixteen. The bytes of `back` that `front` holds too are
// made zeros (digits of no value in front of the others), and each word is marked as
// shortDecimal marks its one word: a word without a mark is all digits, so one mark in both
// is exact. The point, in either word, is taken out as shortDecimal takes it out, the digits in
// front of it in its word moved up into its byte. The digits, sixteen at most, make a whole
// number below 2^63, and the value is that number scaled as plainDecimal scales it.
[[gnu::always_inline]] inline static std::optional<long double>
mediumDecimal(std::uint64_t front, std::uint64_t back, std::size_t size) {
  std::uint64_t first = front ^ kZeros;
  const bool negative = (first & 0xFFU) == ('-' ^ '0');
  first ^= negative ? '-' ^ '0' : 0;
  // 16 - size bytes are in both words; the shift takes 64 modulo 64, when there are none.
  const std::uint64_t own = ~std::uint64_t{0} << ((8 * (16 - size)) & 63U);
  std::uint64_t last = (back ^ kZeros) & own;
  // The digits of `last`, one for each byte that is the field's own.
  std::size_t lastDigits = size - 8;
  const std::uint64_t firstOthers = nonDigitOffsets(first);
  const std::uint64_t lastOthers = nonDigitOffsets(last);
  unsigned decimals = 0;
  if ((firstOthers | lastOthers) != 0) {
    if (firstOthers != 0 && lastOthers != 0)
      return std::nullopt;
    const std::uint64_t others = firstOthers | lastOthers;
    if ((others & (others - 1)) != 0)
      return std::nullopt;
    const bool inFirst = firstOthers != 0;
    std::uint64_t word = inFirst ? first : last;
    const auto point = static_cast<unsigned>(std::countr_zero(others)) & ~7U;
    if (((word >> point & 0xFFU) | 2U) != ('.' ^ '0'))
      return std::nullopt;
    word ^= (word ^ word << 8) & ((others << 1) - 1);
    decimals = 7 - point / 8;
    if (inFirst) {
      first = word;
      decimals += static_cast<unsigned>(lastDigits);
    } else {
      last = word;
      --lastDigits;
    }
  }
  const std::uint64_t whole =
      eightDigits(first) * at(kWholePowersOfTen, lastDigits) + eightDigits(last);
  const long double magnitude =
      scaleDownSlightly(static_cast<long double>(static_cast<std::int64_t>(whole)), decimals);
  return negative ? -magnitude : magnitude;
}

// mediumDecimal of `text`, 9 to 16 bytes: two loads, nothing read beyond the text.
static std::optional<long double> mediumText(std::string_view text) {
  const std::size_t size = text.size();
  std::uint64_t front = 0;
  std::uint64_t back = 0;
  std::memcpy(&front, text.data(), 8);
  std::memcpy(&back, text.data() + size - 8, 8);
  return mediumDecimal(front, back, size);
}

// toFloat for the texts that shortDecimal leaves; kept out of line, so that the usual field
// does not pay for the registers of the longer ways.
[[gnu::noinline]] static long double longerToFloat(std::string_view text) {
  if (text.size() - 9 < 8)
    if (const std::optional<long double> value = mediumText(text))
      return *value;
  if (const std::optional<long double> value = plainDecimal(text))
    return *value;
  return exactToFloat(text);
}

long double toFloat(std::string_view text) {
  const std::size_t size = text.size();
  if (size - 1 < 8)
    if (const std::optional<long double> value = shortDecimal(shortWord(text), size))
      return *value;
  return longerToFloat(text);
}

long double toFloatInRow(std::string_view text, const char* end) {
  const std::size_t size = text.size();
  if (size - 1 >= 8 || end - text.data() < 8)
    return toFloat(text);
  // One load for the usual cell: the bytes after it are dropped unread by shortDecimal.
  std::uint64_t word = 0;
  std::memcpy(&word, text.data(), 8);
  if (const std::optional<long double> value = shortDecimal(word, size))
    return *value;
  return longerToFloat(text);
}

// Degrees, minutes and seconds of a dd mm ss group.
using Dms = std::array<long double, 3>;

// The seconds: their two digits and, when `fraction` holds digits, that decimal fraction,
// both through the number conversion (a long fraction is rounded as any long number is).
static long double secondsValue(std::string_view digits, std::string_view fraction) {
  if (fraction.empty())
    return convertNumber(digits);
  std::string seconds(digits);
  seconds += '.';
  seconds += fraction;
  return convertNumber(seconds);
}

// "dd dd dd" as eight bytes: each byte of a match, exclusive-or this, is below the same byte of
// kGroupLimits (below 10 for a digit, below 1 for a space).
static constexpr std::uint64_t kGroupShape = 0x3030203030203030U;
static constexpr std::uint64_t kGroupLimits = 0x0A0A010A0A010A0AU;

// Whether the eight bytes of `word` are two digits, a space, two digits, a space, two digits.
// A byte of 0x80 and above, which fails the test itself, is the only one whose sum carries into
// the next: the bytes need not be kept apart.
static bool isGroup(std::uint64_t word) {
  const std::uint64_t offset = word ^ kGroupShape;
  const std::uint64_t tooLarge = offset + (kHighBits - kGroupLimits);
  return ((tooLarge | offset) & kHighBits) == 0;
}

// The values of the three digit pairs of a group, in bytes 0, 3 and 6.
static std::uint64_t pairsOf(std::uint64_t group) {
  const std::uint64_t values = group & (0x0F * kEveryByte);
  return values * 10 + (values >> 8);
}

static unsigned byteAt(std::uint64_t word, unsigned index) {
  return static_cast<unsigned>(word >> (8 * index) & 0xFFU);
}

// Fraction digits of the seconds that, with the seconds' two, make a plain decimal below 2^63,
// which the x87 unit converts in one step.
static constexpr std::size_t kFractionDigits = 16;

// The seconds of a group whose digits are `whole`, with the fraction that may follow them at
// `text[after]`: a full stop or a comma, then ASCII digits (none: whole seconds). A fraction
// short enough is a plain decimal; a longer one goes through the number conversion.
static long double secondsAt(std::string_view text, std::size_t after, unsigned whole) {
  const char* const bytes = text.data();
  if (after >= text.size() || (bytes[after] | 2) != '.')
    return whole;
  const std::size_t start = after + 1;
  std::size_t end = start;
  std::uint64_t digits = whole;
  while (end < text.size() && isDigit(bytes[end])) {
    digits = digits * 10 + static_cast<std::uint64_t>(bytes[end] - '0');
    ++end;
  }
  const std::size_t decimals = end - start;
  if (decimals <= kFractionDigits)
    return scaleDownSlightly(static_cast<long double>(static_cast<std::int64_t>(digits)),
                             static_cast<unsigned>(decimals));
  const std::array<char, 2> pair = {static_cast<char>('0' + whole / 10),
                                    static_cast<char>('0' + whole % 10)};
  return secondsValue({pair.data(), pair.size()}, text.substr(start, decimals));
}

static std::size_t validUtf8Prefix(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size()) {
    const std::size_t next = utf8::charLength(text, length);
    if (next == 0)
      break;
    length += next;
  }
  return length;
}

// Bytes that are not UTF-8 end the part that is searched. A match before them counts as usual
// (no later character can change it); without one the text is refused as not UTF-8
// (UnicodeException) rather than as no position, because the bad bytes may hide one. The
// groups may hold other decimal digits, so they go through the number conversion.
static std::optional<Dms> searchDmsUnicode(std::string_view text) {
  const std::size_t valid = validUtf8Prefix(text);
  const std::optional<std::array<std::string, 4>> groups = searchDms(text.substr(0, valid));
  if (!groups && valid < text.size())
    throw failure::UnicodeException(kInvalidUtf8, kSource);
  if (!groups)
    return std::nullopt;
  const auto& [degreeText, minuteText, secondText, fraction] = *groups;
  const long double degrees = convertNumber(degreeText);
  const long double minutes = convertNumber(minuteText);
  const long double seconds = secondsValue(secondText, fraction);
  return Dms{degrees, minutes, seconds};
}

// Decimal degrees from the three parts, each step rounded as the record's arithmetic has it.
static float toDegrees(long double degrees, long double minutes, long double seconds) {
  const float withMinutes = static_cast<float>(degrees + minutes / 60);
  return static_cast<float>(withMinutes + seconds / 3600);
}

// "Wrong position format (dd mm ss expected)".
[[noreturn]] static void refusePosition() {
  throw failure::Exception("špatný formát polohy (očekáváno dd mm ss)", kSource);
}

// dmsToFloat through the regular-expression search, for text that is not ASCII; out of line,
// so that the usual field does not pay for its frame.
[[gnu::noinline]] static float degreesBySearch(std::string_view text) {
  const std::optional<Dms> dms = searchDmsUnicode(text);
  if (!dms)
    refusePosition();
  const auto& [degrees, minutes, seconds] = *dms;
  return toDegrees(degrees, minutes, seconds);
}

// The search of searchDms without the regular-expression engine, for a group and everything in
// front of it in ASCII, with the same leftmost match. The first place where "dd dd dd" stands
// decides: a digit in front of it makes the degrees three digits long, as the greedy \d{2,3}
// takes them from one place earlier; no match can start further left, since a later group's
// degrees end after its start. Groups of ASCII digits are exact whole numbers, as the number
// conversion gives them. A character other than ASCII in front of the group may be a digit, so
// that text goes to the regular expression; so does text of no group that is not all ASCII.
float dmsToFloat(std::string_view text) {
  const std::size_t size = text.size();
  if (size < 8) {
    if (size == 0 || (shortWord(text) & kHighBits) == 0)
      refusePosition();
    return degreesBySearch(text);
  }
  const char* const bytes = text.data();
  const std::size_t last = size - 8;
  std::uint64_t front = 0;
  std::uint64_t back = 0;
  std::memcpy(&front, bytes, 8);
  std::memcpy(&back, bytes + last, 8);
  // Every byte looked at, or-ed: the front, the back and the places between cover the text.
  std::uint64_t seen = front | back;
  // A group starts with a digit: the places in front of the first one are passed over. A digit
  // after a byte that is no ASCII may be missed here, but such text goes to the search anyway.
  const std::uint64_t frontDigits = ~nonDigits(front) & kHighBits;
  std::size_t start =
      frontDigits == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(frontDigits)) / 8;
  for (; start <= last; ++start) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + start, 8);
    seen |= word;
    if (!isGroup(word))
      continue;
    if ((seen & kHighBits) != 0)
      break;
    const std::uint64_t pairs = pairsOf(word);
    unsigned degrees = byteAt(pairs, 0);
    if (start > 0 && isDigit(bytes[start - 1]))
      degrees += 100 * static_cast<unsigned>(bytes[start - 1] - '0');
    return toDegrees(degrees, byteAt(pairs, 3), secondsAt(text, start + 8, byteAt(pairs, 6)));
  }
  if ((seen & kHighBits) == 0)
    refusePosition();
  return degreesBySearch(text);
}

namespace seam {

long double exactToFloat(std::string_view text) {
  return tabulka::exactToFloat(text);
}

float dmsToFloatBySearch(std::string_view text) {
  return degreesBySearch(text);
}

} // namespace seam

} // namespace tabulka
