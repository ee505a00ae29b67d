// SPDX-License-Identifier: MIT
// toFloat and dmsToFloat: accepted forms, exact values, refused texts.

#include "common/expect_failure.h"
#include "failure/failure.h"
#include "tabulka/number.h"
#include "tabulka/number_seam.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tabulka::dmsToFloat;
using tabulka::toFloat;
using tabulka::toFloatInRow;
using testing_support::expectFailure;

constexpr long double kInfinity = std::numeric_limits<long double>::infinity();
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

// Equal values with equal signs: negative zero is told from zero, and NaN equals a NaN of the
// same sign (the sign shows in the printed output).
bool sameValue(long double a, long double b) {
  if (std::signbit(a) != std::signbit(b))
    return false;
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b);
  return a == b;
}

// A text that is refused, with the kind name and the full message of its failure. Every such
// failure belongs to the Exception family and is raised under the driver's name.
struct Refusal {
  std::string_view text;
  std::string_view kind;
  std::string_view message;
};

// What a conversion gave: its value, or the kind and message of its failure.
struct Outcome {
  bool failed = false;
  long double value = 0;
  std::string kind;
  std::string message;
};

template <class Convert> Outcome outcomeOf(Convert convert, std::string_view text) {
  try {
    return {false, convert(text), {}, {}};
  } catch (const failure::Exception& e) {
    return {true, 0, std::string(e.kind()), e.message()};
  }
}

void expectSameOutcome(const Outcome& expected, const Outcome& actual) {
  EXPECT_EQ(actual.failed, expected.failed);
  EXPECT_EQ(actual.kind, expected.kind);
  EXPECT_EQ(actual.message, expected.message);
  EXPECT_TRUE(sameValue(actual.value, expected.value))
      << actual.value << " instead of " << expected.value;
}

// A no-break space: not ASCII, so it sends a text through the Unicode library, and neither a
// digit nor a plain space, so it changes neither a number nor a dd mm ss match.
constexpr std::string_view kNoBreakSpace = "\u00A0";

struct Accepted {
  std::string_view text;
  long double value;
};

constexpr Accepted kAccepted[] = {
    // text                       value
    {"12,5", 12.5L},
    {"12.5", 12.5L},
    {" 12,5 ", 12.5L},
    {"1 234,5", 1234.5L},
    {"\t7\t", 7.0L},
    {"-12,5", -12.5L},
    {"+12,5", 12.5L},
    {".5", 0.5L},
    {"5.", 5.0L},
    {"00012", 12.0L},
    {"1e3", 1000.0L},
    {"1E+3", 1000.0L},
    {"25e-1", 2.5L},
    {"1_000", 1000.0L},
    {"1_2.5_0", 12.5L},
    {"1.234", 1.234L},
    {"0,1", 0.1L},
    {"i5", 5.0L},
    {"in5", 5.0L},
    {"-i5", -5.0L},
    {"-0", -0.0L},
    {"0", 0.0L},
    {"+0", 0.0L},
    {"-0,0", -0.0L},
    {"0e5000", 0.0L},
    {"0.000e-99999", 0.0L},
    // Exponent digits past the ninth no longer count; leading zeros keep it small.
    {"1e0000000000000000000001", 10.0L},
    {"inf", kInfinity},
    {"INF", kInfinity},
    {"-inf", -kInfinity},
    {"-InF", -kInfinity},
    {"nan", kNaN},
    {"NaN", kNaN},
    {"-nan", kNaN},
    {"0x1p16383", 0x1p16383L},
};

TEST(ToFloat, AcceptedNotations) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(sameValue(toFloat(c.text), c.value));
  }
}

// The digits are gathered into two whole numbers, joined by one multiplication and one
// addition, and scaled by powers of ten one after another, each step rounded to the extended
// format. Now and then the last bit differs from the correctly rounded value, and it must.
struct StepwiseCase {
  std::string_view text;
  long double value;
  long double correctlyRounded;
};

constexpr StepwiseCase kStepwise[] = {
    // text                             value                       correctly rounded
    {"16,37", 0x8.2f5c28f5c28f5c2p+1L, 16.37L},
    {"0,49", 0xf.ae147ae147ae147p-5L, 0.49L},
    {"0,10", 0xc.cccccccccccccccp-7L, 0.1L},
    {"9,79e-99", 0xa.b4e33b9ab62efefp-329L, 9.79e-99L},
    {"1e-50", 0xe.f73d256a5c0f77cp-170L, 1e-50L},
    {"123456789012345678901234567890", 0xc.77487fb61b9f078p+93L, 123456789012345678901234567890.0L},
    // The midpoint between two floats in 23 digits: the float stored differs too, and the
    // document's fourth decimal with it (2574.4348, where a correct rounding gives 2574.4351).
    {"2574.4349365234375000000", 0xa.0e6f57fffffffffp+8L, 0xa.0e6f58p+8L},
};

