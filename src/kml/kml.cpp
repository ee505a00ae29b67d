// SPDX-License-Identifier: MIT
// Link records written as KML placemarks, their numbers in the bytes glibc's printf would
// give.

#include "kml/kml.h"

#include "kml/fixed.h"
#include "kml/placemark_seam.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kml {

static constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
static constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";
static constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";
static constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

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

#if defined(__x86_64__)

// Text of at most seven bytes in the low bytes of a word, its length in the top byte: written
// with one move of eight bytes, the bytes past the text written over by what follows.
using Word = std::uint64_t;

constexpr Word packed(const char* text, const std::size_t size) noexcept {
  Word word = Word{size} << 56;
  for (std::size_t i = 0; i < size; ++i)
    word |= Word{static_cast<unsigned char>(text[i])} << (8 * i);
  return word;
}

// The decimal digits of `value` into `digits`, most significant first; returns their count.
constexpr std::size_t decimal(std::uint32_t value, char* digits) noexcept {
  char reversed[10] = {};
  std::size_t size = 0;
  do {
    reversed[size++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < size; ++i)
    digits[i] = reversed[size - 1 - i];
  return size;
}

// "%.0f" of the integers below 10000.
constexpr auto kUpTo4 = [] {
  std::array<Word, 10000> words{};
  for (std::uint32_t i = 0; i < 10000; ++i) {
    char text[8] = {};
    words[i] = packed(text, decimal(i, text));
  }
  return words;
}();

// "%+.0f" of the integers below 100, then of their negatives ("-0" too).
constexpr auto kSignedUpTo2 = [] {
  std::array<Word, 200> words{};
  for (std::uint32_t i = 0; i < 200; ++i) {
    char text[8] = {i < 100 ? '+' : '-'};
    words[i] = packed(text, 1 + decimal(i % 100, text + 1));
  }
  return words;
}();

// The whole degrees of a coordinate below 1000 and its decimal point.
constexpr auto kDegreesAndPoint = [] {
  std::array<Word, 1000> words{};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    char text[8] = {};
    const std::size_t size = decimal(i, text);
    text[size] = '.';
    words[i] = packed(text, size + 1);
  }
  return words;
}();

inline char* putWord(char* at, const Word word) noexcept {
  std::memcpy(at, &word, sizeof word);
  return at + (word >> 56);
}

// Where usualNumbers leaves the numbers of a usual placemark, rounded as printf rounds them:
// each in a lane of four (the ten-thousandths of a coordinate and the last four digits of a
// frequency four lanes after the first part).
namespace lane {
inline constexpr std::size_t kDegrees = 0;   // a.lon a.lat b.lon b.lat, then their decimals
inline constexpr std::size_t kSmall = 8;     // heightA heightB gainA gainB
inline constexpr std::size_t kOther = 12;    // bandwidthA bandwidthB, the gain notes' indices
inline constexpr std::size_t kFrequency = 16; // freqA freqB and band A's edges, 10000s first
inline constexpr std::size_t kBandB = 24;     // two unused, band B's edges, 10000s first
inline constexpr std::size_t kCount = 32;
} // namespace lane

// Writes a placemark whose numbers are usual: the fixed text as At does, the numbers from the
// lanes usualNumbers filled, each looked up in a table. The values handed to its number
// writers are not used: the numbers are taken in the order in which putPlacemark writes them.
struct Usual {
  char* at;
  const std::uint32_t* lanes;
  std::size_t taken = 0;

  // The lane of each number, in the order in which putPlacemark writes them.
  static constexpr std::size_t kOrder[17] = {
      lane::kFrequency,     lane::kFrequency + 1, lane::kOther,     lane::kFrequency + 2,
      lane::kFrequency + 3, lane::kBandB + 2,     lane::kBandB + 3, lane::kSmall + 2,
      lane::kOther + 2,     lane::kSmall + 3,     lane::kOther + 3, lane::kDegrees,
      lane::kDegrees + 1,   lane::kSmall,         lane::kDegrees + 2, lane::kDegrees + 3,
      lane::kSmall + 1};

  const std::uint32_t* take() noexcept { return lanes + kOrder[taken++]; }

  template <std::size_t N> void text(const char (&piece)[N]) noexcept { at = putText(at, piece); }

  void byte(char c) noexcept { at = put(at, c); }

