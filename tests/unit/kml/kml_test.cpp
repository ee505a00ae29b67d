// SPDX-License-Identifier: MIT
// The document writer: number formatting against C's printf, placemarks and the chunked
// Writer, against the hand-written bytes and the reference conversion's element tree.

#include "common/harness.h"
#include "common/records.h"
#include "kml/kml.h"
#include "kml/placemark_seam.h"
#include "reference/fixed_text.h"
#include "reference/reference.h"
#include "spoj/spoj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using spoj::Spoj;
using testing_support::sameBytes;
using testing_support::workedExample;

// ---------------------------------------------------------------------------------------------
// Number formatting

struct FixedCase {
  double value;
  std::string_view fixed0;
  std::string_view signedFixed0;
  std::string_view fixed4;
};

constexpr double kNan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
constexpr double kNegativeNan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr FixedCase kFixedCases[] = {
    // value        %.0f     %+.0f     %.4f
    {10497.5, "10498", "+10498", "10497.5000"},
    {10504.5, "10504", "+10504", "10504.5000"},
    {18.5, "18", "+18", "18.5000"},
    {-2.5, "-2", "-2", "-2.5000"},
    {-3.5, "-4", "-4", "-3.5000"},
    {0.5, "0", "+0", "0.5000"},
    {1.5, "2", "+2", "1.5000"},
    {-0.4, "-0", "-0", "-0.4000"},
    {-0.0, "-0", "-0", "-0.0000"},
    {0.0, "0", "+0", "0.0000"},
    {3.0, "3", "+3", "3.0000"},
    {-0.00001, "-0", "-0", "-0.0000"},
    {0.03125, "0", "+0", "0.0312"}, // 312.5 ten-thousandths: tie to even
    {0.09375, "0", "+0", "0.0938"}, // 937.5 ten-thousandths: tie to even
    {double{14.4378F}, "14", "+14", "14.4378"},
    {double{50.0755F}, "50", "+50", "50.0755"},
    {double{38.6F}, "39", "+39", "38.6000"},
    {double{0.1F}, "0", "+0", "0.1000"},
    {16777217.0, "16777217", "+16777217", "16777217.0000"},
    {1e21, "1000000000000000000000", "+1000000000000000000000", "1000000000000000000000.0000"},
    {kNan, "nan", "+nan", "nan"},
    {kNegativeNan, "-nan", "-nan", "-nan"},
    {double{spoj::kUnset}, "nan", "+nan", "nan"},
    {kInf, "inf", "+inf", "inf"},
    {-kInf, "-inf", "-inf", "-inf"},
};

std::string fixed0(const double x) {
  std::string out;
  fixed_text::appendFixed0(out, x);
  return out;
}

std::string signedFixed0(const double x) {
  std::string out;
  fixed_text::appendSignedFixed0(out, x);
  return out;
}

std::string fixed4(const double x) {
  std::string out;
  fixed_text::appendFixed4(out, x);
  return out;
}

TEST(FixedFormat, TiesToEvenSignedZerosNansAndInfinities) {
  for (const FixedCase& c : kFixedCases) {
    SCOPED_TRACE(c.fixed4);
    EXPECT_EQ(fixed0(c.value), c.fixed0);
    EXPECT_EQ(signedFixed0(c.value), c.signedFixed0);
    EXPECT_EQ(fixed4(c.value), c.fixed4);
    EXPECT_EQ(reference::fixed(c.value, 0), c.fixed0);
    EXPECT_EQ(reference::fixed(c.value, 0, true), c.signedFixed0);
    EXPECT_EQ(reference::fixed(c.value, 4), c.fixed4);
  }
}

TEST(FixedFormat, AppendsToWhatIsThere) {
  std::string out = "x=";
  fixed_text::appendFixed4(out, 1.25);
  fixed_text::appendSignedFixed0(out, 2.0);
  EXPECT_EQ(out, "x=1.2500+2");
}

