// SPDX-License-Identifier: MIT
// toFloat and toFloatInRow of number.h: the usual cells read by fast ways that give what the
// exact reader (number_exact.cpp) gives, to the bit, and leave every other text to it.

#include "tabulka/number.h"

#include "failure/failure.h"
#include "tabulka/number_internal.h"
#include "tabulka/number_seam.h"
#include "utf8/utf8.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <optional>
#include <string_view>

namespace tabulka {

using failure::at;
using utf8::isDigit;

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
  const std::size_t digits = size - (negative ? 1 : 0);
  if (others == 0) {
    if (digits == 0)
      return std::nullopt;
    // A whole number, which no power of ten scales. Eight digits at most: the signed
    // conversion, which the x87 unit does in one step, is exact.
    const auto whole = static_cast<long double>(static_cast<std::int64_t>(eightDigits(values)));
    return negative ? -whole : whole;
  }
  // One byte other than a digit, the point: a full stop or a comma, which are 0x1E and 0x1C
  // exclusive-or '0'.
  if ((others & (others - 1)) != 0 || digits == 1)
    return std::nullopt;
  const auto point = static_cast<unsigned>(std::countr_zero(others)) & ~7U;
  if (((values >> point & 0xFFU) | 2U) != ('.' ^ '0'))
    return std::nullopt;
  // The digits in front of the point move up into its byte: the bytes up to the point's (all
  // of them when it is the highest, the mark shifted out) are taken from the word moved up.
  const std::uint64_t throughPoint = (others << 1) - 1;
  values ^= (values ^ values << 8) & throughPoint;
  const auto whole = static_cast<std::int64_t>(eightDigits(values));
  const long double magnitude = scaleDownSlightly(static_cast<long double>(whole), 7 - point / 8);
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

// The shuffles of vectorDecimal: for a cell of `size` bytes, 1 to 16, whose point is byte
// `point` (16: none), where each of sixteen bytes comes from: the cell's digits at the end, the
// last in the last, the point left out, and zeros (0x80: none) in front of them.
using Shuffles = std::array<std::array<std::array<char, 16>, 17>, 17>;

static constexpr Shuffles kShuffles = [] {
  Shuffles shuffles{};
  for (std::size_t size = 0; size <= 16; ++size)
    for (std::size_t point = 0; point <= 16; ++point) {
      std::array<char, 16>& control = shuffles[size][point];
      std::size_t from = size;
      for (std::size_t to = control.size(); to-- > 0;) {
        if (from > 0 && from - 1 == point)
          --from;
        control[to] = from > 0 ? static_cast<char>(--from) : static_cast<char>(0x80);
      }
    }
  return shuffles;
}();

// mediumDecimal for a cell of 9 to 16 bytes that sixteen readable bytes start, in one vector
// register: the bytes that are no digit marked at once, the digits moved to the end of the
// register past the point by one shuffle, and joined in three multiply-adds into two numbers of
// eight digits. The sign and the point become zeros in front of the digits, or are left out.
// Where the word way takes a cell of eight bytes or less in fewer instructions, this takes one
// of nine or more in about half as many as the two words do. Anything else gives nothing.
__attribute__((target("sse4.1,ssse3,bmi,bmi2"))) static std::optional<long double>
vectorDecimal(const char* bytes, std::size_t size) {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i offsets = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  // As nonDigitOffsets marks them, each byte on its own: no carries between the lanes.
  const __m128i marks = _mm_or_si128(_mm_add_epi8(offsets, _mm_set1_epi8(0x80 - 10)), offsets);
  const bool negative = bytes[0] == '-';
  const auto cellMarks =
      _bzhi_u32(static_cast<unsigned>(_mm_movemask_epi8(marks)), static_cast<unsigned>(size));
  const unsigned others = cellMarks ^ (negative ? 1U : 0U);
  std::size_t point = 16;
  unsigned decimals = 0;
  std::size_t digits = size - (negative ? 1 : 0);
  if (others != 0) {
    if ((others & (others - 1)) != 0)
      return std::nullopt;
    point = static_cast<std::size_t>(std::countr_zero(others));
    if ((bytes[point] | 2) != '.')
      return std::nullopt;
    decimals = static_cast<unsigned>(size - 1 - point);
    --digits;
  }
  if (digits == 0)
    return std::nullopt;
  // Digits' values, and zeros for the sign and the point, which lie below '0'.
  const __m128i values = _mm_subs_epu8(text, _mm_set1_epi8('0'));
  const __m128i control =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShuffles[size][point].data()));
  const __m128i aligned = _mm_shuffle_epi8(values, control);
  // Pairs times 10 and 1, fours times 100 and 1, eights times 10000 and 1.
  const __m128i pairs = _mm_maddubs_epi16(aligned, _mm_set1_epi16(0x010A));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  const __m128i packed = _mm_packus_epi32(fours, fours);
  const __m128i eights = _mm_madd_epi16(packed, _mm_set1_epi32(0x00012710));
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  const std::uint64_t whole = (both & 0xFFFFFFFFU) * 100000000U + (both >> 32);
  // Sixteen digits at most: below 2^63, so the signed conversion is exact.
  const long double magnitude =
      scaleDownSlightly(static_cast<long double>(static_cast<std::int64_t>(whole)), decimals);
  return negative ? -magnitude : magnitude;
}

// Whether vectorDecimal can run on this processor.
static bool vectorDetected() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("bmi2");
}

// vectorDetected, asked once as the program starts. A caller's own static initialisation may
// still find it false and take the words' way, which gives the same values.
static const bool kVectorAvailable = vectorDetected();

// The fast ways of toFloatInRow, the way `way` says; nothing where they leave the text.
static std::optional<long double> fastInRow(std::string_view text, const char* end,
                                            seam::InRowWay way) {
  const std::size_t size = text.size();
  const char* const bytes = text.data();
  if (way == seam::InRowWay::kVector && size - 9 < 8 && end - bytes >= 16)
    return vectorDecimal(bytes, size);
  if (size - 1 < 8 && end - bytes >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return shortDecimal(word, size);
  }
  if (size - 1 < 8)
    return shortDecimal(shortWord(text), size);
  if (size - 9 < 8)
    return mediumText(text);
  return plainDecimal(text);
}

// toFloat of a cell of 9 to 16 bytes that sixteen readable bytes start: vectorDecimal's value,
// or the longer ways'.
__attribute__((target("sse4.1,ssse3,bmi,bmi2"), noinline)) static long double
vectorToFloat(std::string_view text) {
  if (const std::optional<long double> value = vectorDecimal(text.data(), text.size()))
    return *value;
  return longerToFloat(text);
}

long double toFloatInRow(std::string_view text, const char* end) {
  const std::size_t size = text.size();
  const std::ptrdiff_t readable = end - text.data();
  if (size - 1 >= 8 || readable < 8) {
    if (size - 9 < 8 && readable >= 16 && kVectorAvailable)
      return vectorToFloat(text);
    return toFloat(text);
  }
  // One load for the usual cell: the bytes after it are dropped unread by shortDecimal.
  std::uint64_t word = 0;
  std::memcpy(&word, text.data(), 8);
  if (const std::optional<long double> value = shortDecimal(word, size))
    return *value;
  return longerToFloat(text);
}

namespace seam {

long double exactToFloat(std::string_view text) {
  return tabulka::exactToFloat(text);
}

bool available(InRowWay way) {
  return way != InRowWay::kVector || vectorDetected();
}

std::optional<long double> fastToFloatInRow(std::string_view text, const char* end, InRowWay way) {
  return fastInRow(text, end, way);
}

} // namespace seam

} // namespace tabulka