TEST(ToFloat, ExtendedFormatStepByStep) {
  for (const StepwiseCase& c : kStepwise) {
    SCOPED_TRACE(c.text);
    const long double value = toFloat(c.text);
    EXPECT_EQ(value, c.value);
    EXPECT_NE(value, c.correctlyRounded);
  }
}

// The first whole number takes digits while it is below 14073748835531, the second one nine
// more; later digits only count in the exponent. Each text here would give another value with
// a limit one digit longer or shorter (or with <= in place of <).
constexpr Accepted kDigitLimits[] = {
    // text                          value
    {"14073748835531,3909960308", 0xc.cccccccccb64186p+40L},
    {"4766299447460547427019", 0x8.130d89f43a9453dp+69L},
    {"5826980134110561670113", 0x9.df0cc03a7a306c9p+69L},
    {"28235741629986498403297", 0xb.f553430a343c9fbp+71L},
    {"729290581070970096168979", 0x9.a6eebef30f28ec8p+76L},
};

TEST(ToFloat, SignificantDigitsUpToTheLimits) {
  for (const Accepted& c : kDigitLimits) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(toFloat(c.text), c.value);
  }
}

TEST(ToFloat, ScaledBeforeRoundingToSinglePrecision) {
  // Rounded to single precision first, 16.37 times 1000 would be 16370.0009765625.
  EXPECT_EQ(static_cast<float>(toFloat("16,37") * 1000), 16370.0f);
  EXPECT_EQ(static_cast<float>(toFloat("17,712") * 1000), 17712.0f);
}

TEST(ToFloat, OutOfSinglePrecisionRangeIsNoFailure) {
  EXPECT_EQ(static_cast<float>(toFloat("1e40")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(static_cast<float>(toFloat("1e-50")), 0.0f);
}

constexpr Accepted kHexadecimal[] = {
    // text                                  value
    {"0x1.8p1", 3.0L},
    {"0X1.8P1", 3.0L},
    {"-0x1.8p1", -3.0L},
    {"0x1P-1", 0.5L},
    {"0xFFp-4", 15.9375L},
    {"0x1_0p+0", 16.0L},
    {"0x.8p1", 1.0L},
    {"0x0.00000000000000001p64", 0.0625L},
    // Longer than 64 bits: rounded to nearest, ties to even.
    {"0x1.0000000000000001p0", 1.0L},
    {"0x1.0000000000000003p0", 0x1.0000000000000004p0L},
    {"0x1.00000000000000010000001p0", 0x1.0000000000000002p0L},
    {"0x1.ffffffffffffffff8p0", 2.0L},
    {"0x123456789abcdef01p0", 0x123456789abcdef00p0L},
    {"0x123456789abcdef03p0", 0x123456789abcdef04p0L},
    {"0x1p-16445", 0x1p-16445L},
    {"0x1p-16446", 0.0L},
};

TEST(ToFloat, HexadecimalForm) {
  for (const Accepted& c : kHexadecimal) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(sameValue(toFloat(c.text), c.value));
  }
}

constexpr Accepted kCompatibilityForms[] = {
    // text                                 value
    {"\uFF11\uFF12\uFF0C\uFF15", 12.5L}, // full-width digits and comma
    {"\uFF11\uFF12\uFF0E\uFF15", 12.5L}, // full-width full stop
    {"\uFF0D\uFF15", -5.0L},             // full-width hyphen-minus
    {"\uFF11\uFF45\uFF13", 1000.0L},     // full-width e
    {"1\u00A0234,5", 1234.5L},           // no-break space
    {"1\u202F234,5", 1234.5L},           // narrow no-break space
    {"1\u3000234", 1234.0L},             // ideographic space
    {"10\u00B2", 102.0L},                // superscript two
    {"\u2082\u2085", 25.0L},             // subscript digits
};

TEST(ToFloat, CompatibilityFormsBecomeAscii) {
  for (const Accepted& c : kCompatibilityForms) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(sameValue(toFloat(c.text), c.value));
  }
}

constexpr std::string_view kConv = "ConvException";
constexpr std::string_view kUnicode = "UnicodeException";
constexpr std::string_view kNothingLeft = "Floating point conversion error for input \"\".";