// Values that stress the conversions: both zeros, subnormals, the extremes, ties at both
// precisions, NaNs of both signs, infinities, random bit patterns of float and double, and
// random values of the sizes the records hold.
std::vector<double> stressValues() {
  std::vector<double> values = {
      0.0,
      -0.0,
      double{std::numeric_limits<float>::denorm_min()},
      -double{std::numeric_limits<float>::denorm_min()},
      double{std::numeric_limits<float>::min()},
      double{FLT_MAX},
      -double{FLT_MAX},
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(),
      kNan,
      kNegativeNan,
      std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
      double{std::bit_cast<float>(std::uint32_t{0xFFC00001})},
      kInf,
      -kInf,
      0.49999999999999994,
      4503599627370495.5,
      9007199254740993.0,
      // where the integer rounding gives way to the general conversion
      4503599627370496.0,
      -4503599627370497.0,
      450359962737.0496,
      double{450359962737.0496F},
      double{std::nextafter(450359962737.0496F, 0.0F)},
      -double{450359900000.0F},
  };
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<std::uint32_t> floatBits;
  std::uniform_int_distribution<std::uint64_t> doubleBits;
  std::uniform_int_distribution<std::int32_t> whole(-(1 << 24), 1 << 24);
  std::uniform_real_distribution<float> typical(-200000.0F, 200000.0F);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(double{std::bit_cast<float>(floatBits(random))});
    values.push_back(double{typical(random)});
    values.push_back(whole(random) + 0.5);
    // Odd multiples of 1/32 lie halfway between two ten-thousandths.
    values.push_back((2 * whole(random) + 1) / 32.0);
  }
  for (int i = 0; i < 20000; ++i)
    values.push_back(std::bit_cast<double>(doubleBits(random)));
  return values;
}

std::string printed(const char* format, const double x) {
  char buffer[400];
  const int length = std::snprintf(buffer, sizeof buffer, format, x);
  return std::string(buffer, static_cast<std::size_t>(length));
}

TEST(FixedFormat, SameBytesAsCPrintf) {
  struct Case {
    const char* format;
    std::string (*ours)(double);
  };

  constexpr Case kCases[] = {
      {"%.0f", fixed0},
      {"%+.0f", signedFixed0},
      {"%.4f", fixed4},
  };
  const std::vector<double> values = stressValues();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    int mismatches = 0;
    for (const double x : values) {
      const std::string expected = printed(c.format, x);
      const std::string actual = c.ours(x);
      if (expected == actual)
        continue;
      ADD_FAILURE() << std::bit_cast<std::uint64_t>(x) << ": expected " << expected << ", got "
                    << actual;
      if (++mismatches == 10)
        break;
    }
  }
}

// Where the integer ways give way to one another and to the general conversion, and where
// rounding carries into another digit: ties at the integer and at the fourth decimal, the
// neighbours of 2^18, 2^24, 2^31, 2^32, 2^52 and 2^53, values just below powers of ten, both
// zeros, the smallest and largest floats, subnormals (of double with a float's significand too),
// doubles with one bit more than a float, nan and inf of both signs.
constexpr double kBoundaries[] = {
    0.5,
    1.5,
    2.5,
    -0.5,
    -1.5,
    0x1.8p-1,
    0x1.fffffffffffffp-2,
    0.03125,
    0.09375,
    -0.03125,
    1.03125,
    99999.96875,
    262143.96875,
    -262143.96875,
    0x1.fffffep+17,
    262144.0,
    262144.5,
    -262144.0,
    0x1.0000000000001p+18,
    16777215.0,
    16777216.0,
    16777217.0,
    16777215.5,
    double{16777216.0F},
    2147483646.5,
    2147483647.0,
    2147483647.5,
    2147483648.0,
    2147483648.5,
    -2147483647.5,
    4294967295.0,
    4294967295.5,
    4294967296.0,
    4294967296.5,
    4503599627370495.0,
    4503599627370495.5,
    4503599627370496.0,
    4503599627370497.0,
    9007199254740991.0,
    9007199254740992.0,
    9007199254740993.0,
    9007199254740994.0,
    9.5,
    99.5,
    999.5,
    9999.5,
    99999.5,
    999999.5,
    9999999.5,
    99999999.5,
    999999999.5,
    0x1.3ffffffffffffp+3,
    0x1.8fffffffffffp+6,
    0x1.869fffffffffp+16,
    0x1.7d783ffffffffp+26,
    0x1.dcd64ffffffffp+29,
    99999999.0,
    100000000.0,
    999999999.0,
    1000000000.0,
    1e10,
    9.99995,
    double{9.99995F},
    99.99995,
    double{99.99995F},
    double{9999.99995F},
    0.99995,
    double{0.99995F},
    99999.99995,
    double{99999.99995F},
    0.00005,
    double{0.00005F},
    -0.00005,
    double{-0.00005F},
    0.00015,
    double{0.00015F},
    0.000049999,
    -1.0,
    -123.456,
    double{-123.456F},
    -1e-300,
    -0.0,
    0.0,
    double{FLT_MAX},
    -double{FLT_MAX},
    0x1.fffffcp+127,
    double{FLT_MIN},
    -double{FLT_MIN},
    0x1p-149,
    -0x1p-149,
    0x1.fffffcp-127,
    0x1p-150,
    0x1p-1074,
    -0x1p-1074,
    0x1p-1045,
    0x1.fffffep-1023,
    -0x1.fffffep-1023,
    DBL_MIN,
    DBL_MAX,
    -DBL_MAX,
    1e21,
    0x1.000001p+0,
    0x1.0000008p+0,
    0x1.0000008p+4,
    -0x1.0000008p+4,
    0x1.0000000000001p+0,
    kNan,
    kNegativeNan,
    kInf,
    -kInf,
    double{spoj::kUnset},
    std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),
    std::bit_cast<double>(std::uint64_t{0xFFF0000020000000}),
};

