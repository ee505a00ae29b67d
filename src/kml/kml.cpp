// SPDX-License-Identifier: MIT
// Link records written as KML placemarks, their numbers in the bytes glibc's printf would
// give.

#include "kml/kml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kml {

static constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
static constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";
static constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";
static constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

// Each writer below returns the end of what it wrote.
static char* put(char* at, const std::string_view text) noexcept {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

static char* put(char* at, const char c) noexcept {
  *at = c;
  return at + 1;
}

// Fixed text, copied in moves of sizes known here: a call of memcpy, which learns the size only
// when it runs, costs more than the copy of a few dozen bytes.
template <std::size_t N> static char* putText(char* at, const char (&text)[N]) noexcept {
  constexpr std::size_t size = N - 1;
  if constexpr (size < 16) {
    std::memcpy(at, text, size);
  } else {
    [&]<std::size_t... piece>(std::index_sequence<piece...>) {
      (std::memcpy(at + 16 * piece, text + 16 * piece, 16), ...);
    }
    (std::make_index_sequence<size / 16>());
    // The rest as the last 16 bytes, again over some of those before.
    if constexpr (size % 16 != 0)
      std::memcpy(at + size - 16, text + size - 16, 16);
  }
  return at + size;
}

// The largest double has 309 integer digits; with point and four decimals its digits take at
// most this many bytes, and a number one more for its sign.
static constexpr std::size_t kDigitsSize = 316;
static constexpr std::size_t kNumberSize = kDigitsSize + 1;

// Digits of the magnitude of `x` rounded to `precision` decimals, the general way: exact for
// every double, and not cheap.
static char* putDigitsSlowly(char* at, const double x, const int precision) noexcept {
  return std::to_chars(at, at + kDigitsSize, std::fabs(x), std::chars_format::fixed, precision).ptr;
}

// Below 2^52, adding and subtracting 2^52 rounds a non-negative double to an integer in the
// default rounding mode, to nearest with ties to even: exactly printf's rounding.
static constexpr double kTwoTo52 = 4503599627370496.0;

// The decimal digits of `value`, at most 20.
static char* putInteger(char* at, const std::uint64_t value) noexcept {
  return std::to_chars(at, at + 20, value).ptr;
}

// Below 2^31, a magnitude rounded to an integer fits 32 bits.
static constexpr double kTwoTo31 = 2147483648.0;

// "00" to "99": the two digits of every value below 100 as they lie in memory, so that a number
// is written two digits per load and store.
static constexpr auto kDigitPairs = [] {
  std::array<std::uint16_t, 100> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    const std::array<char, 2> digits = {static_cast<char>('0' + i / 10),
                                        static_cast<char>('0' + i % 10)};
    pairs[i] = std::bit_cast<std::uint16_t>(digits);
  }
  return pairs;
}();

static char* putPair(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, &kDigitPairs[value], 2);
  return at + 2;
}

// `value` below 100 as one or two digits.
static char* putUpTo2(char* at, const std::uint32_t value) noexcept {
  if (value < 10)
    return put(at, static_cast<char>('0' + value));
  return putPair(at, value);
}