constexpr Refusal kRefused[] = {
    // text          kind      message
    {"", kConv, kNothingLeft},
    {"   ", kConv, kNothingLeft},
    {"\t", kConv, kNothingLeft},
    {"+", kConv, kNothingLeft},
    {"-", kConv, kNothingLeft},
    {"i", kConv, kNothingLeft},
    {"In", kConv, kNothingLeft},
    {"-i", kConv, kNothingLeft},
    {"-in", kConv, kNothingLeft},
    {".", kConv, "no digits seen"},
    {"abc", kConv, "no digits seen"},
    {"+inf", kConv, "no digits seen"},
    {"--5", kConv, "no digits seen"},
    {"\u22125", kConv, "no digits seen"}, // the minus sign U+2212 is no sign here
    {"1e", kConv, "Unexpected end of input"},
    {"1e+", kConv, "No digits seen."},
    {"1e-", kConv, "No digits seen."},
    {"1ex", kConv, "No digits seen."},
    {"na", kConv, "error converting input to floating point"},
    {"-n", kConv, "error converting input to floating point"},
    {"nab", kConv, "error converting input to floating point"},
    {"1e5000", kConv, "Range error"},
    {"1e4933", kConv, "Range error"},
    {"1e-5000", kConv, "Range error"},
    {"1e-4951", kConv, "Range error"},
    {"1e9999999999999999999999999", kConv, "Range error"},
    {"0,1e-9999999999999999999999999", kConv, "Range error"},
    {"0x1p16384", kConv, "Range error"},
    {"0x", kConv, kNothingLeft},
    {"0xg", kConv, "Floating point conversion error for input \"g\"."},
    {"0x.p1", kConv, "Floating point conversion error for input \"p1\"."},
    {"0x1", kConv, "Floating point parsing: exponent is required for input \"\"."},
    {"0x1.8", kConv, "Floating point parsing: exponent is required for input \"\"."},
    {"0x1z", kConv, "Floating point parsing: exponent is required for input \"z\"."},
    {"0x1p", kConv, "Error converting input to floating point"},
    {"0x1p+", kConv, "Error converting input to floating point"},
    {"0x1pz", kConv, "Error converting input to floating point"},
    {"1,234.5", kConv, "Unexpected '.' when converting from type string to type float"},
    {"1,2,3", kConv, "Unexpected '.' when converting from type string to type float"},
    {"0_5", kConv, "Unexpected '_' when converting from type string to type float"},
    {"1__0", kConv, "Unexpected '_' when converting from type string to type float"},
    {"infinity", kConv, "Unexpected 'i' when converting from type string to type float"},
    {"nanx", kConv, "Unexpected 'x' when converting from type string to type float"},
    {"12abc", kConv, "Unexpected 'a' when converting from type string to type float"},
    {"12\n", kConv, "Unexpected '\\x0A' when converting from type string to type float"},
    {"5-", kConv, "Unexpected '-' when converting from type string to type float"},
    {"12\u00E9", kConv, "Unexpected '\u00E9' when converting from type string to type float"},
    {"1\U0001F4E1", kConv,
     "Unexpected '\U0001F4E1' when converting from type string to type float"},
    {"\xff", kUnicode, "invalid UTF-8 sequence"},
    {"12\x80", kUnicode, "invalid UTF-8 sequence"},
    {"1\xc3", kUnicode, "invalid UTF-8 sequence"},
    {"\xc0\xaf", kUnicode, "invalid UTF-8 sequence"},
    {"\xed\xa0\x80", kUnicode, "invalid UTF-8 sequence"},
    {"\uFF11\xff", kUnicode, "invalid UTF-8 sequence"},
};

TEST(ToFloat, RefusedTexts) {
  for (const Refusal& c : kRefused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expectFailure<failure::Exception>([&] { toFloat(c.text); }, c.message, "trasomap"),
              c.kind);
  }
}

TEST(ToFloat, LongTextsAreConvertedLikeShortOnes) {
  EXPECT_EQ(toFloat(std::string(100, '0') + "1,5"), 1.5L);
  EXPECT_EQ(toFloat("1" + std::string(100, ' ') + "2"), 12.0L);
  EXPECT_EQ(toFloat(std::string(80, ' ') + "\uFF11" + std::string(80, '\t')), 1.0L);
  expectFailure<failure::ConvException>(
      [] { toFloat(std::string(70, ' ') + "1,2x"); },
      "Unexpected 'x' when converting from type string to type float", "trasomap");
}

TEST(ToFloat, WholeNumbersBelowTwoToTheTwentyFourAreExact) {
  constexpr std::uint32_t kLimit = std::uint32_t{1} << 24;
  for (std::uint32_t n = 0; n < kLimit; n += n < 1000 ? 1 : 251) {
    const std::string text = std::to_string(n);
    ASSERT_EQ(toFloat(text), static_cast<long double>(n)) << text;
  }
  EXPECT_EQ(static_cast<float>(toFloat("16777215")), 16777215.0f);
}

