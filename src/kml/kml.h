#pragma once

#include "xml/xml.h"

#include <bit>
#include <cstdint>
#include <span>
#include <string>

namespace kml {

// An empty placemark; Spoj::toPlacemark fills it.
class Placemark : public xml::Element {
public:
  Placemark();
};

// The one line style of every placemark, id "radio": opaque red, two pixels wide.
class Style : public xml::Element {
public:
  Style();
};

// Style "mapradio", which uses "radio" for normal and highlighted placemarks alike.
class StyleMap : public xml::Element {
public:
  StyleMap();
};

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

  // This link as a line between its antenna sites, named and described; texts are escaped.
  Placemark toPlacemark() const;

  // Numbers compare as floats (NaN equals nothing, -0 equals 0), texts byte for byte.
  bool operator==(const Spoj&) const = default;
};

// The bytes glibc's printf gives for "%.0f", "%+.0f" and "%.4f" of `x`, appended to `out`, the
// same in every locale: ties to even on the exact binary value, "-" on every negative value and
// zero, "nan"/"-nan"/"+nan", "inf"/"-inf"/"+inf". A float argument widens exactly.
void appendFixed0(std::string& out, double x);
void appendSignedFixed0(std::string& out, double x);
void appendFixed4(std::string& out, double x);

// The whole KML document for `spoje`, one placemark per link in their order.
std::string genKml(std::span<const Spoj> spoje);

} // namespace kml
