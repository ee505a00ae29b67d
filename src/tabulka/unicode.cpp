// SPDX-License-Identifier: MIT
// The ICU calls behind unicode.h, every UErrorCode checked.

#include "tabulka/unicode.h"

#include "failure/failure.h"
#include "utf8/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace tabulka {

using failure::at;
using failure::kSource;

// Bad input bytes become UnicodeException; memory that ran out, std::bad_alloc, as anywhere
// else in the program; any other library failure (a broken pattern) is reported under the
// library's own error name.
static void check(UErrorCode status,
                  failure::SourceLocation where = failure::SourceLocation::current()) {
  if (status == U_INVALID_CHAR_FOUND || status == U_TRUNCATED_CHAR_FOUND ||
      status == U_ILLEGAL_CHAR_FOUND)
    throw failure::UnicodeException(kInvalidUtf8, kSource, where);
  if (status == U_MEMORY_ALLOCATION_ERROR)
    throw std::bad_alloc();
  if (U_FAILURE(status))
    throw failure::Exception(std::string("ICU: ") + u_errorName(status), kSource, where);
}

// ICU measures texts in 32-bit signed lengths.
static std::int32_t icuLength(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw failure::Exception("ICU: text too long", kSource);
  return static_cast<std::int32_t>(text.size());
}

// u_strFromUTF8 refuses bad bytes (U_INVALID_CHAR_FOUND), where UnicodeString::fromUTF8 would
// silently turn them into U+FFFD.
static icu::UnicodeString toUtf16(std::string_view text) {
  const std::int32_t length = icuLength(text);
  // A UTF-8 text never has fewer bytes than UTF-16 code units.
  const std::int32_t capacity = length > 0 ? length : 1;
  icu::UnicodeString result;
  char16_t* const buffer = result.getBuffer(capacity);
  if (buffer == nullptr)
    check(U_MEMORY_ALLOCATION_ERROR);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t written = 0;
  u_strFromUTF8(buffer, capacity, &written, text.data(), length, &status);
  result.releaseBuffer(U_SUCCESS(status) ? written : 0);
  check(status);
  return result;
}

std::string toNfkc(std::string_view text) {
  // The normaliser passes bad bytes through instead of refusing them.
  if (!utf8::isValid(text))
    throw failure::UnicodeException(kInvalidUtf8, kSource);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* const nfkc = icu::Normalizer2::getNFKCInstance(status);
  check(status);
  std::string result;
  icu::StringByteSink<std::string> sink(&result, icuLength(text));
  nfkc->normalizeUTF8(0, icu::StringPiece(text.data(), icuLength(text)), sink, nullptr, status);
  check(status);
  return result;
}

static std::unique_ptr<icu::RegexPattern> compileDmsPattern() {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString(u"(\\d{2,3}) (\\d\\d) (\\d\\d)(?:[.,]([0-9]+))?"), 0, where, status));
  check(status);
  return pattern;
}

// Compiled on first use and kept for the whole process.
static const icu::RegexPattern& dmsPattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compileDmsPattern();
  return *pattern;
}

std::optional<std::array<std::string, 4>> searchDms(std::string_view text) {
  const icu::UnicodeString input = toUtf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(dmsPattern().matcher(input, status));
  check(status);
  const bool found = matcher->find(status);
  check(status);
  if (!found)
    return std::nullopt;
  // A group that took no part in the match, the fraction without one, comes back empty.
  std::array<std::string, 4> groups;
  std::int32_t group = 1;
  for (std::string& digits : groups) {
    const icu::UnicodeString captured = matcher->group(group++, status);
    check(status);
    captured.toUTF8String(digits);
  }
  return groups;
}

} // namespace tabulka
