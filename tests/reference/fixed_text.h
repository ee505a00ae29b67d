// SPDX-License-Identifier: MIT
// The program's number writers (kml/fixed.h) appending to a string: what the tests, fuzz_fixed
// and the benchmark hold to printf and to the reference. Not part of the program.

#pragma once

#include "kml/fixed.h"

#include <string>

namespace fixed_text {

// Appends what `write` writes into a buffer with room for any number.
template <class Write> static void appendWritten(std::string& out, Write write) {
  char buffer[kml::kNumberSize];
  out.append(buffer, static_cast<std::size_t>(write(buffer) - buffer));
}

// "%.0f", "%+.0f" and "%.4f" of a double.
static inline void appendFixed0(std::string& out, const double x) {
  appendWritten(out, [x](char* at) { return kml::putFixed0(at, x); });
}

static inline void appendSignedFixed0(std::string& out, const double x) {
  appendWritten(out, [x](char* at) { return kml::putSignedFixed0(at, x); });
}

static inline void appendFixed4(std::string& out, const double x) {
  appendWritten(out, [x](char* at) { return kml::putFixed4(at, x); });
}

// The same of a float, which the records' numbers are: the bytes of the float widened.
static inline void appendFloatFixed0(std::string& out, const float x) {
  appendWritten(out,
                [x](char* at) { return kml::putFloatFixed0<kml::Sign::kWhenNegative>(at, x); });
}

static inline void appendFloatSignedFixed0(std::string& out, const float x) {
  appendWritten(out, [x](char* at) { return kml::putFloatFixed0<kml::Sign::kAlways>(at, x); });
}

static inline void appendFloatFixed4(std::string& out, const float x) {
  appendWritten(out, [x](char* at) { return kml::putFloatFixed4(at, x); });
}

// "%.0f" the way the frequencies and band edges take, five digits tested first.
static inline void appendFrequencyFixed0(std::string& out, const double x) {
  appendWritten(out, [x](char* at) {
    return kml::putFixed0<kml::Sign::kWhenNegative, kml::Digits::kFiveFirst>(at, x);
  });
}

static inline void appendFloatFrequencyFixed0(std::string& out, const float x) {
  appendWritten(out, [x](char* at) {
    return kml::putFloatFixed0<kml::Sign::kWhenNegative, kml::Digits::kFiveFirst>(at, x);
  });
}

} // namespace fixed_text