  void escaped(std::string_view piece) noexcept { at = xml::writeEscaped(at, piece); }

  // Below 10000.
  void fixed0(float) noexcept { at = putWord(at, kUpTo4[*take()]); }

  // Below 100000: the 10000s, then the rest.
  void frequency(auto) noexcept {
    const std::uint32_t* const parts = take();
    if (parts[0] == 0) {
      at = putWord(at, kUpTo4[parts[4]]);
      return;
    }
    *at = static_cast<char>('0' + parts[0]);
    at = putFourDigits(at + 1, parts[4]);
  }

  // The index into kSignedUpTo2.
  void signedFixed0(float) noexcept { at = putWord(at, kSignedUpTo2[*take()]); }

  // Whole degrees below 1000, then ten-thousandths.
  void fixed4(float) noexcept {
    const std::uint32_t* const parts = take();
    at = putWord(at, kDegreesAndPoint[parts[0]]);
    at = putFourDigits(at, parts[4]);
  }
};

#endif

} // namespace

// " %.0f-%.0f MHz" of "%s %.0f-%.0f MHz", the label being the "%s".
template <class Out, class Record> constexpr void putNameNumbers(Out& out, const Record& spoj) {
  out.byte(' ');
  out.frequency(spoj.freqA);
  out.byte('-');
  out.frequency(spoj.freqB);
  out.text(" MHz");
}

// The description up to its last line's "%s", the polarisation. In English: šířka pásma is the
// bandwidth, pásmo A and B the bands of the two ends, zisk a gain, polarizace the polarisation.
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

// A link's placemark, written straight into place: as an element tree, a million placemarks
// would cost a dozen elements and a handful of strings each. Only the label and the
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

#if defined(__x86_64__)

// Below 100000, `values` as 10000s into `lanes` and the rest four lanes after: the quotient
// of the value and a half by 10000 is at least 0.00005 from an integer, far beyond a float's
// error.
static void putSplit(std::uint32_t* lanes, const __m128i values) noexcept {
  const __m128 exact = _mm_cvtepi32_ps(values);
  const __m128i high =
      _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(exact, _mm_set1_ps(0.5F)), _mm_set1_ps(1e-4F)));
  const __m128 rest = _mm_sub_ps(exact, _mm_mul_ps(_mm_cvtepi32_ps(high), _mm_set1_ps(10000.0F)));
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), high);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), _mm_cvtps_epi32(rest));
}

// The coordinates, below 999.5, as whole degrees into `lanes` and ten-thousandths four lanes
// after. The fraction is exact in a float, and rounding it rounds the whole, as whole degrees
// times 10000 are even; a fraction that rounds up to 10000 carries.
static void putDegrees(std::uint32_t* lanes, const __m128 coordinates) noexcept {
  const __m128i truncated = _mm_cvttps_epi32(coordinates);
  const __m128 fraction = _mm_sub_ps(coordinates, _mm_cvtepi32_ps(truncated));
  const __m128d scale = _mm_set1_pd(10000.0);
  const __m128i low = _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(fraction), scale));
  const __m128i high =
      _mm_cvtpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(fraction, fraction)), scale));
  const __m128i decimals = _mm_unpacklo_epi64(low, high);
  const __m128i carry = _mm_cmpeq_epi32(decimals, _mm_set1_epi32(10000));
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_sub_epi32(truncated, carry));
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), _mm_andnot_si128(carry, decimals));
}