// "0000" to "9999": the four digits of every value below 10000 as they lie in memory, so that the
// decimals of a coordinate and the last four digits of a larger number are one load and store.
static constexpr auto kFourDigits = [] {
  std::array<char, 4 * 10000> digits{};
  for (std::size_t i = 0; i < 10000; ++i) {
    digits[4 * i] = static_cast<char>('0' + i / 1000);
    digits[4 * i + 1] = static_cast<char>('0' + i / 100 % 10);
    digits[4 * i + 2] = static_cast<char>('0' + i / 10 % 10);
    digits[4 * i + 3] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

// `value` below 10000 as four digits, zeros in front.
static char* putFourDigits(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, kFourDigits.data() + 4 * std::size_t{value}, 4);
  return at + 4;
}

// `value` from 100 to 999 as three digits, and a byte after them that is written over later:
// the four bytes from the second digit of its four on.
static char* putThreeDigits(char* at, const std::uint32_t value) noexcept {
  std::memcpy(at, kFourDigits.data() + 4 * std::size_t{value} + 1, 4);
  return at + 3;
}

// `value` below 10000 as one to four digits.
static char* putUpTo4(char* at, const std::uint32_t value) noexcept {
  if (value < 100)
    return putUpTo2(at, value);
  const std::uint32_t high = value / 100;
  at = putUpTo2(at, high);
  return putPair(at, value - 100 * high);
}

// The decimal digits of `value`. The digits are split off by multiplications, which the
// compiler makes of the divisions by constants, and written two at a time; the comparisons that
// find their count take the short numbers, the most common, first.
static inline char* putUnsigned(char* at, const std::uint32_t value) noexcept {
  if (value < 100)
    return putUpTo2(at, value);
  if (value < 1000)
    return putThreeDigits(at, value);
  if (value < 10000)
    return putFourDigits(at, value);
  if (value < 1000000) {
    const std::uint32_t high = value / 10000;
    at = putUpTo2(at, high);
    return putFourDigits(at, value - 10000 * high);
  }
  if (value < 100000000) {
    const std::uint32_t high = value / 10000;
    at = putUpTo4(at, high);
    return putFourDigits(at, value - 10000 * high);
  }
  const std::uint32_t high = value / 100000000;
  const std::uint32_t low = value - 100000000 * high;
  const std::uint32_t middle = low / 10000;
  at = putUpTo2(at, high);
  at = putFourDigits(at, middle);
  return putFourDigits(at, low - 10000 * middle);
}

// putUnsigned with five digits tested first: the count of the usual frequencies and band edges
// in MHz, from 10 GHz on, which would otherwise pass all the tests of shorter numbers.
static inline char* putUnsignedFiveFirst(char* at, const std::uint32_t value) noexcept {
  if (value - 10000 < 90000) {
    const std::uint32_t high = value / 10000;
    at = put(at, static_cast<char>('0' + high));
    return putFourDigits(at, value - 10000 * high);
  }
  return putUnsigned(at, value);
}

// putUnsigned, or putUnsignedFiveFirst when `fiveFirst`.
template <bool fiveFirst>
static inline char* putUnsignedOf(char* at, const std::uint32_t value) noexcept {
  if constexpr (fiveFirst)
    return putUnsignedFiveFirst(at, value);
  else
    return putUnsigned(at, value);
}

// Every value the short ways below leave: nan, inf and magnitudes of 2^31 and more, and for
// four decimals a double that is no float. At most kNumberSize bytes.
static char* putFixedSlowly(char* at, const double x, const int precision,
                            const bool plus) noexcept {
  if (std::signbit(x))
    at = put(at, '-');
  else if (plus)
    at = put(at, '+');
  if (std::isnan(x))
    return put(at, "nan");
  if (std::isinf(x))
    return put(at, "inf");
  // The magnitude scaled by ten to the precision is exact (no scaling, or a float's 24 bits
  // times 10000, which needs 38 of a double's 53) and small enough to be rounded as an
  // integer. The size test comes first: only then may the value be narrowed to float.
  const double magnitude = std::fabs(x);
  if (precision == 0 && magnitude < kTwoTo52)
    return putInteger(at, static_cast<std::uint64_t>((magnitude + kTwoTo52) - kTwoTo52));
  if (precision == 4 && magnitude < kTwoTo52 / 10000.0 &&
      static_cast<double>(static_cast<float>(magnitude)) == magnitude) {
    const auto scaled = static_cast<std::uint64_t>((magnitude * 10000.0 + kTwoTo52) - kTwoTo52);
    at = putInteger(at, scaled / 10000);
    at = put(at, '.');
    return putFourDigits(at, static_cast<std::uint32_t>(scaled % 10000));
  }
  return putDigitsSlowly(at, magnitude, precision);
}

// The bits of 2^31 as a float, and a float's bits but its sign.
static constexpr std::uint32_t kFloatTwoTo31Bits = std::bit_cast<std::uint32_t>(2147483648.0F);
static constexpr std::uint32_t kFloatMagnitudeBits = (std::uint32_t{1} << 31) - 1;

// `magnitude`, an integer or not, rounded to an integer in the current rounding mode, as the
// additions of 2^52 above round; below 2^31. One conversion where SSE has it.
static inline std::uint32_t roundedMagnitude(const float magnitude) noexcept {
#if defined(__x86_64__)
  return static_cast<std::uint32_t>(_mm_cvtss_si64(_mm_set_ss(magnitude)));
#else
  return static_cast<std::uint32_t>((double{magnitude} + kTwoTo52) - kTwoTo52);
#endif
}

static inline std::uint32_t roundedMagnitude(const double magnitude) noexcept {
#if defined(__x86_64__)
  return static_cast<std::uint32_t>(_mm_cvtsd_si64(_mm_set_sd(magnitude)));
#else
  return static_cast<std::uint32_t>((magnitude + kTwoTo52) - kTwoTo52);
#endif
}

// A double's bits but its sign.
static constexpr std::uint64_t kMagnitudeBits = (std::uint64_t{1} << 63) - 1;

// "%.0f", and "%+.0f" when `plus`. The magnitudes of the records' numbers, and far more, lie
// below 2^31 and round to an integer of 32 bits; the rest go the slow way. At most kNumberSize
// bytes.
template <bool plus, bool fiveFirst = false>
static inline char* putFixed0(char* at, const double x) noexcept {
  const double magnitude = std::fabs(x);
  if (!(magnitude < kTwoTo31)) [[unlikely]]
    return putFixedSlowly(at, x, 0, plus);
  const auto negative = std::bit_cast<std::uint64_t>(x) >> 63;
  if constexpr (plus) {
    *at++ = static_cast<char>('+' + 2 * negative);
  } else {
    *at = '-';
    at += negative;
  }
  return putUnsignedOf<fiveFirst>(at, roundedMagnitude(magnitude));
}

static char* putFixed0(char* at, const double x) noexcept {
  return putFixed0<false>(at, x);
}

// putFixed0 of a float, the records' numbers: a float widens to double exactly, so the bytes
// are the same, with the size test on the float's own bits and no widening.
template <bool plus, bool fiveFirst = false>
static inline char* putFloatFixed0(char* at, const float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  // The bits of nan and inf compare above those of every finite magnitude.
  if ((bits & kFloatMagnitudeBits) >= kFloatTwoTo31Bits) [[unlikely]]
    return putFixedSlowly(at, double{x}, 0, plus);
  const auto negative = bits >> 31;
  if constexpr (plus) {
    *at++ = static_cast<char>('+' + 2 * negative);
  } else {
    *at = '-';
    at += negative;
  }
  return putUnsignedOf<fiveFirst>(at, roundedMagnitude(std::fabs(x)));
}

static char* putSignedFixed0(char* at, const double x) noexcept {
  return putFixed0<true>(at, x);
}

// The bits of 2^18, below which the ten-thousandths of a magnitude round to an integer of 32 bits.
static constexpr std::uint64_t kTwoTo18Bits = std::bit_cast<std::uint64_t>(262144.0);

// The last 29 of a double's 52 significand bits: where they are zero, the significand has at
// most a float's 24 bits, and its product with 10000 (14 bits) is exact in a double's 53.
static constexpr std::uint64_t kBeyondFloatBits = (std::uint64_t{1} << 29) - 1;

// "%.4f". At most kNumberSize bytes.
static inline char* putFixed4(char* at, const double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // The bits of nan and inf compare above those of every finite magnitude.
  if ((bits & kMagnitudeBits) >= kTwoTo18Bits || (bits & kBeyondFloatBits) != 0) [[unlikely]]
    return putFixedSlowly(at, x, 4, false);
  *at = '-';
  at += bits >> 63;
  const double magnitude = std::fabs(x);
  const std::uint32_t scaled = roundedMagnitude(magnitude * 10000.0);
  const std::uint32_t whole = scaled / 10000;
  at = putUnsigned(at, whole);
  at = put(at, '.');
  return putFourDigits(at, scaled - 10000 * whole);
}

// The bits of 2^18 as a float.
static constexpr std::uint32_t kFloatTwoTo18Bits = std::bit_cast<std::uint32_t>(262144.0F);

// putFixed4 of a float, the records' coordinates: a float has no bits beyond its own, so only
// its size is tested, on its own bits.
static inline char* putFloatFixed4(char* at, const float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & kFloatMagnitudeBits) >= kFloatTwoTo18Bits) [[unlikely]]
    return putFixedSlowly(at, double{x}, 4, false);
  *at = '-';
  at += bits >> 31;
  const std::uint32_t scaled = roundedMagnitude(double{std::fabs(x)} * 10000.0);
  const std::uint32_t whole = scaled / 10000;
  at = putUnsigned(at, whole);
  at = put(at, '.');
  return putFourDigits(at, scaled - 10000 * whole);
}