TEST(FixedFormat, BoundariesOfTheIntegerWaysAsCPrintf) {
  for (const double x : kBoundaries) {
    SCOPED_TRACE(printed("%a", x));
    EXPECT_EQ(fixed0(x), printed("%.0f", x));
    std::string frequency;
    fixed_text::appendFrequencyFixed0(frequency, x);
    EXPECT_EQ(frequency, printed("%.0f", x));
    EXPECT_EQ(signedFixed0(x), printed("%+.0f", x));
    EXPECT_EQ(fixed4(x), printed("%.4f", x));
    // The reference conversion's own way, which the documents are compared with.
    EXPECT_EQ(reference::fixed(x, 0), printed("%.0f", x));
    EXPECT_EQ(reference::fixed(x, 0, true), printed("%+.0f", x));
    EXPECT_EQ(reference::fixed(x, 4), printed("%.4f", x));
  }
}

// The float ways, which the records' numbers take: where they give way to the general
// conversion (2^18 at four decimals, 2^31 as an integer), ties at the integer and at the fourth
// decimal, the largest tie (2^23 - 0.5), values at and just below powers of ten, both zeros, the
// smallest and largest floats, nan and inf of both signs.
constexpr float kFloatBoundaries[] = {
    0.5F,
    1.5F,
    2.5F,
    -0.5F,
    -2.5F,
    8388607.5F,
    -8388606.5F,
    8388608.0F,
    16777216.0F,
    0.03125F,
    0.09375F,
    262143.96875F,
    -262143.96875F,
    262144.0F,
    -262144.0F,
    262144.03125F,
    9.99995F,
    99.99995F,
    9999.99995F,
    0.99995F,
    0.00005F,
    -0.00005F,
    0.00015F,
    2147483520.0F,
    -2147483520.0F,
    2147483648.0F,
    -2147483648.0F,
    4294967040.0F,
    99999.5F,
    999999.5F,
    // where the count of digits changes
    9.0F,
    10.0F,
    99.0F,
    100.0F,
    999.0F,
    999.4F,
    1000.0F,
    9999.0F,
    10000.0F,
    9999.5F,
    9999.49F,
    99999.0F,
    100000.0F,
    -10000.0F,
    -99999.4F,
    999999.0F,
    1000000.0F,
    99999999.0F,
    100000000.0F,
    999.9999F,
    1000.0001F,
    0.0F,
    -0.0F,
    FLT_TRUE_MIN,
    -FLT_TRUE_MIN,
    FLT_MIN,
    FLT_MAX,
    -FLT_MAX,
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    spoj::kUnset,
};

std::string floatFixed0(const float x) {
  std::string out;
  fixed_text::appendFloatFixed0(out, x);
  return out;
}