// Random texts over the characters that matter, compared with the same text after a no-break
// space (which the preparation removes) has sent it through the Unicode normalisation.
TEST(ToFloat, AsciiTextGivesWhatNormalisedTextGives) {
  constexpr std::string_view kAlphabet = "0123456789012345 ,.\t+-eExXpPiInNfFaA_";
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t i = length(random); i > 0; --i)
      text += kAlphabet[pick(random)];
    std::string spaced = text;
    spaced.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random),
                  kNoBreakSpace);
    SCOPED_TRACE(text);
    expectSameOutcome(outcomeOf(toFloat, text), outcomeOf(toFloat, spaced));
  }
}

// Plain decimals, the usual field, are read in one pass of their own; the same text after a
// no-break space takes the general way through the Unicode normalisation. Numbers of up to
// twenty digits, so that both sides of the fourteen digits taken in one pass are covered, with
// the decimal separator at every place, leading zeros, signs and spaces.
TEST(ToFloat, PlainDecimalsGiveWhatNormalisedTextGives) {
  std::mt19937 random(20240702);
  std::uniform_int_distribution<std::size_t> digitCount(1, 20);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> choice(0, 7);
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    const std::size_t count = digitCount(random);
    for (std::size_t i = 0; i < count; ++i)
      text += static_cast<char>('0' + (choice(random) == 0 ? 0 : digit(random)));
    if (choice(random) != 0) {
      const std::size_t place = std::uniform_int_distribution<std::size_t>(0, count)(random);
      text.insert(place, 1, choice(random) < 4 ? ',' : '.');
    }
    if (choice(random) < 3)
      text.insert(0, 1, '-');
    if (choice(random) == 0)
      text.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random), 1,
                  choice(random) < 4 ? ' ' : '\t');
    std::string spaced = text;
    spaced.insert(std::uniform_int_distribution<std::size_t>(0, text.size())(random),
                  kNoBreakSpace);
    SCOPED_TRACE(text);
    const Outcome plain = outcomeOf(toFloat, text);
    ASSERT_FALSE(plain.failed) << plain.message;
    expectSameOutcome(outcomeOf(toFloat, spaced), plain);
  }
}

// The ten bytes of an extended value: equal values may still differ in sign or in NaN's bits.
bool sameBits(long double a, long double b) {
  return std::memcmp(&a, &b, 10) == 0;
}

// A value as printf's %La writes it: every bit of the significand shows.
std::string hexOf(long double value) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%La", value);
  return text.data();
}

using tabulka::seam::InRowWay;

constexpr InRowWay kInRowWays[] = {InRowWay::kWords, InRowWay::kVector};

const char* nameOf(InRowWay way) {
  return way == InRowWay::kWords ? "the words" : "the vector register";
}

// A cell as a row holds it: more bytes behind it, digits, so that a read past its end would
// change its value.
constexpr std::string_view kDigitsBehind = "0123456789012345";

// toFloat and its general way give the same value to the bit, or the same failure.
void expectAsGeneralWay(std::string_view text) {
  SCOPED_TRACE(testing::Message() << '"' << text << "\" (" << text.size() << " bytes)");
  const Outcome fast = outcomeOf(toFloat, text);
  const Outcome general = outcomeOf(tabulka::seam::exactToFloat, text);
  expectSameOutcome(general, fast);
  EXPECT_TRUE(sameBits(fast.value, general.value));
}

