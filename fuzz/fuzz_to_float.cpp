// SPDX-License-Identifier: MIT
// toFloat on any bytes, and on a whole number below 2^24 written in one of the many ways the
// input picks (signs, zeros, spaces, full-width or other compatibility digits, a decimal comma,
// an exponent), which must give exactly that number. On the input as it is and on a plain
// decimal that the input spells (the usual field and its edges: up to twenty-odd digits, a
// point, a sign, spaces, and a stray byte now and then), toFloat must give what its general
// way gives, to the bit, or the same failure; so must toFloatInRow with more bytes behind it,
// and each of its fast ways that the processor has (the words, the vector register) must give
// that value, to the bit, or leave the cell.
#include "check.h"
#include "outcome.h"
#include "tabulka/number.h"
#include "tabulka/number_seam.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Takes bits from the input, zeros when it runs out.
class Bits {
public:
  Bits(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  unsigned take(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) {
      const bool bit = at_ / 8 < size_ && ((data_[at_ / 8] >> (at_ % 8)) & 1U) != 0;
      value = (value << 1U) | (bit ? 1U : 0U);
      ++at_;
    }
    return value;
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Zeros of digit sets that NFKC turns into ASCII digits: ASCII, full-width, subscript,
// mathematical bold, double-struck, sans-serif, sans-serif bold, monospace.
constexpr char32_t kZeros[] = {U'0',          U'\uFF10',     U'\u2080',     U'\U0001D7CE',
                               U'\U0001D7D8', U'\U0001D7E2', U'\U0001D7EC', U'\U0001D7F6'};
// Signs that NFKC turns into + and -: none, ASCII, full-width, small, superscript plus (the
// superscript minus becomes U+2212, which is no sign here).
constexpr std::u32string_view kPlus[] = {U"", U"+", U"\uFF0B", U"\uFE62", U"\u207A"};
constexpr std::u32string_view kMinus[] = {U"-", U"\uFF0D", U"\uFE63"};
// Spaces that are removed: space, tab, no-break, narrow no-break, ideographic.
constexpr char32_t kSpaces[] = {U' ', U'\t', U'\u00A0', U'\u202F', U'\u3000'};
// Endings that keep a whole number whole.
constexpr std::string_view kEndings[] = {
    "", ".", ",", ",0", ".000", "\xEF\xBC\x8C\xEF\xBC\x90", "e0", "E+00", ",0e-0", "."};

void appendSign(std::string& out, bool negative, unsigned choice) {
  const std::u32string_view sign =
      negative ? kMinus[choice % std::size(kMinus)] : kPlus[choice % std::size(kPlus)];
  for (const char32_t c : sign)
    appendUtf8(out, c);
}

void maybeSpace(std::string& out, Bits& bits) {
  if (bits.take(2) == 0)
    appendUtf8(out, kSpaces[bits.take(3) % std::size(kSpaces)]);
}

// A text for `value` as the input's bits choose; `negative` gets the minus sign.
std::string wholeNumberText(std::uint32_t value, bool negative, Bits& bits) {
  std::string text;
  maybeSpace(text, bits);
  appendSign(text, negative, bits.take(3));
  maybeSpace(text, bits);
  std::string digits(bits.take(2), '0');
  digits += std::to_string(value);
  const char32_t zero = kZeros[bits.take(3)];
  for (std::size_t i = 0; i < digits.size(); ++i) {
    appendUtf8(text, zero + static_cast<char32_t>(digits[i] - '0'));
    // An underscore after a digit is skipped, but not after a leading zero read on its own.
    if (i + 1 < digits.size() && (i > 0 || digits[0] != '0') && bits.take(3) == 0)
      text += '_';
    else
      maybeSpace(text, bits);
  }
  text += kEndings[bits.take(4) % std::size(kEndings)];
  maybeSpace(text, bits);
  return text;
}

// The ten bytes that hold a long double's value.
constexpr std::size_t kValueBytes = 10;

void requireAsGeneralWay(std::string_view text) {
  fuzz::require(fuzz::outcomeOf<kValueBytes>(tabulka::toFloat, text) ==
                    fuzz::outcomeOf<kValueBytes>(tabulka::seam::exactToFloat, text),
                "toFloat differs from its general way", text);
}

// Bytes of a plain decimal, mostly digits, and the bytes next to them that must not pass for
// them: the two points, the minus sign, space and tab, the neighbours of '0' and '9', a plus
// sign, an exponent's e, a zero byte and a byte whose low bits are those of a digit.
constexpr char kPlainBytes[] = {'0', '1', '2', '3', '4',  '5',    '6', '7', '8', '9', '0',
                                '9', '0', '5', '9', '1',  '.',    ',', '-', '-', ' ', '\t',
                                '/', ':', '+', 'e', '\0', '\xb5', '0', '0', '.', ','};

// A text spelled by the input's bytes, five bits each, after a first byte that gives its
// length: up to 31 bytes, so that the texts of eight bytes and less, and those around nineteen
// digits, come often.
std::string plainText(const std::uint8_t* data, std::size_t size) {
  std::string text;
  if (size == 0)
    return text;
  Bits bits(data + 1, size - 1);
  for (unsigned length = data[0] % 32U; length > 0; --length)
    text += kPlainBytes[bits.take(5)];
  return text;
}

// toFloatInRow of `text` with the bytes of `after` behind it in the same buffer, all readable,
// as a row's later cells are: the same value or failure as toFloat of the text alone.
void requireInRowAsAlone(std::string_view text, std::string_view after) {
  const std::string row = std::string(text) + std::string(after);
  const std::string_view cell(row.data(), text.size());
  const auto inRow = [&row](std::string_view t) {
    return tabulka::toFloatInRow(t, row.data() + row.size());
  };
  fuzz::require(fuzz::outcomeOf<kValueBytes>(inRow, cell) ==
                    fuzz::outcomeOf<kValueBytes>(tabulka::toFloat, text),
                "toFloatInRow differs from toFloat", row);
}

// Each fast way of toFloatInRow, forced, on `text` with the bytes of `after` behind it: nothing,
// or the value that the general way gives the text alone.
void requireWaysAsGeneralWay(std::string_view text, std::string_view after) {
  const std::string row = std::string(text) + std::string(after);
  const std::string_view cell(row.data(), text.size());
  const auto general = fuzz::outcomeOf<kValueBytes>(tabulka::seam::exactToFloat, text);
  for (const tabulka::seam::InRowWay way :
       {tabulka::seam::InRowWay::kWords, tabulka::seam::InRowWay::kVector}) {
    if (!tabulka::seam::available(way))
      continue;
    const std::optional<long double> fast =
        tabulka::seam::fastToFloatInRow(cell, row.data() + row.size(), way);
    if (!fast)
      continue;
    fuzz::require(
        fuzz::outcomeOf<kValueBytes>([&fast](std::string_view) { return *fast; }, text) == general,
        way == tabulka::seam::InRowWay::kWords ? "the words' way differs from the general way"
                                               : "the vector way differs from the general way",
        row);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    [[maybe_unused]] const long double value = tabulka::toFloat(text);
    fuzz::require(fuzz::isUtf8(text), "text not UTF-8 converted", text);
  } catch (const failure::Throwable& failure) {
    fuzz::requireFailure(failure, {"ConvException", "UnicodeException"}, text);
    fuzz::require((failure.kind() == "UnicodeException") == !fuzz::isUtf8(text),
                  "UnicodeException for UTF-8 text, or ConvException for text not UTF-8", text);
  }
  requireAsGeneralWay(text);
  const std::string plain = plainText(data, size);
  requireAsGeneralWay(plain);
  // The plain text as a cell that the rest of the input follows.
  requireInRowAsAlone(plain, text);
  requireWaysAsGeneralWay(plain, text);

  Bits bits(data, size);
  const std::uint32_t whole = bits.take(24);
  const bool negative = bits.take(1) != 0;
  const std::string number = wholeNumberText(whole, negative, bits);
  long double value = 0;
  try {
    value = tabulka::toFloat(number);
  } catch (const failure::Throwable& failure) {
    fuzz::require(false, "whole number refused: " + failure.message(), number);
  }
  const long double expected = negative ? -static_cast<long double>(whole) : whole;
  fuzz::require(value == expected, "whole number read as another", number);
  return 0;
}
