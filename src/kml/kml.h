#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string>

namespace kml {

// The quiet NaN every number of a new record starts as; printed "nan".
inline constexpr float kUnset = std::bit_cast<float>(std::uint32_t{0x7FE00000});

// One geographic position, decimal degrees.
struct Poloha {
  float lon = kUnset;
  float lat = kUnset;

  bool operator==(const Poloha&) const = default;
};

// One fixed point-to-point radio link. Heights in metres above ground, gains in dBi,
// frequencies and bandwidths in MHz.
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

// The whole KML document for `spoje`, one placemark per link in their order.
std::string genKml(std::span<const Spoj> spoje);

} // namespace kml