// The edges of the fast ways: the eight bytes read at once, the nineteen digits whose whole
// number is exact, the signed and unsigned conversions, and everything that must be left to
// the general way.
constexpr std::string_view kFastWayEdges[] = {
    // Digits around fourteen, fifteen (the first whole number's limit), nineteen and twenty.
    "99999999999999",
    "14073748835531",
    "14073748835530,9",
    "140737488355319",
    "999999999999999",
    "9999999999999999999",
    "99999999999999999999",
    "1000000000000000000,0",
    "1,000000000000000000",
    // 2^53, 2^63 and 2^64 and their neighbours.
    "9007199254740991",
    "9007199254740992",
    "9007199254740993",
    "-9007199254740993",
    "900719925474099,3",
    "9223372036854775807",
    "9223372036854775808",
    "922337203685477580,9",
    "18446744073709551615",
    "18446744073709551616",
    "18446744073709551617",
    "1844674407370955161,5",
    "-1844674407370955161.7",
    // Many decimals; nineteen digits after a point are the most one pass takes.
    "0,1234567890123456789",
    "0.00000000000000000001",
    ",1234567",
    ".1234567",
    "1,2345678",
    "1.0000000",
    "0.00000001",
    "0,0000001",
    "9.9999999",
    "-9.999999",
    "-.1234567",
    "-,12345678",
    "1234567.",
    "1234567,",
    "3,14159265358979323846",
    // Eight digits, the most the word takes, with and without a sign, and one more.
    "12345678",
    "99999999",
    "-1234567",
    "-9999999",
    "-12345678",
    "123456789",
    // Nine to sixteen bytes, the two words: the point in either word and at each end, a sign,
    // sixteen digits and seventeen bytes, and a second point or sign in the other word.
    "14.1234567",
    "-49,123456",
    "123456789.",
    ".123456789",
    "12345678.9",
    "1234567.89",
    "-1234567.8",
    "9999999999999999",
    "-999999999999999",
    "-99999999999999.9",
    "99999999.9999999",
    "9,99999999999999",
    "1.23456789012345",
    "12345.678.9",
    "1.2345678.9",
    "12345678-9",
    "1234,5678 9",
    // Leading zeros, zeros and signed zeros.
    "00000000",
    "00000001",
    "007",
    "-007,50",
    "0000000000000000000000001",
    "0",
    "-0",
    "-0,0",
    "-0.",
    "-.0",
    ".0",
    "0.",
    "-00000,0000000",
    // Points and signs alone or misplaced.
    ".5",
    "5.",
    ",",
    ".",
    "-",
    "-.",
    "-,",
    "--5",
    "5-",
    "-5-",
    "1-2",
    "1.2.3",
    "1,2,3",
    "1.,2",
    ",.",
    "+5",
    "+-5",
    "-+5",
    // Spaces and tabs inside, in front and behind.
    " 5",
    "5 ",
    "1 2",
    "\t-1\t",
    "- 1",
    " - 1 , 5 ",
    "1\t2.5",
    "1234567 ",
    " 1234567",
    "12 345 678,5",
    // Neighbours of the digits, the point and the sign among the bytes.
    "/",
    ":",
    "1/2",
    "12:5",
    "1234567/",
    "/1234567",
    "1*2",
    "1+2",
    "1;2",
    "1\"2",
    // Other notations, which the general way reads.
    "1e5",
    "1E5",
    "-1e-5",
    "0x10",
    "0x1p3",
    "1_0",
    "inf",
    "-inf",
    "nan",
    "-nan",
    "i5",
    // Bytes that are no ASCII: compatibility forms, a bad byte, a byte of a digit's low bits.
    "1\u00A02",
    "\uFF15",
    "1\xff",
    "\xff",
    "1\xb0"
    "2",
    "1234567\xb9",
    "\xb1\xb2",
    // A high byte in front of a digit or a point, which its sum may carry into.
    "\xff"
    "9",
    "\xba"
    "9.5",
    "1\xff"
    ".",
    "12\xbf"
    "9999",
    // An empty text.
    "",
};

TEST(ToFloat, FastWaysGiveWhatTheGeneralWayGives) {
  for (const std::string_view text : kFastWayEdges)
    expectAsGeneralWay(text);
  // Bytes of zero inside a text are no digits.
  for (const std::string_view text : {std::string_view("1\0", 2), std::string_view("\0", 1),
                                      std::string_view("12\0"
                                                       "45678",
                                                       8)})
    expectAsGeneralWay(text);
}

// The usual cells of the tables, with the values that the stepwise arithmetic gives them,
// worked out with exact rationals apart from the program: the digits' whole number times ten
// to the power -4, or -2 and then -1 (coordinates of six and seven decimals: -4, -2, then -1),
// each rounded to 64 significant bits.
constexpr Accepted kUsualCells[] = {
    // text          value
    {"13.4426", 0xd.714e3bcd35a8588p+0L},
    {"50,9163", 0xc.baa4a8c154c985fp+2L},
    {"69", 69.0L},
    {"-0,5", -0.5L},
    {"12846", 12846.0L},
    {"71095.5", 71095.5L},
    {"12,846", 0xc.d89374bc6a7ef9dp+0L},
    {"30,1", 0xf.0cccccccccccccdp+1L},
    {"2.5", 2.5L},
    {"50,9163154", 0xcbaa4e958f48ddbfp-58L},
    {"13.340375", 0xd5722d0e56041893p-60L},
    {"-17,0686661", -0x888ca0cfeec03c9bp-59L},
};

