// SPDX-License-Identifier: MIT
// The number writers of the document ("%.0f", "%+.0f", "%.4f"; kml/fixed.h) and the reference
// conversion's against the C library's printf,
// byte for byte, on values the input makes: any double or float bit pattern, and the values where
// the writer's integer ways are easiest to get wrong (ties at the integer and at the fourth
// decimal, neighbours of powers of two and of ten, doubles with a few bits more than a float).
// Then a placemark of numbers the input makes, most near the edges of the usual numbers' way
// (kml/placemark_seam.h), written that way and the plain way: the same bytes, or the usual way
// declines.
#include "check.h"
#include "kml/placemark_seam.h"
#include "reference/fixed_text.h"
#include "reference/reference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Eight bytes of the input from `at`, zeros where it has run out.
std::uint64_t takeBits(const std::uint8_t* data, std::size_t size, std::size_t at) {
  std::uint8_t bytes[8] = {};
  if (at < size)
    std::memcpy(bytes, data + at, std::min<std::size_t>(8, size - at));
  return std::bit_cast<std::uint64_t>(bytes);
}

float floatSteps(float x, int steps) {
  const float toward =
      steps < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  for (int i = 0; i < std::abs(steps); ++i)
    x = std::nextafter(x, toward);
  return x;
}

// One value of the kind `kind` from `bits`.
double valueOf(unsigned kind, std::uint64_t bits) {
  const auto low = static_cast<std::uint32_t>(bits);
  const auto high = static_cast<std::uint32_t>(bits >> 32);
  const bool negative = (high & 1U) != 0;
  double x = 0;
  switch (kind % 7) {
  case 0: // any double
    return std::bit_cast<double>(bits);
  case 1: // any float
    return double{std::bit_cast<float>(low)};
  case 2: // a tie at the integer, up to 2^33
    x = static_cast<double>(bits & 0x1FFFFFFFFULL) + 0.5;
    break;
  case 3: // a tie at the fourth decimal, an odd multiple of 1/32, up to 2^19
    x = static_cast<double>(2 * (low & 0xFFFFFFU) + 1) / 32.0;
    break;
  case 4: { // a float a few steps from a power of ten or from half a ten-thousandth below it
    const double power = std::pow(10.0, static_cast<double>(low % 11));
    const double edge = (low >> 8 & 1U) != 0 ? power : power - 0.00005;
    x = floatSteps(static_cast<float>(edge), static_cast<int>(high >> 1 & 7U) - 4);
    break;
  }
  case 5: { // an integer or a tie a little way from a power of two up to 2^60
    const double power = std::ldexp(1.0, static_cast<int>(low % 61));
    const double offset = static_cast<double>(static_cast<std::int8_t>(low >> 8));
    x = power + offset + ((low >> 16 & 1U) != 0 ? 0.5 : 0.0);
    break;
  }
  default: { // a float of the records' sizes with some of the 29 bits beyond a float's set
    const float f =
        std::ldexp(static_cast<float>(low & 0xFFFFFFU), static_cast<int>(high % 48) - 40);
    const std::uint64_t beyond =
        (high >> 8 & 1U) != 0 ? std::uint64_t{1} << (high >> 9) % 29 : std::uint64_t{0};
    x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(double{f}) | beyond);
    break;
  }
  }
  return negative ? -x : x;
}

std::string printed(const char* format, double x) {
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, format, x);
  return std::string(buffer, static_cast<std::size_t>(length));
}

