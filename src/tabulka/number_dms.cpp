// SPDX-License-Identifier: MIT
// dmsToFloat of number.h: a position in degrees, minutes and seconds found in a cell, ASCII text
// by a word-at-a-time search, anything else by the regular expression of unicode.h.

#include "failure/failure.h"
#include "tabulka/number.h"
#include "tabulka/number_internal.h"
#include "tabulka/number_seam.h"
#include "tabulka/unicode.h"
#include "utf8/utf8.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tabulka {

using failure::kSource;
using utf8::isDigit;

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

// dmsToFloat of text where no ASCII group stands: refused when it is all ASCII (`seen` or-s
// all its bytes), else left to the regular expression. Out of line, so that the usual cell
// does not pay for its frame.
[[gnu::noinline]] static float withoutGroup(std::string_view text, std::uint64_t seen) {
  if ((seen & kHighBits) == 0)
    refusePosition();
  return degreesBySearch(text);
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
  for (std::size_t start = 0; start <= last; ++start) {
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
  return withoutGroup(text, seen);
}

namespace seam {

float dmsToFloatBySearch(std::string_view text) {
  return degreesBySearch(text);
}

} // namespace seam

} // namespace tabulka