// Alone and in a row, and taken by each fast way of the processor: none of them leaves a usual
// cell to the general way, which would give the same value, only slower.
TEST(ToFloat, UsualCells) {
  for (const Accepted& c : kUsualCells) {
    SCOPED_TRACE(c.text);
    const long double alone = toFloat(c.text);
    EXPECT_TRUE(sameBits(alone, c.value)) << hexOf(alone) << " instead of " << hexOf(c.value);
    expectAsGeneralWay(c.text);
    const std::string row = std::string(c.text) + std::string(kDigitsBehind);
    const std::string_view cell(row.data(), c.text.size());
    for (const InRowWay way : kInRowWays) {
      if (!tabulka::seam::available(way))
        continue;
      SCOPED_TRACE(nameOf(way));
      const std::optional<long double> fast =
          tabulka::seam::fastToFloatInRow(cell, row.data() + row.size(), way);
      ASSERT_TRUE(fast.has_value()) << "left to the general way";
      EXPECT_TRUE(sameBits(*fast, c.value)) << hexOf(*fast) << " instead of " << hexOf(c.value);
    }
  }
}

// Every text of up to seventeen bytes over the digits, the two points, the minus sign and a
// space is drawn at random many times over, so that each way of the one word or the two words
// read at once is taken.
TEST(ToFloat, ShortTextsGiveWhatTheGeneralWayGives) {
  constexpr std::string_view kAlphabet = "0123456789012345678901234567890123456789.,-- ";
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> length(1, 17);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (std::size_t i = length(random); i > 0; --i)
      text += kAlphabet[pick(random)];
    const Outcome fast = outcomeOf(toFloat, text);
    const Outcome general = outcomeOf(tabulka::seam::exactToFloat, text);
    if (fast.failed != general.failed || fast.message != general.message ||
        !sameBits(fast.value, general.value)) {
      ADD_FAILURE() << '"' << text << "\" differs from the general way";
      return;
    }
    // Each fast way in a row, forced: the general way's value, or nothing.
    const std::string row = text + std::string(kDigitsBehind);
    for (const InRowWay way : kInRowWays) {
      if (!tabulka::seam::available(way))
        continue;
      const std::optional<long double> inRow =
          tabulka::seam::fastToFloatInRow({row.data(), text.size()}, row.data() + row.size(), way);
      if (inRow && (general.failed || !sameBits(*inRow, general.value))) {
        ADD_FAILURE() << '"' << text << "\" in a row differs from the general way in "
                      << nameOf(way) << ": " << hexOf(*inRow) << " instead of "
                      << hexOf(general.value);
        return;
      }
    }
  }
}

// A cell read on into the bytes behind it, as the row conversion reads it, gives what the cell
// alone gives: whatever follows, a digit, a point, a sign, a space or a byte that is not ASCII.
TEST(ToFloat, CellInRowGivesWhatTheCellAloneGives) {
  constexpr std::string_view kAfter[] = {"",
                                         ";",
                                         "9",
                                         "12345678",
                                         ".5",
                                         ",,",
                                         "-1",
                                         " 7",
                                         "\xff\x80",
                                         "0123456789",
                                         std::string_view("\0\0\0\0\0\0\0\0", 8)};
  std::vector<std::string_view> cells(std::begin(kFastWayEdges), std::end(kFastWayEdges));
  for (const Accepted& c : kUsualCells)
    cells.push_back(c.text);
  for (const std::string_view cell : cells)
    for (const std::string_view after : kAfter) {
      const std::string row = std::string(cell) + std::string(after);
      SCOPED_TRACE(testing::Message() << '"' << cell << "\" before \"" << after << '"');
      const char* const end = row.data() + row.size();
      const Outcome inRow =
          outcomeOf([end](std::string_view text) { return toFloatInRow(text, end); },
                    {row.data(), cell.size()});
      const Outcome alone = outcomeOf(toFloat, cell);
      expectSameOutcome(alone, inRow);
      EXPECT_TRUE(sameBits(inRow.value, alone.value));
    }
}

struct DmsCase {
  std::string_view text;
  float value;
};

constexpr DmsCase kDms[] = {
    // text                     value
    {"49 12 30", 49.20833587646484375f},
    {"49 75 00", 50.25f},
    {"-16 30 00", 16.5f},
    {"00 00 00", 0.0f},
    {"99 99 99", 100.67749786376953125f},
    // Three degree digits are taken whole.
    {"114 25 36", 114.426666259765625f},
    {"1234 56 78", 234.9550018310546875f},
    // The leftmost match.
    {"8 30 00 12", 30.00333404541015625f},
    // Division in single precision would give 11.0333328247...
    {"10 62 00", 11.03333377838134765625f},
    // One rounding at the end instead of two would give 10.01694488525390625.
    {"10 01 01", 10.01694393157958984375f},
    // Through the regular-expression search.
    {"49 12 30\u2033", 49.20833587646484375f},
    {"\uFF2E 49 12 30", 49.20833587646484375f},
    // A bad byte after the match does not matter.
    {"49 12 30\xff", 49.20833587646484375f},
};