std::string floatSignedFixed0(const float x) {
  std::string out;
  fixed_text::appendFloatSignedFixed0(out, x);
  return out;
}

std::string floatFrequencyFixed0(const float x) {
  std::string out;
  fixed_text::appendFloatFrequencyFixed0(out, x);
  return out;
}

std::string floatFixed4(const float x) {
  std::string out;
  fixed_text::appendFloatFixed4(out, x);
  return out;
}

TEST(FixedFormat, FloatsAsCPrintfOfTheWidenedValue) {
  std::vector<float> values(std::begin(kFloatBoundaries), std::end(kFloatBoundaries));
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> typical(-300000.0F, 300000.0F);
  for (int i = 0; i < 20000; ++i) {
    values.push_back(std::bit_cast<float>(bits(random)));
    values.push_back(typical(random));
  }
  for (const float x : values) {
    SCOPED_TRACE(printed("%a", double{x}));
    EXPECT_EQ(floatFixed0(x), printed("%.0f", double{x}));
    EXPECT_EQ(floatFrequencyFixed0(x), printed("%.0f", double{x}));
    EXPECT_EQ(floatSignedFixed0(x), printed("%+.0f", double{x}));
    EXPECT_EQ(floatFixed4(x), printed("%.4f", double{x}));
  }
}

// ---------------------------------------------------------------------------------------------
// Placemarks

constexpr std::string_view kExamplePlacemark =
    "<Placemark><name>#7 10501-10851 MHz</name>"
    "<description>šířka pásma: 7 MHz\npásmo A: 10498-10504 MHz\npásmo B: 10848-10854 MHz\n"
    "zisk A: 39 (-2) dBi\nzisk B: 37 (+0) dBi\npolarizace: V</description>"
    "<styleUrl>#mapradio</styleUrl>"
    "<LineString><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode>"
    "<coordinates>14.4378,50.0755,32 14.5912,50.1297,18</coordinates></LineString></Placemark>";

constexpr std::string_view kDefaultPlacemark =
    "<Placemark><name> nan-nan MHz</name>"
    "<description>šířka pásma: nan MHz\npásmo A: nan-nan MHz\npásmo B: nan-nan MHz\n"
    "zisk A: nan (+nan) dBi\nzisk B: nan (+nan) dBi\npolarizace: </description>"
    "<styleUrl>#mapradio</styleUrl>"
    "<LineString><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode>"
    "<coordinates>nan,nan,nan nan,nan,nan</coordinates></LineString></Placemark>";

Spoj withMarkupInTexts() {
  Spoj s = workedExample();
  s.label = "<#7 & \"8\">";
  s.polarization = "H'&'V\nx";
  return s;
}

constexpr std::string_view kMarkupPlacemark =
    "<Placemark><name>&lt;#7 &amp; &quot;8&quot;&gt; 10501-10851 MHz</name>"
    "<description>šířka pásma: 7 MHz\npásmo A: 10498-10504 MHz\npásmo B: 10848-10854 MHz\n"
    "zisk A: 39 (-2) dBi\nzisk B: 37 (+0) dBi\npolarizace: H&apos;&amp;&apos;V\nx</description>"
    "<styleUrl>#mapradio</styleUrl>"
    "<LineString><extrude>1</extrude><altitudeMode>relativeToGround</altitudeMode>"
    "<coordinates>14.4378,50.0755,32 14.5912,50.1297,18</coordinates></LineString></Placemark>";

using Whole = reference::TextSink;

// The bytes a Writer that is never begun writes for `spoje`: their placemarks alone.
std::string writtenPlacemarks(std::span<const Spoj> spoje) {
  Whole sink;
  kml::Writer writer(sink);
  writer.put(spoje);
  writer.flush();
  return sink.text;
}

TEST(Placemarks, WholePlacemarks) {
  struct Case {
    std::string_view what;
    Spoj (*record)();
    std::string_view expected;
  };

  const Case kCases[] = {
      {"worked example", workedExample, kExamplePlacemark},
      {"defaults", [] { return Spoj(); }, kDefaultPlacemark},
      {"markup in label and polarisation", withMarkupInTexts, kMarkupPlacemark},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Spoj record = c.record();
    EXPECT_TRUE(sameBytes(c.expected, writtenPlacemarks({&record, 1})));
    EXPECT_TRUE(sameBytes(c.expected, reference::placemark(record).toString()));
  }
}

