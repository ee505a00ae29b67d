// SPDX-License-Identifier: MIT
// The two ways Writer::put writes a placemark, for the tests and fuzz_fixed, which hold the
// usual numbers' way to the plain one byte for byte. Not for the program's other modules.

#pragma once

#include "kml/kml.h"
#include "spoj/spoj.h"

namespace kml {

// Writes the placemark of `spoj` at `at`, which has room for it, every number the general
// way; returns the end of what was written.
char* putPlacemarkPlainly(char* at, const spoj::Spoj& spoj) noexcept;

// Whether this processor has the usual numbers' way below (AVX2).
bool usualWayAvailable() noexcept;

// The same bytes when every number of `spoj` is a usual one (no sign but on the coordinates
// and gain notes, coordinates from -99.9999 to 999.5, frequencies below 99999.5 and band edges
// rounded below 100000, gain notes below 99.5 in magnitude, the rest below 9999.5), written from
// tables; nullptr, with the bytes at `at` undefined, when one is not or the way is not available.
char* putUsualPlacemark(char* at, const spoj::Spoj& spoj) noexcept;

} // namespace kml