// Appends what `write` writes, at most `room` bytes, through a buffer on the stack.
template <std::size_t room, class Write> static void appendWritten(std::string& out, Write write) {
  char buffer[room];
  out.append(buffer, static_cast<std::size_t>(write(buffer) - buffer));
}

void appendFixed0(std::string& out, const double x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFixed0(at, x); });
}

void appendSignedFixed0(std::string& out, const double x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putSignedFixed0(at, x); });
}

void appendFixed4(std::string& out, const double x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFixed4(at, x); });
}

void appendFloatFixed0(std::string& out, const float x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFloatFixed0<false>(at, x); });
}

void appendFloatSignedFixed0(std::string& out, const float x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFloatFixed0<true>(at, x); });
}

void appendFrequencyFixed0(std::string& out, const double x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFixed0<false, true>(at, x); });
}

void appendFloatFrequencyFixed0(std::string& out, const float x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFloatFixed0<false, true>(at, x); });
}

void appendFloatFixed4(std::string& out, const float x) {
  appendWritten<kNumberSize>(out, [x](char* at) { return putFloatFixed4(at, x); });
}

Placemark::Placemark() : Element("Placemark") {}

Style::Style() : Element("Style") {
  tag().attributes["id"] = "radio";
  Element& lineStyle = append(Element("LineStyle"));
  lineStyle.append(Element("color", "ff0000aa"));
  lineStyle.append(Element("width", "2"));
}

