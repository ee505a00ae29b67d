// SPDX-License-Identifier: MIT
// The link record Spoj: its defaults and its equality.

#include "common/records.h"
#include "kml/kml.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using kml::Spoj;
using testing_support::workedExample;

// Pins down what a fresh record holds and that == compares numbers as floats, not as bytes. The
// equality cases mostly take fresh copies of workedExample(), change one field and compare. That
// record must hold no NaN, or the checks for inequality would pass whatever was changed.
TEST(Spoj, DefaultsAreQuietNanWithClearSignAndEmptyTexts) {
  const Spoj s;
  const float fields[] = {s.a.lon,   s.a.lat, s.b.lon,      s.b.lat,     s.heightA,
                          s.heightB, s.gainA, s.gainB,      s.gainNoteA, s.gainNoteB,
                          s.freqA,   s.freqB, s.bandwidthA, s.bandwidthB};
  // Compares bits because NaN equals nothing, itself included; 0x7FE00000 also pins the sign and
  // payload, which isnan would not show.
  for (const float f : fields)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7FE00000U);
  EXPECT_TRUE(s.polarization.empty());
  EXPECT_TRUE(s.label.empty());
}

TEST(Spoj, NanMakesRecordsUnequalEvenToThemselves) {
  const Spoj defaults;
  // The same object stands on both sides, so a shortcut by address would fail here.
  EXPECT_FALSE(defaults == defaults);
  EXPECT_FALSE(kml::Poloha{} == kml::Poloha{});
  Spoj withOneNan = workedExample();
  withOneNan.bandwidthB = NAN;
  EXPECT_FALSE(withOneNan == withOneNan);
  EXPECT_TRUE(workedExample() == workedExample());
}

TEST(Spoj, SignedZerosAreEqual) {
  Spoj positive = workedExample();
  Spoj negative = workedExample();
  positive.gainNoteB = 0.0F;
  negative.gainNoteB = -0.0F;
  EXPECT_TRUE(positive == negative);
  // The zeros differ in the sign bit, so comparing bytes would fail. The outer parentheses keep
  // the macro from splitting at the braces' commas.
  EXPECT_TRUE((kml::Poloha{0.0F, 1.0F} == kml::Poloha{-0.0F, 1.0F}));
}

TEST(Spoj, TextsCompareByteForByte) {
  struct Case {
    const char* left;
    const char* right;
    bool equal;
  };

  constexpr Case kCases[] = {
      {"V", "V", true},   {"", "", true},        {"V", "H", false},
      {"V", "V ", false}, {"H&V", "H&v", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    Spoj left = workedExample();
    Spoj right = workedExample();
    left.polarization = c.left;
    right.polarization = c.right;
    EXPECT_EQ(left == right, c.equal);
    // Fresh copies, so that differing polarizations cannot hide how the labels compare.
    left = workedExample();
    right = workedExample();
    left.label = c.left;
    right.label = c.right;
    EXPECT_EQ(left == right, c.equal);
  }
}

TEST(Spoj, EveryNumberTakesPartInEquality) {
  float Spoj::*const numbers[] = {&Spoj::heightA,    &Spoj::heightB,   &Spoj::gainA, &Spoj::gainB,
                                  &Spoj::gainNoteA,  &Spoj::gainNoteB, &Spoj::freqA, &Spoj::freqB,
                                  &Spoj::bandwidthA, &Spoj::bandwidthB};
  for (float Spoj::*const number : numbers) {
    Spoj changed = workedExample();
    // Needs values below 2^24: 16777216.0F + 1 rounds back to 16777216.0F.
    changed.*number += 1;
    EXPECT_FALSE(changed == workedExample());
  }
  Spoj moved = workedExample();
  // A float Spoj::* cannot point into the nested b, so a coordinate is changed separately.
  moved.b.lat += 1;
  EXPECT_FALSE(moved == workedExample());
}

} // namespace
