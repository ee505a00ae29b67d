// SPDX-License-Identifier: MIT
// What a number conversion gave, for the fuzz targets that hold a fast way to a general one:
// the bytes of its value or its failure, compared whole.

#pragma once

#include "failure/failure.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// The first `kBytes` bytes of a value (ten of an x87 long double, whose other bytes are
// padding), or the failure's kind and message.
template <std::size_t kBytes> struct Outcome {
  bool failed = false;
  unsigned char bits[kBytes] = {};
  std::string kind;
  std::string message;

  bool operator==(const Outcome&) const = default;
};

template <std::size_t kBytes, class Convert>
Outcome<kBytes> outcomeOf(Convert convert, std::string_view text) {
  Outcome<kBytes> outcome;
  try {
    const auto value = convert(text);
    static_assert(sizeof value >= kBytes);
    std::memcpy(outcome.bits, &value, kBytes);
  } catch (const failure::Throwable& failure) {
    outcome.failed = true;
    outcome.kind = failure.kind();
    outcome.message = failure.message();
  }
  return outcome;
}

} // namespace fuzz