// Whether every number of `spoj` is a usual one, which Usual writes: no sign but on the gain
// notes, coordinates below 999.5, frequencies and band edges rounded below 100000, gain notes
// below 99.5 in magnitude, the rest below 9999.5 (nan and inf are none). If so, fills `lanes`
// (see lane::). The numbers are tested and rounded four at a time. Apart, so that Usual loads
// each number once rather than taking it out of a register in two steps.
[[gnu::noinline]] static bool usualNumbers(const Spoj& spoj,
                                            std::uint32_t (&lanes)[lane::kCount]) noexcept {
  const __m128 coordinates = _mm_setr_ps(spoj.a.lon, spoj.a.lat, spoj.b.lon, spoj.b.lat);
  const __m128 heightsGains = _mm_setr_ps(spoj.heightA, spoj.heightB, spoj.gainA, spoj.gainB);
  const __m128 withNotes = _mm_setr_ps(spoj.gainNoteA, spoj.gainNoteB, spoj.freqA, spoj.freqB);
  const __m128 bands = _mm_setr_ps(spoj.freqA, spoj.freqB, spoj.bandwidthA, spoj.bandwidthB);
  const __m128 notes = _mm_andnot_ps(_mm_castsi128_ps(_mm_setr_epi32(INT32_MIN, INT32_MIN, 0, 0)),
                                     withNotes);
  const __m128 below = _mm_and_ps(
      _mm_and_ps(_mm_cmplt_ps(coordinates, _mm_set1_ps(999.5F)),
                 _mm_cmplt_ps(heightsGains, _mm_set1_ps(9999.5F))),
      _mm_and_ps(_mm_cmplt_ps(notes, _mm_setr_ps(99.5F, 99.5F, 99999.5F, 99999.5F)),
                 _mm_cmplt_ps(bands, _mm_setr_ps(99999.5F, 99999.5F, 9999.5F, 9999.5F))));
  const __m128 signs = _mm_or_ps(_mm_or_ps(coordinates, heightsGains), _mm_or_ps(notes, bands));
  if (_mm_movemask_ps(below) != 15 || _mm_movemask_ps(signs) != 0)
    return false;
  // The band edges as putDescriptionHead makes them: band A's rounded to float, band B's not.
  const __m128d half = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(bands, bands)), _mm_set1_pd(0.5));
  const __m128d lows = _mm_sub_pd(_mm_cvtps_pd(bands), half);
  const __m128d highs = _mm_add_pd(_mm_cvtps_pd(bands), half);
  const __m128i bandsRounded = _mm_cvtps_epi32(bands);
  const __m128i edgesA = _mm_unpacklo_epi32(_mm_cvtps_epi32(_mm_cvtpd_ps(lows)),
                                            _mm_cvtps_epi32(_mm_cvtpd_ps(highs)));
  const __m128i frequencies = _mm_unpacklo_epi64(bandsRounded, edgesA);
  const __m128i edgesB = _mm_unpacklo_epi32(_mm_cvtpd_epi32(lows), _mm_cvtpd_epi32(highs));
  const __m128i limit = _mm_set1_epi32(100000);
  const __m128i edgesBelow =
      _mm_and_si128(_mm_cmpgt_epi32(limit, frequencies), _mm_cmpgt_epi32(limit, edgesB));
  if (_mm_movemask_ps(_mm_castsi128_ps(edgesBelow)) != 15 || _mm_movemask_pd(lows) != 0)
    return false;
  const __m128i negativeNotes = _mm_and_si128(_mm_srai_epi32(_mm_castps_si128(withNotes), 31),
                                              _mm_setr_epi32(100, 100, 0, 0));
  const __m128i noteIndices = _mm_add_epi32(_mm_cvtps_epi32(notes), negativeNotes);
  putDegrees(lanes + lane::kDegrees, coordinates);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + lane::kSmall), _mm_cvtps_epi32(heightsGains));
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + lane::kOther),
                  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(bandsRounded),
                                                  _mm_castsi128_ps(noteIndices),
                                                  _MM_SHUFFLE(1, 0, 3, 2))));
  putSplit(lanes + lane::kFrequency, frequencies);
  putSplit(lanes + lane::kBandB, edgesB);
  return true;
}

#endif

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

char* putPlacemarkPlainly(char* at, const Spoj& spoj) noexcept {
  At out{at};
  putPlacemark(out, spoj);
  return out.at;
}

char* putUsualPlacemark(char* at, const Spoj& spoj) noexcept {
#if defined(__x86_64__)
  alignas(16) std::uint32_t lanes[lane::kCount];
  if (!usualNumbers(spoj, lanes))
    return nullptr;
  Usual out{at, lanes};
  putPlacemark(out, spoj);
  return out.at;
#else
  (void)at;
  (void)spoj;
  return nullptr;
#endif
}

void Writer::put(const std::span<const Spoj> spoje) {
  for (const Spoj& spoj : spoje) {
    const std::size_t bytes = placemarkRoom(spoj);
    char* const start = room(bytes);
    char* end = putUsualPlacemark(start, spoj);
    if (end == nullptr)
      end = putPlacemarkPlainly(start, spoj);
    const auto written = static_cast<std::size_t>(end - start);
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

} // namespace kml