StyleMap::StyleMap() : Element("StyleMap") {
  tag().attributes["id"] = "mapradio";
  Element& normal = append(Element("Pair"));
  normal.append(Element("key", "normal"));
  normal.append(Element("styleUrl", "#radio"));
  Element& highlight = append(Element("Pair"));
  highlight.append(Element("key", "highlight"));
  highlight.append(Element("styleUrl", "#radio"));
}

// The pieces of a placemark are written through an output `out` of one of the two kinds
// below: Room counts at compile time the most that a placemark can take, and At writes it.
// Both run the same code, so the room cannot miss a byte of the fixed text.
namespace {

// Counts bytes: the fixed text exactly, a number as the most a number can take, an escaped
// text as the most its escaping can make of it.
struct Room {
  std::size_t bytes = 0;

  template <std::size_t N> constexpr void text(const char (&)[N]) noexcept { bytes += N - 1; }

  constexpr void byte(char) noexcept { ++bytes; }

  constexpr void escaped(std::string_view piece) noexcept {
    bytes += xml::kEscapedPerByte * piece.size();
  }

  constexpr void fixed0(double) noexcept { bytes += kNumberSize; }

  constexpr void frequency(double) noexcept { bytes += kNumberSize; }

  constexpr void signedFixed0(double) noexcept { bytes += kNumberSize; }

  constexpr void fixed4(double) noexcept { bytes += kNumberSize; }
};

// Writes at a position with room enough. The position stays in a register; appended to a
// std::string, each of the forty-odd pieces of a placemark would have its capacity checked and
// a call of memcpy.
struct At {
  char* at;

  template <std::size_t N> void text(const char (&piece)[N]) noexcept { at = putText(at, piece); }

  void byte(char c) noexcept { at = put(at, c); }

  void escaped(std::string_view piece) noexcept { at = xml::writeEscaped(at, piece); }

  void fixed0(double x) noexcept { at = putFixed0(at, x); }

  void fixed0(float x) noexcept { at = putFloatFixed0<false>(at, x); }

  void frequency(double x) noexcept { at = putFixed0<false, true>(at, x); }

  void frequency(float x) noexcept { at = putFloatFixed0<false, true>(at, x); }

  void signedFixed0(float x) noexcept { at = putFloatFixed0<true>(at, x); }

  void fixed4(float x) noexcept { at = putFloatFixed4(at, x); }
};

// Appends to a string, for the element tree of toPlacemark.
struct Append {
  std::string& out;

  template <std::size_t N> void text(const char (&piece)[N]) const { out.append(piece, N - 1); }

  void byte(char c) const { out.push_back(c); }

  void escaped(std::string_view piece) const { xml::appendEscaped(out, piece); }

  void fixed0(double x) const { appendFixed0(out, x); }

  void frequency(double x) const { appendFixed0(out, x); }

  void signedFixed0(double x) const { appendSignedFixed0(out, x); }

  void fixed4(double x) const { appendFixed4(out, x); }
};

} // namespace