// Nothing of one placemark reaches the next: each record written after others, and again,
// gives its own placemark's bytes.
TEST(Placemarks, EachDependsOnItsRecordAlone) {
  const std::vector<Spoj> records = {withMarkupInTexts(), Spoj(),          workedExample(),
                                     withMarkupInTexts(), workedExample(), Spoj()};
  const std::map<std::string, std::string_view> expected = {
      {workedExample().label, kExamplePlacemark},
      {Spoj().label, kDefaultPlacemark},
      {withMarkupInTexts().label, kMarkupPlacemark},
  };
  std::string whole;
  for (const Spoj& record : records)
    whole += expected.at(record.label);
  EXPECT_TRUE(sameBytes(whole, writtenPlacemarks(records)));
}

// The text of the placemark's "description" element, the same from the Writer and from the
// reference.
std::string describedAs(const Spoj& record) {
  const std::string written = writtenPlacemarks({&record, 1});
  const std::size_t begin = written.find("<description>");
  const std::size_t end = written.find("</description>");
  if (begin == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no description in " << written;
    return {};
  }
  std::string description = written.substr(begin, end + 14 - begin);
  const xml::Element placemark = reference::placemark(record);
  if (placemark.children().size() != 4) {
    ADD_FAILURE() << "placemark with " << placemark.children().size() << " children";
    return {};
  }
  EXPECT_EQ(placemark.children()[1]->toString(), description);
  return description;
}

TEST(Placemarks, BandAEdgesRoundedToFloatBandBEdgesKeptInDouble) {
  Spoj record = workedExample();
  record.freqA = 10002;
  record.freqB = 10002;
  record.bandwidthA = 1.00002F;
  record.bandwidthB = 1.00002F;
  EXPECT_EQ(describedAs(record),
            "<description>šířka pásma: 1 MHz\npásmo A: 10002-10002 MHz\n"
            "pásmo B: 10001-10003 MHz\nzisk A: 39 (-2) dBi\nzisk B: 37 (+0) dBi\n"
            "polarizace: V</description>");
}

TEST(Placemarks, GainNotesAlwaysSigned) {
  struct Case {
    float note;
    std::string_view written;
  };

  const Case kCases[] = {
      // note, written
      {-0.4F, "(-0)"},
      {0.0F, "(+0)"},
      {2.5F, "(+2)"},
      {-0.0F, "(-0)"},
      {3.5F, "(+4)"},
      {-12.6F, "(-13)"},
      {-spoj::kUnset, "(-nan)"},
      {std::numeric_limits<float>::infinity(), "(+inf)"},
  };
  // The note at end A with a fixed one at B, and the other way round.
  for (const Case& c : kCases) {
    for (const bool atA : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.written << (atA ? " at A" : " at B"));
      Spoj record = workedExample();
      (atA ? record.gainNoteA : record.gainNoteB) = c.note;
      (atA ? record.gainNoteB : record.gainNoteA) = 1;
      const std::string noteA = atA ? std::string(c.written) : "(+1)";
      const std::string noteB = atA ? "(+1)" : std::string(c.written);
      EXPECT_EQ(describedAs(record), "<description>šířka pásma: 7 MHz\npásmo A: 10498-10504 MHz\n"
                                     "pásmo B: 10848-10854 MHz\nzisk A: 39 " +
                                         noteA + " dBi\nzisk B: 37 " + noteB +
                                         " dBi\npolarizace: V</description>");
    }
  }
}

// The placemark of `record` the usual numbers' way, or nullopt where that way declines it; the
// plain way's bytes are expected of it.
std::optional<std::string> writtenTheUsualWay(const Spoj& record) {
  std::vector<char> usual(100000);
  std::vector<char> plain(100000);
  const char* const usualEnd = kml::putUsualPlacemark(usual.data(), record);
  if (usualEnd == nullptr)
    return std::nullopt;
  const char* const plainEnd = kml::putPlacemarkPlainly(plain.data(), record);
  std::string written(usual.data(), static_cast<std::size_t>(usualEnd - usual.data()));
  EXPECT_TRUE(sameBytes(
      std::string_view(plain.data(), static_cast<std::size_t>(plainEnd - plain.data())), written));
  return written;
}