TEST(DmsToFloat, AcceptedPositions) {
  for (const DmsCase& c : kDms) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dmsToFloat(c.text), c.value);
  }
}

// Seconds with a decimal fraction. The values follow the stated arithmetic with exact rationals,
// each step rounded to 64 or 24 significant bits, done apart from the program; every power of
// ten the number conversion multiplies by rounded to 64 bits first.
constexpr DmsCase kFractionalSeconds[] = {
    // text                                          value
    {"50 04 31.8", 50.07550048828125f},
    {"N 49 12 30.5 E", 49.20847320556640625f},
    {"49 12 30,5", 49.20847320556640625f},
    {"014 25 36.25", 14.4267368316650390625f},
    {"49 12 59.999999", 49.21666717529296875f},
    {"N 49 12 30.123456789012345678901234567890 E", 49.208370208740234375f},
    // No digit after the separator, or no separator: whole seconds.
    {"49 12 30.", 49.20833587646484375f},
    {"49 12 30,", 49.20833587646484375f},
    {"49 12 305", 49.20833587646484375f},
    {"49 12 30.\uFF15", 49.20833587646484375f},
    // The fraction ends at its first character other than an ASCII digit.
    {"49 12 30.5.7", 49.20847320556640625f},
    {"49 12 30,5 E", 49.20847320556640625f},
};

// Each text as it is and with a no-break space in front, which sends it through the regular
// expression; both give the same single-precision value, bit for bit.
TEST(DmsToFloat, SecondsKeepTheirFraction) {
  for (const DmsCase& c : kFractionalSeconds) {
    for (const std::string& text :
         {std::string(c.text), std::string(kNoBreakSpace) + std::string(c.text)}) {
      SCOPED_TRACE(text);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(dmsToFloat(text)),
                std::bit_cast<std::uint32_t>(c.value));
    }
  }
}

// A fraction is read by the number conversion, which refuses a value that vanishes: seconds of
// 00 with five thousand zeros before a 1 are below the smallest extended value.
TEST(DmsToFloat, SecondsThatVanishAreRefused) {
  const std::string fraction = std::string(5000, '0') + "1";
  for (const std::string& text : {"49 12 00." + fraction, "\u00A049 12 00," + fraction}) {
    SCOPED_TRACE(text.substr(0, 16));
    EXPECT_EQ(
        expectFailure<failure::Exception>([&] { dmsToFloat(text); }, "Range error", "trasomap"),
        kConv);
  }
}

constexpr std::string_view kNoPosition = "špatný formát polohy (očekáváno dd mm ss)";

constexpr Refusal kDmsRefused[] = {
    // text          kind                message
    {"", "Exception", kNoPosition},
    {"8 30 00", "Exception", kNoPosition},
    {"49  12 30", "Exception", kNoPosition},
    {"49\t12 30", "Exception", kNoPosition},
    {"49°12'30", "Exception", kNoPosition},
    {"49 12 3", "Exception", kNoPosition},
    {"\uFF14\uFF19 12 30", kConv, "no digits seen"},
    {"\u0661\u0662 12 30", kConv, "no digits seen"},
    {"4\u0669 12 30", kConv, "Unexpected '\u0669' when converting from type string to type float"},
    {"49 1\u0662 30", kConv, "Unexpected '\u0662' when converting from type string to type float"},
    // Bad bytes where the search has to look refuse the text as not UTF-8.
    {"\xff", kUnicode, "invalid UTF-8 sequence"},
    {"\xff"
     "49 12 30",
     kUnicode, "invalid UTF-8 sequence"},
    {"49 12 3\xff", kUnicode, "invalid UTF-8 sequence"},
};

TEST(DmsToFloat, RefusedTexts) {
  for (const Refusal& c : kDmsRefused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expectFailure<failure::Exception>([&] { dmsToFloat(c.text); }, c.message, "trasomap"),
              c.kind);
  }
}

// dmsToFloat and the regular-expression search give the same value to the bit, or the same
// failure.
void expectAsSearch(std::string_view text) {
  SCOPED_TRACE(testing::Message() << '"' << text << "\" (" << text.size() << " bytes)");
  const auto convert = [](std::string_view t) -> long double { return dmsToFloat(t); };
  const auto search = [](std::string_view t) -> long double {
    return tabulka::seam::dmsToFloatBySearch(t);
  };
  expectSameOutcome(outcomeOf(search, text), outcomeOf(convert, text));
}

