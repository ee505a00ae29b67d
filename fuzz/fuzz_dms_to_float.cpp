// dmsToFloat on any bytes, and on a position "dd mm ss" (or "ddd mm ss") that the input picks,
// standing between other characters.
#include "check.h"
#include "tabulka/number.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// 999 degrees, 99 minutes and 99 seconds, rounded up to a float.
constexpr float kLargest = 1000.678F;

// Characters that may stand around a position without joining it: no digits, and a space only
// where another non-digit separates it from the digits.
constexpr std::string_view kAround[] = {"", "N ", "S", "-", "E", " W", "x", "°", "\xC2\xA0"};

std::string twoDigits(unsigned value) {
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
  position += kAround[data[4] / 16U % std::size(kAround)];
  float value = 0;
  try {
    value = tabulka::dmsToFloat(position);
  } catch (const failure::Throwable& failure) {
    fuzz::require(false, "position refused: " + failure.message(), position);
  }
  // Two roundings to float, each off by at most half a unit in the last place.
  const double exact = degrees + minutes / 60.0 + seconds / 3600.0;
  fuzz::require(std::fabs(value - exact) <= exact * 2.5e-7 + 1e-30, "position read as another",
                position);
  return 0;
}
