// SPDX-License-Identifier: MIT
// The link record Spoj and its Poloha: the data that goes through the program, one record per
// row of the table. The link table's conversion (tabulka) fills it, the KML writer (kml) writes
// it and the run (driver) carries it between them, so it sits below all three and uses nothing.

#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace spoj {

// The quiet NaN every number of a new record starts as; printed "nan".
inline constexpr float kUnset = std::bit_cast<float>(std::uint32_t{0x7FE00000});

// Poloha (Czech: position): one geographic position, decimal degrees.
struct Poloha {
  float lon = kUnset;
  float lat = kUnset;

  bool operator==(const Poloha&) const = default;
};

// Spoj (Czech: a link; spoje, links): one fixed point-to-point radio link. Heights in metres
// above ground, gains in dBi, frequencies and bandwidths in MHz.
struct Spoj {
  Poloha a;
  Poloha b;
  float heightA = kUnset;
  float heightB = kUnset;
  float gainA = kUnset;
  float gainB = kUnset;
  float gainNoteA = kUnset;
  float gainNoteB = kUnset;
  float freqA = kUnset;
  float freqB = kUnset;
  float bandwidthA = kUnset;
  float bandwidthB = kUnset;
  std::string polarization;
  std::string label;

  // Numbers compare as floats (NaN equals nothing, -0 equals 0), texts byte for byte.
  bool operator==(const Spoj&) const = default;
};

} // namespace spoj
