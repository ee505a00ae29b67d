// SPDX-License-Identifier: MIT
// The general ways of toFloat and dmsToFloat, without their fast ways, for the tests and fuzz
// targets that hold the fast ways to them, bit for bit, and for the reference conversion, which
// reads the cells' numbers by them. Only tests include it.

#pragma once

#include <string_view>

namespace tabulka::seam {

// toFloat's value or failure, always through the normalisation, the preparation and the full
// number reader.
long double exactToFloat(std::string_view text);

// dmsToFloat's value or failure, always through the regular-expression search (ICU) and the
// number reader, ASCII text included.
float dmsToFloatBySearch(std::string_view text);

} // namespace tabulka::seam