// The usual numbers' way takes a record only where every number lies in its ranges, and then
// writes what the plain way writes: at the edges of the ranges, at ties, where the decimals of
// a coordinate carry into its degrees, with a coordinate's minus, where a frequency gains its
// fifth digit.
TEST(Placemarks, UsualNumbersWrittenFromTablesAsThePlainWay) {
  if (!kml::usualWayAvailable())
    GTEST_SKIP() << "the usual numbers' way needs AVX2, which this processor lacks";

  struct Case {
    std::string_view what;
    void (*change)(Spoj&);
    bool usual;
  };

  const Case kCases[] = {
      // what                         change                                          usual
      {"worked example", [](Spoj&) {}, true},
      {"degrees below 999.5", [](Spoj& s) { s.a.lon = 999.49994F; }, true},
      {"degrees at 999.5", [](Spoj& s) { s.b.lat = 999.5F; }, false},
      {"decimals carry", [](Spoj& s) { s.a.lat = 13.99996F; }, true},
      {"decimals tie to even", [](Spoj& s) { s.b.lon = 0.03125F; }, true},
      {"negative coordinate", [](Spoj& s) { s.a.lon = -14.43785F; }, true},
      {"negative zero coordinate", [](Spoj& s) { s.b.lat = -0.0F; }, true},
      {"negative degrees of two digits", [](Spoj& s) { s.a.lat = -99.99989F; }, true},
      {"negative degrees at -99.9999", [](Spoj& s) { s.b.lon = -99.9999F; }, false},
      {"negative degrees of three digits", [](Spoj& s) { s.b.lon = -122.4194F; }, false},
      {"height below 9999.5", [](Spoj& s) { s.heightA = 9999.499F; }, true},
      {"height at 9999.5", [](Spoj& s) { s.heightB = 9999.5F; }, false},
      {"negative zero height", [](Spoj& s) { s.heightA = -0.0F; }, false},
      {"gain not a number", [](Spoj& s) { s.gainA = spoj::kUnset; }, false},
      {"frequency rounded to 10000", [](Spoj& s) { s.freqA = 9999.5F; }, true},
      {"band edges of five digits and four",
       [](Spoj& s) {
         s.freqB = 10002;
         s.bandwidthB = 6;
       },
       true},
      {"band edges not rounded alike",
       [](Spoj& s) {
         s.freqA = 10002;
         s.bandwidthA = 1.00002F;
         s.freqB = 10002;
         s.bandwidthB = 1.00002F;
       },
       true},
      {"highest band edge below 99999.5",
       [](Spoj& s) {
         s.freqB = 99999.49F;
         s.bandwidthB = 0;
       },
       true},
      {"band edge rounded to 100000", [](Spoj& s) { s.freqA = 99998; }, false},
      {"low band edge below zero", [](Spoj& s) { s.bandwidthA = 30000; }, false},
      {"gain notes signed", [](Spoj& s) { s.gainNoteB = -0.4F; }, true},
      {"gain note below 99.5", [](Spoj& s) { s.gainNoteA = -99.49F; }, true},
      {"gain note at 99.5", [](Spoj& s) { s.gainNoteA = 99.5F; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Spoj record = workedExample();
    c.change(record);
    EXPECT_EQ(writtenTheUsualWay(record).has_value(), c.usual);
  }
}

// Records of the values real tables hold, drawn at random, all take the usual numbers' way.
TEST(Placemarks, RecordsOfUsualValuesTakeTheUsualWay) {
  if (!kml::usualWayAvailable())
    GTEST_SKIP() << "the usual numbers' way needs AVX2, which this processor lacks";
  std::mt19937 random(36);
  const auto uniform = [&random](float low, float high) {
    return std::uniform_real_distribution<float>(low, high)(random);
  };
  for (int i = 0; i < 5000; ++i) {
    Spoj record = workedExample();
    record.a = {uniform(-99, 180), uniform(-90, 90)};
    record.b = {uniform(-99, 180), uniform(-90, 90)};
    record.heightA = uniform(0, 300);
    record.heightB = std::round(uniform(0, 300));
    record.gainA = uniform(0, 50);
    record.gainB = std::round(uniform(0, 50));
    record.gainNoteA = uniform(-5, 5);
    record.gainNoteB = std::round(uniform(-5, 5) * 2) / 2;
    record.freqA = uniform(1000, 90000);
    record.freqB = std::round(uniform(1000, 90000));
    record.bandwidthA = uniform(1, 112);
    record.bandwidthB = std::round(uniform(1, 112));
    const std::optional<std::string> written = writtenTheUsualWay(record);
    ASSERT_TRUE(written.has_value()) << i;
  }
}

TEST(DocumentStyles, RedLineTwoPixelsWideForNormalAndHighlightedPlacemarks) {
  EXPECT_EQ(kml::Style().toString(), "<Style id=\"radio\"><LineStyle><color>ff0000aa</color>"
                                     "<width>2</width></LineStyle></Style>");
  EXPECT_EQ(kml::StyleMap().toString(),
            "<StyleMap id=\"mapradio\"><Pair><key>normal</key><styleUrl>#radio</styleUrl></Pair>"
            "<Pair><key>highlight</key><styleUrl>#radio</styleUrl></Pair></StyleMap>");
}

// ---------------------------------------------------------------------------------------------
// Documents

constexpr std::string_view kEmptyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:kml=\"http://www.opengis.net/kml/2.2\" "
    "xmlns:gx=\"http://www.google.com/kml/ext/2.2\" xmlns:atom=\"http://www.w3.org/2005/Atom\">"
    "<Document><name>VO-R/23 spoje</name>"
    "<Style id=\"radio\"><LineStyle><color>ff0000aa</color><width>2</width></LineStyle></Style>"
    "<StyleMap id=\"mapradio\"><Pair><key>normal</key><styleUrl>#radio</styleUrl></Pair>"
    "<Pair><key>highlight</key><styleUrl>#radio</styleUrl></Pair></StyleMap>"
    "</Document></kml>";

// The whole document for `spoje` from a Writer: begun, given every record, ended.
std::string written(std::span<const Spoj> spoje) {
  Whole sink;
  kml::Writer writer(sink);
  writer.begin();
  writer.put(spoje);
  writer.end();
  return sink.text;
}

TEST(Document, EmptyListGivesStyleAndStyleMapOnly) {
  EXPECT_TRUE(sameBytes(kEmptyDocument, written({})));
  EXPECT_TRUE(sameBytes(kEmptyDocument, reference::genKml({})));
}

TEST(Document, PlacemarksInTheOrderOfTheRecordsEqualOnesToo) {
  const std::vector<Spoj> spoje = {workedExample(), Spoj(), withMarkupInTexts(), workedExample()};
  const std::string golden =
      testing_support::readWhole(testing_support::sourceDir() + "/tests/data/genkml_links.kml");
  EXPECT_TRUE(sameBytes(golden, written(spoje)));
  EXPECT_TRUE(sameBytes(golden, reference::genKml(spoje)));
}

// Records of every kind the writer must handle: typical values, any float bit pattern (NaN of
// both signs, infinities, subnormals, huge values) and texts with markup and UTF-8.
std::vector<Spoj> variedRecords(std::size_t count) {
  std::vector<Spoj> spoje = {workedExample(), Spoj(), withMarkupInTexts()};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> typical(-1000.0F, 90000.0F);
  constexpr std::string_view kTexts[] = {"H", "V&H", "<\"'>", "neznámá", "", " x\ny "};
  for (std::size_t i = 0; spoje.size() < count; ++i) {
    Spoj s;
    for (float* field :
         {&s.a.lon, &s.a.lat, &s.b.lon, &s.b.lat, &s.heightA, &s.heightB, &s.gainA, &s.gainB,
          &s.gainNoteA, &s.gainNoteB, &s.freqA, &s.freqB, &s.bandwidthA, &s.bandwidthB})
      *field =
          i % 3 == 0 ? std::bit_cast<float>(static_cast<std::uint32_t>(random())) : typical(random);
    s.label = "#" + std::to_string(i) + std::string(kTexts[i % std::size(kTexts)]);
    s.polarization = kTexts[(i / 2) % std::size(kTexts)];
    spoje.push_back(s);
  }
  return spoje;
}

// The Writer writes each placemark straight into its chunk; the result must be the text of the
// reference's whole tree, built at once.
TEST(Document, SameBytesAsTheReferenceTree) {
  const std::vector<Spoj> spoje = variedRecords(3000);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4}, spoje.size()}) {
    SCOPED_TRACE(count);
    const std::vector<Spoj> first(spoje.begin(), spoje.begin() + static_cast<long>(count));
    EXPECT_TRUE(sameBytes(reference::genKml(first), written(first)));
  }
}

