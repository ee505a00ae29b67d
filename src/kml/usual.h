// SPDX-License-Identifier: MIT
// The texts of a placemark's usual numbers, made together (usual.cpp) for the placemark
// writer (kml.cpp). Only for src/kml.

#pragma once

#include "kml/kml.h"
#include "spoj/spoj.h"

#include <cstddef>
#include <cstdint>

namespace kml {

// The text of each number of a usual placemark in the low bytes of a word, in lanes of four:
// the coordinates (a.lon a.lat b.lon b.lat), heightA heightB gainA gainB, bandwidthA bandwidthB
// gainNoteA gainNoteB, freqA freqB and two unused, band A's and B's low edges, then their high
// edges. A coordinate's text takes up to all eight bytes, its length apart; every other text
// takes at most seven, its length in the top byte (the bytes between undefined).
struct UsualTexts {
  alignas(32) std::uint64_t words[20];
  alignas(32) std::uint64_t coordinateSizes[4];
};

// The lane of each number in the order in which putPlacemark writes them.
inline constexpr std::size_t kUsualOrder[17] = {12, 13, 8, 16, 18, 17, 19, 6, 10,
                                                7,  11, 0, 1,  4,  2,  3,  5};

// Whether every number of `spoj` is a usual one: no sign but on the coordinates and gain
// notes, coordinates from -99.9999 to 999.5, frequencies below 99999.5 and band edges rounded below
// 100000, gain notes below 99.5 in magnitude, the rest below 9999.5 (nan and inf are none). If so,
// fills `texts`, the numbers rounded as printf rounds them. Only where usualWayAvailable()
// (placemark_seam.h).
bool usualTexts(const spoj::Spoj& spoj, UsualTexts& texts) noexcept;

} // namespace kml
