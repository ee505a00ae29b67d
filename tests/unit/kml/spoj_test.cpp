#include "kml/kml.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using kml::Spoj;

Spoj sample() {
  Spoj s;
  s.a = {14.4378F, 50.0755F};
  s.b = {14.5912F, 50.1297F};
  s.heightA = 32;
  s.heightB = 18.5F;
  s.gainA = 38.6F;
  s.gainB = 37.4F;
  s.gainNoteA = -2.5F;
  s.gainNoteB = 0;
  s.freqA = 10501;
  s.freqB = 10851;
  s.bandwidthA = 7;
  s.bandwidthB = 7;
  s.polarization = "V";
  s.label = "#7";
  return s;
}

TEST(Spoj, DefaultsAreQuietNanWithClearSignAndEmptyTexts) {
  const Spoj s;
  const float fields[] = {s.a.lon,   s.a.lat, s.b.lon,      s.b.lat,     s.heightA,
                          s.heightB, s.gainA, s.gainB,      s.gainNoteA, s.gainNoteB,
                          s.freqA,   s.freqB, s.bandwidthA, s.bandwidthB};
  for (const float f : fields)
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0x7FE00000U);
  EXPECT_TRUE(s.polarization.empty());
  EXPECT_TRUE(s.label.empty());
}

TEST(Spoj, NanMakesRecordsUnequalEvenToThemselves) {
  const Spoj defaults;
  EXPECT_FALSE(defaults == defaults);
  EXPECT_FALSE(kml::Poloha{} == kml::Poloha{});
  Spoj withOneNan = sample();
  withOneNan.bandwidthB = NAN;
  EXPECT_FALSE(withOneNan == withOneNan);
  EXPECT_TRUE(sample() == sample());
}

TEST(Spoj, SignedZerosAreEqual) {
  Spoj positive = sample();
  Spoj negative = sample();
  positive.gainNoteB = 0.0F;
  negative.gainNoteB = -0.0F;
  EXPECT_TRUE(positive == negative);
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
    Spoj left = sample();
    Spoj right = sample();
    left.polarization = c.left;
    right.polarization = c.right;
    EXPECT_EQ(left == right, c.equal);
    left = sample();
    right = sample();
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
    Spoj changed = sample();
    changed.*number += 1;
    EXPECT_FALSE(changed == sample());
  }
  Spoj moved = sample();
  moved.b.lat += 1;
  EXPECT_FALSE(moved == sample());
}

} // namespace
