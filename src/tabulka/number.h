// SPDX-License-Identifier: MIT
// The table's numbers: toFloat for decimals, dmsToFloat for degrees, minutes and seconds.
// Used by the conversion, its tests, the fuzz targets and the benchmark.

#pragma once

#include <limits>
#include <string_view>

namespace tabulka {

// Every result is defined by the x87 80-bit extended format (a 64-bit significand): where
// long double is anything else, every caller's numbers would silently differ in their last bits.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the conversion needs long double to be the x87 80-bit extended format (x86-64)");

// A decimal number with a comma or a full stop as decimal separator, after NFKC normalisation
// and removal of spaces and tabs; also inf, nan and the hexadecimal form 0x...p...
// Result in the 80-bit extended format, not yet rounded to single precision.
// Throws ConvException for text that is not a number, UnicodeException for text not UTF-8.
long double toFloat(std::string_view text);

// toFloat of a cell `text` that more bytes may follow: those up to `end`, the end of the text or
// a place behind it in the same buffer, may be read. The same value or failure as
// toFloat(text); a short cell is taken in one load.
long double toFloatInRow(std::string_view text, const char* end);

// Decimal degrees from the leftmost "ddd mm ss" group (two or three degree digits, any
// Unicode decimal digits) anywhere in `text`, the seconds with the decimal fraction that may
// follow them (a full stop or a comma, then ASCII digits); never negative.
// Throws Exception when there is no such group, ConvException for a group not a number (or a
// fraction of so many zeros that the seconds vanish), UnicodeException for bytes not UTF-8
// that come before any such group.
float dmsToFloat(std::string_view text);

} // namespace tabulka