void check(double x) {
  std::string fixed0;
  fixed_text::appendFixed0(fixed0, x);
  std::string signedFixed0;
  fixed_text::appendSignedFixed0(signedFixed0, x);
  std::string fixed4;
  fixed_text::appendFixed4(fixed4, x);
  const std::string bits = printed("%a", x);
  fuzz::require(fixed0 == printed("%.0f", x), "%.0f differs from printf's: " + fixed0, bits);
  fuzz::require(signedFixed0 == printed("%+.0f", x), "%+.0f differs from printf's: " + signedFixed0,
                bits);
  fuzz::require(fixed4 == printed("%.4f", x), "%.4f differs from printf's: " + fixed4, bits);
  // The reference conversion's own way, which the documents of fuzz_conversion are held to.
  fuzz::require(reference::fixed(x, 0) == fixed0, "the reference's %.0f differs", bits);
  fuzz::require(reference::fixed(x, 0, true) == signedFixed0, "the reference's %+.0f differs",
                bits);
  fuzz::require(reference::fixed(x, 4) == fixed4, "the reference's %.4f differs", bits);
  std::string frequency;
  fixed_text::appendFrequencyFixed0(frequency, x);
  fuzz::require(frequency == fixed0, "%.0f of a frequency differs from printf's: " + frequency,
                bits);
  // The float ways, on the value narrowed to float (the largest float where it is finite and
  // larger): the bytes of its widening.
  const float largest = std::numeric_limits<float>::max();
  const float narrow = std::isfinite(x) && std::fabs(x) > double{largest}
                           ? (x < 0 ? -largest : largest)
                           : static_cast<float>(x);
  const double widened = double{narrow};
  std::string floatFixed0;
  fixed_text::appendFloatFixed0(floatFixed0, narrow);
  std::string floatSignedFixed0;
  fixed_text::appendFloatSignedFixed0(floatSignedFixed0, narrow);
  std::string floatFrequency;
  fixed_text::appendFloatFrequencyFixed0(floatFrequency, narrow);
  std::string floatFixed4;
  fixed_text::appendFloatFixed4(floatFixed4, narrow);
  const std::string floatBits = printed("%a", widened);
  fuzz::require(floatFixed0 == printed("%.0f", widened),
                "%.0f of a float differs from printf's: " + floatFixed0, floatBits);
  fuzz::require(floatFrequency == floatFixed0,
                "%.0f of a float frequency differs from printf's: " + floatFrequency, floatBits);
  fuzz::require(floatSignedFixed0 == printed("%+.0f", widened),
                "%+.0f of a float differs from printf's: " + floatSignedFixed0, floatBits);
  fuzz::require(floatFixed4 == printed("%.4f", widened),
                "%.4f of a float differs from printf's: " + floatFixed4, floatBits);
}

// A record's number from `kind` and `bits`: any float, or one near an edge of the usual
// numbers' ranges, a tie, a coordinate whose ten-thousandths carry, a usual value.
float usualish(unsigned kind, std::uint32_t bits) {
  constexpr float kEdges[] = {99.5F, 99.9999F, 999.5F, 9999.5F, 99999.5F, 100000.0F, 0.0F};
  const float sign = (bits & 1U) != 0 ? -1.0F : 1.0F;
  switch (kind % 5) {
  case 0:
    return std::bit_cast<float>(bits);
  case 1:
    return floatSteps(sign * kEdges[(bits >> 1) % std::size(kEdges)],
                      static_cast<int>(bits >> 4 & 7U) - 4);
  case 2: // a tie at the integer or at the fourth decimal
    return sign * static_cast<float>(bits >> 1 & 0x3FFFFFU) / ((bits & 2U) != 0 ? 2.0F : 32.0F);
  case 3: // just below a whole degree
    return floatSteps(static_cast<float>(bits >> 4 & 1023U), -static_cast<int>(bits & 15U) - 1);
  default:
    return static_cast<float>(bits >> 1 & 0xFFFFFU) / static_cast<float>(1U << (bits >> 21 & 7U));
  }
}

// The placemark of `spoj` the usual numbers' way and the plain way.
void checkPlacemark(const spoj::Spoj& spoj) {
  constexpr std::size_t kRoom = 64 * 1024;
  static char usual[kRoom];
  static char plain[kRoom];
  const char* const usualEnd = kml::putUsualPlacemark(usual, spoj);
  if (usualEnd == nullptr)
    return;
  const char* const plainEnd = kml::putPlacemarkPlainly(plain, spoj);
  const std::string_view expected(plain, static_cast<std::size_t>(plainEnd - plain));
  const std::string_view actual(usual, static_cast<std::size_t>(usualEnd - usual));
  fuzz::require(actual == expected, "the usual numbers' way differs: " + std::string(actual),
                std::string(expected));
}

// A record of fourteen numbers from five bytes each, its texts from what is left.
void checkPlacemark(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kBytes = 14 * 5;
  if (size < kBytes)
    return;
  spoj::Spoj spoj;
  float* const fields[] = {&spoj.a.lon,      &spoj.a.lat,     &spoj.b.lon, &spoj.b.lat,
                           &spoj.heightA,    &spoj.heightB,   &spoj.gainA, &spoj.gainB,
                           &spoj.gainNoteA,  &spoj.gainNoteB, &spoj.freqA, &spoj.freqB,
                           &spoj.bandwidthA, &spoj.bandwidthB};
  for (std::size_t i = 0; i < 14; ++i)
    *fields[i] = usualish(data[5 * i], static_cast<std::uint32_t>(takeBits(data, size, 5 * i + 1)));
  const std::string_view rest(reinterpret_cast<const char*>(data) + kBytes, size - kBytes);
  spoj.label = rest.substr(0, std::min<std::size_t>(rest.size() / 2, 1000));
  spoj.polarization = rest.substr(rest.size() / 2, 20);
  checkPlacemark(spoj);
}

} // namespace

// Nine bytes a value: its kind, then the bits it is made from; the same bytes make a placemark.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size; at += 9)
    check(valueOf(data[at], takeBits(data, size, at + 1)));
  checkPlacemark(data, size);
  return 0;
}