// " %.0f-%.0f MHz" of "%s %.0f-%.0f MHz", the label being the "%s".
template <class Out, class Record> constexpr void putNameNumbers(Out& out, const Record& spoj) {
  out.byte(' ');
  out.frequency(spoj.freqA);
  out.byte('-');
  out.frequency(spoj.freqB);
  out.text(" MHz");
}

// The description up to its last line's "%s", the polarisation.
template <class Out, class Record> constexpr void putDescriptionHead(Out& out, const Record& spoj) {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  out.text("šířka pásma: ");
  out.fixed0(spoj.bandwidthA);
  out.text(" MHz\npásmo A: ");
  out.frequency(lowA);
  out.byte('-');
  out.frequency(highA);
  out.text(" MHz\npásmo B: ");
  out.frequency(lowB);
  out.byte('-');
  out.frequency(highB);
  out.text(" MHz\nzisk A: ");
  out.fixed0(spoj.gainA);
  out.text(" (");
  out.signedFixed0(spoj.gainNoteA);
  out.text(") dBi\nzisk B: ");
  out.fixed0(spoj.gainB);
  out.text(" (");
  out.signedFixed0(spoj.gainNoteB);
  out.text(") dBi\npolarizace: ");
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
template <class Out, class Record> constexpr void putCoordinates(Out& out, const Record& spoj) {
  out.fixed4(spoj.a.lon);
  out.byte(',');
  out.fixed4(spoj.a.lat);
  out.byte(',');
  out.fixed0(spoj.heightA);
  out.byte(' ');
  out.fixed4(spoj.b.lon);
  out.byte(',');
  out.fixed4(spoj.b.lat);
  out.byte(',');
  out.fixed0(spoj.heightB);
}

Placemark Spoj::toPlacemark() const {
  std::string name = label;
  Append toName{name};
  putNameNumbers(toName, *this);
  std::string text;
  text.reserve(160 + polarization.size());
  Append toText{text};
  putDescriptionHead(toText, *this);
  text.append(polarization);
  std::string position;
  Append toPosition{position};
  putCoordinates(toPosition, *this);

  Placemark placemark;
  placemark.append(xml::Element("name", std::move(name)));
  placemark.append(xml::Element("description", std::move(text)));
  placemark.append(xml::Element("styleUrl", "#mapradio"));
  xml::Element& line = placemark.append(xml::Element("LineString"));
  line.append(xml::Element("extrude", "1"));
  line.append(xml::Element("altitudeMode", "relativeToGround"));
  line.append(xml::Element("coordinates", std::move(position)));
  return placemark;
}

// The text form of `spoj.toPlacemark()`, written straight into place: a million placemarks
// would otherwise cost a dozen elements and a handful of strings each. Only the label and the
// polarisation can hold characters that need escaping; every other piece is fixed text or
// formatted numbers.
template <class Out, class Record> constexpr void putPlacemark(Out& out, const Record& spoj) {
  out.text("<Placemark><name>");
  out.escaped(spoj.label);
  putNameNumbers(out, spoj);
  out.text("</name><description>");
  putDescriptionHead(out, spoj);
  out.escaped(spoj.polarization);
  out.text("</description><styleUrl>#mapradio</styleUrl><LineString><extrude>1</extrude>"
           "<altitudeMode>relativeToGround</altitudeMode><coordinates>");
  putCoordinates(out, spoj);
  out.text("</coordinates></LineString></Placemark>");
}

// A record with empty texts and zero numbers, to be counted at compile time: not every compiler
// can make the std::string of a Spoj there, or compute with NaN. Numbers are counted at their
// largest whatever their value.
struct EmptyTexts {
  Poloha a{0, 0};
  Poloha b{0, 0};
  float heightA = 0;
  float heightB = 0;
  float gainA = 0;
  float gainB = 0;
  float gainNoteA = 0;
  float gainNoteB = 0;
  float freqA = 0;
  float freqB = 0;
  float bandwidthA = 0;
  float bandwidthB = 0;
  std::string_view polarization;
  std::string_view label;
};

// The most a placemark takes besides its label and polarisation.
static constexpr std::size_t kPlacemarkRoom = [] {
  Room room;
  putPlacemark(room, EmptyTexts());
  return room.bytes;
}();

// Room for any placemark of `spoj`.
static std::size_t placemarkRoom(const Spoj& spoj) noexcept {
  return kPlacemarkRoom + xml::kEscapedPerByte * (spoj.label.size() + spoj.polarization.size());
}

Writer::Writer(Sink& sink, std::size_t chunkSize) : sink_(sink), chunkSize_(chunkSize) {}

// Makes room for `bytes` more in the chunk, handing its bytes on first when they would not
// fit; returns where the next byte goes.
char* Writer::room(std::size_t bytes) {
  if (chunk_.capacity - chunk_.size >= bytes)
    return chunk_.bytes.get() + chunk_.size;
  return newChunk(bytes);
}

// The rest of room(), apart so that the common case above is made where it is called.
char* Writer::newChunk(std::size_t bytes) {
  if (chunk_.size != 0)
    sink_.take(chunk_);
  if (chunk_.capacity < bytes || chunk_.capacity < chunkSize_) {
    // Not zeroed: every byte handed on is written first. The chunk changes only once the
    // buffer is had, so that a Writer whose allocation failed is still whole.
    const std::size_t capacity = std::max(bytes, chunkSize_);
    chunk_.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    chunk_.capacity = capacity;
  }
  chunk_.size = 0;
  return chunk_.bytes.get();
}

void Writer::append(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  chunk_.size += text.size();
}

void Writer::begin() {
  xml::Tag tag{"kml", {}};
  tag.attributes["xmlns"] = kKmlNamespace;
  tag.attributes["xmlns:kml"] = kKmlNamespace;
  tag.attributes["xmlns:gx"] = kGxNamespace;
  tag.attributes["xmlns:atom"] = kAtomNamespace;
  xml::Document document(std::move(tag));
  document.setProlog(std::string(kProlog));
  xml::Element& body = document.append(xml::Element("Document"));
  body.append(xml::Element("name", "VO-R/23 spoje"));
  body.append(Style());
  body.append(StyleMap());

  // The tree of a million placemarks would take far more memory and time than their text, so
  // the placemarks are written straight after the fixed part. The bytes are those of the whole
  // tree: "Document" has children, so it is never in the empty form.
  std::string head(document.prolog());
  document.writeStartTag(head);
  body.writeStartTag(head);
  for (const auto& child : body.children())
    child->writeTo(head);
  std::string tail;
  body.writeEndTag(tail);
  document.writeEndTag(tail);
  append(head);
  tail_ = std::move(tail);
}

// Bytes beyond the room are already overwritten: going on would hand out a corrupt document or
// fail later somewhere unrelated, so every build stops here.
[[noreturn]] static void overran(const std::size_t written, const std::size_t bytes) {
  std::fprintf(stderr, "kml::Writer: a placemark of %zu bytes overran the %zu counted for it\n",
               written, bytes);
  std::abort();
}

void Writer::put(const std::span<const Spoj> spoje) {
  for (const Spoj& spoj : spoje) {
    const std::size_t bytes = placemarkRoom(spoj);
    At out{room(bytes)};
    const char* const start = out.at;
    putPlacemark(out, spoj);
    const auto written = static_cast<std::size_t>(out.at - start);
    // Counted by the same code that writes: more is a fault in this file.
    if (written > bytes) [[unlikely]]
      overran(written, bytes);
    chunk_.size += written;
  }
}

void Writer::flush() {
  if (chunk_.size != 0)
    sink_.take(chunk_);
}

void Writer::end() {
  append(tail_);
  sink_.take(chunk_);
}

namespace {

// Collects the document in one string.
class Whole : public Sink {
public:
  explicit Whole(std::size_t expected) { text_.reserve(expected); }

  void take(Chunk& chunk) override {
    text_.append(chunk.bytes.get(), chunk.size);
    chunk.size = 0;
  }

  std::string text() && { return std::move(text_); }

private:
  std::string text_;
};

} // namespace

// The string is reserved up front, so that the text of many placemarks is never copied by
// regrowth: about 500 bytes come before the first placemark and after the last, and a placemark
// of typical data takes about 400 (longer labels, polarisations and numbers use the rest).
static constexpr std::size_t kFixedSize = 512;
static constexpr std::size_t kPlacemarkSize = 480;

std::string genKml(const std::span<const Spoj> spoje) {
  Whole whole(kFixedSize + spoje.size() * kPlacemarkSize);
  Writer writer(whole);
  writer.begin();
  writer.put(spoje);
  writer.end();
  return std::move(whole).text();
}

} // namespace kml
