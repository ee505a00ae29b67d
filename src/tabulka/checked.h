// SPDX-License-Identifier: MIT
// The bounds-checked read for input-dependent indices, and the source name of tabulka's
// failures. Used by tabulka's own files and by the driver (cli.cpp, run.cpp).

#pragma once

#include "failure/failure.h"

#include <cstddef>
#include <string_view>

namespace tabulka {

// Source name of every failure raised in this module.
inline constexpr std::string_view kSource = "trasomap";

// Bounds-checked read: past the end raises RangeError at the caller's line.
template <class Sequence>
decltype(auto) at(Sequence&& sequence, std::size_t index,
                  failure::SourceLocation where = failure::SourceLocation::current()) {
  return failure::checkedAt(sequence, index, kSource, where);
}

} // namespace tabulka