// Keeps the bytes of each chunk and leaves another one in its place, now none and now a small
// one, as a sink that writes one chunk while the next is filled would.
class Collect : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override {
    text.append(chunk.bytes.get(), chunk.size);
    kml::Chunk other;
    if (++chunks % 2 == 0) {
      other.capacity = 3;
      other.bytes = std::make_unique<char[]>(other.capacity);
    }
    chunk = std::move(other);
  }

  std::string text;
  std::size_t chunks = 0;
};

// The longest numbers and escapes a placemark can hold. A chunk of size 1 is allocated to the
// exact room a placemark needs, so a byte written beyond it is seen by the address sanitizer,
// and in every build by the writer's own check, which stops the program.
Spoj longestRecord() {
  Spoj s;
  for (float* field :
       {&s.a.lon, &s.a.lat, &s.b.lon, &s.b.lat, &s.heightA, &s.heightB, &s.gainA, &s.gainB,
        &s.gainNoteA, &s.gainNoteB, &s.freqA, &s.freqB, &s.bandwidthA, &s.bandwidthB})
    *field = -FLT_MAX;
  s.bandwidthA = FLT_MAX;
  s.bandwidthB = FLT_MAX;
  s.label = std::string(100, '"');
  s.polarization = std::string(100, '\'');
  return s;
}

