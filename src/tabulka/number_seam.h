// SPDX-License-Identifier: MIT
// The general ways of toFloat and dmsToFloat, without their fast ways, and each fast way of a
// row's cell forced, for the tests, fuzz targets and benchmarks that hold the fast ways to the
// general ones, bit for bit, and see that they are taken, and for the reference conversion, which
// reads the cells' numbers by the general ways. Only they include it.

#pragma once

#include <optional>
#include <string_view>

namespace tabulka::seam {

// toFloat's value or failure, always through the normalisation, the preparation and the full
// number reader.
long double exactToFloat(std::string_view text);

// The fast ways of toFloatInRow, which the processor decides between.
enum class InRowWay : unsigned char {
  kWords,  // a cell of up to eight bytes in one word, longer ones in two or byte by byte
  kVector, // as kWords, but a cell of 9 to 16 bytes in a vector register: only where available
};

// Whether `way` can be taken on this processor.
bool available(InRowWay way);

// toFloatInRow's fast ways alone, the way `way` says (which must be available): the value
// toFloatInRow gives, or nothing where they leave the cell to the exact way. `text` may be
// read on up to `end`, as toFloatInRow reads it.
std::optional<long double> fastToFloatInRow(std::string_view text, const char* end, InRowWay way);

// dmsToFloat's value or failure, always through the regular-expression search (ICU) and the
// number reader, ASCII text included.
float dmsToFloatBySearch(std::string_view text);

} // namespace tabulka::seam
