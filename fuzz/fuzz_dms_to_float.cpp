// SPDX-License-Identifier: MIT
// dmsToFloat on any bytes, and on a position "dd mm ss" (or "ddd mm ss") that the input picks,
// its seconds with or without a decimal fraction, standing between other characters. On both
// texts dmsToFloat must give what the regular-expression search gives, to the bit, or the same
// failure.
#include "check.h"
#include "outcome.h"
#include "tabulka/number.h"
#include "tabulka/number_seam.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// 999 degrees, 99 minutes and 99.999... seconds, rounded up to a float.
constexpr float kLargest = 1000.678F;

// Enough for the number conversion's every way with digits: more than its exact whole numbers
// take, the rest only raising the exponent.
constexpr std::size_t kFractionDigits = 40;

// Characters that may stand around a position without joining it: no digits, and a space only
// where another non-digit separates it from the digits.
constexpr std::string_view kAround[] = {"",         "N ",           "S", "-", "E", " W", "x", "°",
                                        "\xC2\xA0", "longitude E ", "\t"};

std::string twoDigits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

void requireAsSearch(std::string_view text) {
  fuzz::require(fuzz::outcomeOf<sizeof(float)>(tabulka::dmsToFloat, text) ==
                    fuzz::outcomeOf<sizeof(float)>(tabulka::seam::dmsToFloatBySearch, text),
                "dmsToFloat differs from the regular-expression search", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  requireAsSearch(text);
  try {
    const float degrees = tabulka::dmsToFloat(text);
    fuzz::require(std::isfinite(degrees) && degrees >= 0 && degrees <= kLargest,
                  "position out of range", text);
  } catch (const failure::Throwable& failure) {
    fuzz::requireFailure(failure, {"Exception", "ConvException", "UnicodeException"}, text);
  }

  if (size < 5)
    return 0;
  // Degrees of two or three digits, minutes and seconds of two, each up to 99 whatever they mean.
  const bool threeDigits = (data[0] & 1U) != 0;
  const unsigned degrees = threeDigits ? 100U + data[1] % 100U * 9U : data[1] % 100U;
  const unsigned minutes = data[2] % 100U;
  const unsigned seconds = data[3] % 100U;
  std::string position = std::string(kAround[data[4] % std::size(kAround)]);
  position += threeDigits ? std::to_string(degrees) : twoDigits(degrees);
  position += ' ' + twoDigits(minutes) + ' ' + twoDigits(seconds);
  // The bytes after the fifth, if any: bit 1 of the first puts a full stop or, with bit 2, a
  // comma after the seconds, and up to kFractionDigits more become its fraction digits (none:
  // whole seconds). Far more zeros after seconds of 00 would make the seconds vanish, which
  // the number conversion refuses.
  double fraction = 0;
  if (size > 5 && (data[5] & 1U) != 0) {
    position += (data[5] & 2U) != 0 ? ',' : '.';
    double place = 0.1;
    for (std::size_t i = 6; i < size && i < 6 + kFractionDigits; ++i, place /= 10) {
      position += static_cast<char>('0' + data[i] % 10U);
      fraction += data[i] % 10U * place;
    }
  }
  position += kAround[data[4] / 16U % std::size(kAround)];
  requireAsSearch(position);
  float value = 0;
  try {
    value = tabulka::dmsToFloat(position);
  } catch (const failure::Throwable& failure) {
    fuzz::require(false, "position refused: " + failure.message(), position);
  }
  // Two roundings to float, each off by at most half a unit in the last place.
  const double exact = degrees + minutes / 60.0 + (seconds + fraction) / 3600.0;
  fuzz::require(std::fabs(value - exact) <= exact * 2.5e-7 + 1e-30, "position read as another",
                position);
  return 0;
}
