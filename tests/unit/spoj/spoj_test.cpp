// SPDX-License-Identifier: MIT
// The link record Spoj: its defaults and its equality.

#include "common/records.h"
#include "spoj/spoj.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using spoj::Spoj;
using testing_support::workedExample;

// A float added to Spoj needs its place in the list below, or its default goes unchecked.
TEST(Spoj, DefaultsAreQuietNanWithClearSignAndEmptyTexts) {
  const Spoj s;
  const float fields[] = {s.a.lon,   s.a.lat, s.b.lon,      s.b.lat,     s.heightA,
                          s.heightB, s.gainA, s.gainB,      s.gainNoteA, s.gainNoteB,
                          s.freqA,   s.freqB, s.bandwidthA, s.bandwidthB};
  // The bits are compared because a NaN equals nothing, itself included, and isnan would not tell
  // the sign or the payload. In 0x7FE00000 the sign bit is 0, the exponent is all ones and the top
  // fraction bit, which marks a quiet NaN, is set.
  for (const float f : fields)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7FE00000U);
  EXPECT_TRUE(s.polarization.empty());
  EXPECT_TRUE(s.label.empty());
}

TEST(Spoj, NanMakesRecordsUnequalEvenToThemselves) {
  const Spoj defaults;
  // Both sides are one object, so an equality that took a shortcut on the same address or compared
  // raw bytes would fail here.
  EXPECT_FALSE(defaults == defaults);
  EXPECT_FALSE(spoj::Poloha{} == spoj::Poloha{});
  Spoj withOneNan = workedExample();
  withOneNan.bandwidthB = NAN;
  EXPECT_FALSE(withOneNan == withOneNan);
  // The worked example equals itself, so the inequality above comes from bandwidthB alone.
  EXPECT_TRUE(workedExample() == workedExample());
}

// The two zeros differ in their sign bit, so this holds only for a comparison by value.
TEST(Spoj, SignedZerosAreEqual) {
  Spoj positive = workedExample();
  Spoj negative = workedExample();
  positive.gainNoteB = 0.0F;
  negative.gainNoteB = -0.0F;
  EXPECT_TRUE(positive == negative);
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_TRUE((spoj::Poloha{0.0F, 1.0F} == spoj::Poloha{-0.0F, 1.0F}));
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
    // Fresh records: with "V" and "H" still in polarization, the labels could go uncompared and
    // the result would still be unequal.
    left = workedExample();
    right = workedExample();
    left.label = c.left;
    right.label = c.right;
    EXPECT_EQ(left == right, c.equal);
  }
}

// Each field changed on its own makes the records unequal: a field left out of the comparison
// shows as the one record taken for equal.
TEST(Spoj, EveryFieldTakesPartInEquality) {
  struct Case {
    const char* field;
    // The change must really alter the value: a float of 2^24 or more can absorb the += 1, as
    // 16777216 does.
    void (*change)(Spoj&);
  };

  constexpr Case kCases[] = {
      {"a.lon", [](Spoj& s) { s.a.lon += 1; }},
      {"a.lat", [](Spoj& s) { s.a.lat += 1; }},
      {"b.lon", [](Spoj& s) { s.b.lon += 1; }},
      {"b.lat", [](Spoj& s) { s.b.lat += 1; }},
      {"heightA", [](Spoj& s) { s.heightA += 1; }},
      {"heightB", [](Spoj& s) { s.heightB += 1; }},
      {"gainA", [](Spoj& s) { s.gainA += 1; }},
      {"gainB", [](Spoj& s) { s.gainB += 1; }},
      {"gainNoteA", [](Spoj& s) { s.gainNoteA += 1; }},
      {"gainNoteB", [](Spoj& s) { s.gainNoteB += 1; }},
      {"freqA", [](Spoj& s) { s.freqA += 1; }},
      {"freqB", [](Spoj& s) { s.freqB += 1; }},
      {"bandwidthA", [](Spoj& s) { s.bandwidthA += 1; }},
      {"bandwidthB", [](Spoj& s) { s.bandwidthB += 1; }},
      {"polarization", [](Spoj& s) { s.polarization += 'x'; }},
      {"label", [](Spoj& s) { s.label += 'x'; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    Spoj changed = workedExample();
    c.change(changed);
    EXPECT_FALSE(changed == workedExample());
    // The other order too, so that a one-sided comparison shows.
    EXPECT_FALSE(workedExample() == changed);
  }
}

} // namespace