// The edges of the search eight bytes at a time: where the group stands, what stands in front
// of it and behind it, texts of seven to nine bytes, fractions as long as one pass takes and
// longer, and characters other than ASCII before, inside and after the group.
constexpr std::string_view kDmsEdges[] = {
    "49 12 30",
    "E 13 26 33",
    "N 49 35 17.5",
    "13 20 25.1",
    "50 50 26.2",
    "114 25 36",
    "1234 56 78",
    "8 30 00 12",
    "x49 12 30",
    "9 12 30",
    "49 12 3",
    "49 12 30,",
    "49 12 30.",
    "49 12 301",
    "12 34 56 78 90",
    "abcdefgh 49 12 30",
    "abcdefghi49 12 30",
    "abcdefghijklmnop 149 12 30.25",
    "N 0049 12 30",
    "1 2 3 4 5 6 7 8 9 10 20 30",
    "49 12 30.1234567890123456",
    "49 12 30.12345678901234567",
    "00 00 00.0000000000000000001",
    "99 99 99.9999999999999999",
    "49 12 59.99999999999999999999",
    "49 12 30.5.7",
    "49 12 30,5 E",
    "49 1a 30",
    "49 12 30\t",
    "4 9 12 30 1",
    "  49 12 30  ",
    "-16 30 00",
    // Not ASCII: after the group, in front of it, inside it, and no group at all.
    "49 12 30\u2033",
    "\u2033 49 12 30",
    "\u00A049 12 30",
    "49 12 30\xff",
    "\xff",
    "\xff 49 12 30",
    "\u0664\u0669 12 30",
    "4\u0669 12 30",
    "\u0664"
    "49 12 30",
    "49 12\u00A030",
    "x\u00A0",
    "abcdefgh\u00A0",
    "49\u00A012 30 11 22 33",
    // A byte that is no ASCII right in front of the digits, which its sum may carry into.
    "\u00BA"
    "49 12 30",
    "1\u00BA"
    "49 12 30",
    "\u00BA"
    "149 12 30",
    "\xbf"
    "49 12 30",
    "49 12 \xbf"
    "30 11 22 33",
    // No group.
    "",
    "4",
    "49 12",
    "49  12 30",
    "49\t12 30",
    "49°12'30",
};

TEST(DmsToFloat, AsciiSearchGivesWhatTheRegularExpressionGives) {
  for (const std::string_view text : kDmsEdges)
    expectAsSearch(text);
}

// ASCII text is searched without the regular-expression engine; a no-break space in front or
// behind sends the same text through the engine.
TEST(DmsToFloat, AsciiSearchAgreesWithRegularExpression) {
  constexpr std::string_view kAlphabet = "0123456789012345678901234567890123456789     -N.,";
  std::mt19937 random(20240612);
  std::uniform_int_distribution<std::size_t> length(0, 14);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const auto convert = [](std::string_view text) -> long double { return dmsToFloat(text); };
  bool sawMatch = false;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t i = length(random); i > 0; --i)
      text += kAlphabet[pick(random)];
    const std::string regexText =
        round % 2 == 0 ? text + std::string(kNoBreakSpace) : std::string(kNoBreakSpace) + text;
    SCOPED_TRACE(text);
    const Outcome ascii = outcomeOf(convert, text);
    expectSameOutcome(ascii, outcomeOf(convert, regexText));
    sawMatch = sawMatch || !ascii.failed;
  }
  EXPECT_TRUE(sawMatch);
}

// Every pair of minutes and seconds, with degrees of two digits and of three, leading zeros
// included: the values taken straight from ASCII digits equal those the number conversion
// gives for the groups that the regular expression captures.
TEST(DmsToFloat, AsciiGroupValuesAgreeWithRegularExpression) {
  const auto twoDigits = [](int n) {
    return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  };
  for (int n = 0; n < 10000; ++n) {
    const int degrees = n % 1000;
    const std::string degreeText = n % 3 == 0 || degrees >= 100
                                       ? std::to_string(degrees / 100) + twoDigits(degrees % 100)
                                       : twoDigits(degrees);
    const std::string text = degreeText + " " + twoDigits(n / 100) + " " + twoDigits(n % 100);
    SCOPED_TRACE(text);
    ASSERT_EQ(dmsToFloat(text), dmsToFloat(std::string(kNoBreakSpace) + text));
  }
}

} // namespace