TEST(KmlWriter, ChunksOfAnySizeMakeTheWholeDocument) {
  std::vector<Spoj> spoje = variedRecords(300);
  spoje.push_back(longestRecord());
  const std::string whole = reference::genKml(spoje);
  const std::span<const Spoj> all(spoje);
  for (const std::size_t chunkSize : {std::size_t{1}, std::size_t{100}, std::size_t{4096},
                                      std::size_t{1} << 20, kml::kChunkSize}) {
    SCOPED_TRACE(chunkSize);
    Collect sink;
    kml::Writer writer(sink, chunkSize);
    writer.begin();
    writer.put(all.first(100));
    writer.put({});
    writer.put(all.subspan(100));
    writer.end();
    EXPECT_TRUE(sameBytes(whole, sink.text));
    EXPECT_GE(sink.chunks, whole.size() / std::max(chunkSize, std::size_t{6000}));
  }
}

// Runs of placemarks written by a Writer of their own, as another thread does, and put in
// their place between the chunks of the Writer that begins and ends the document.
TEST(KmlWriter, RunsWrittenApartFitInPlace) {
  const std::vector<Spoj> spoje = variedRecords(300);
  const std::string whole = reference::genKml(spoje);
  const std::span<const Spoj> all(spoje);
  for (const std::size_t chunkSize : {std::size_t{1}, std::size_t{4096}, kml::kChunkSize}) {
    SCOPED_TRACE(chunkSize);
    Collect ends;
    Collect runs;
    kml::Writer framing(ends, chunkSize);
    kml::Writer apart(runs, chunkSize);
    std::string document;
    const auto move = [&document](Collect& from) { document += std::exchange(from.text, {}); };
    framing.begin();
    framing.flush();
    move(ends);
    apart.put(all.first(100));
    apart.flush();
    move(runs);
    framing.put(all.subspan(100, 100));
    framing.flush();
    move(ends);
    apart.put(all.subspan(200));
    apart.flush();
    const std::size_t chunks = runs.chunks;
    apart.flush();
    EXPECT_EQ(runs.chunks, chunks);
    move(runs);
    framing.end();
    move(ends);
    EXPECT_TRUE(sameBytes(whole, document));
  }
}

} // namespace
