#include "kml/kml.h"

#include "memory/memory.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace kml {

static constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
static constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";
static constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";
static constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

// The output is reserved up front, so that the text of a million placemarks is never copied by
// regrowth: about 500 bytes come before the first placemark and after the last, and a placemark of
// typical data takes about 400 (longer labels, polarisations and numbers use the rest).
static constexpr std::size_t kFixedSize = 512;
static constexpr std::size_t kPlacemarkSize = 480;

// The largest double has 309 integer digits; with point and four decimals this is enough.
static constexpr std::size_t kFixedBufferSize = 320;

// Writes into a buffer known to be large enough: a piece of text is copied and nothing else,
// where std::string checks its capacity and calls memcpy for every piece, and a placemark has
// some forty of them. The number formatting below writes to either.
class Cursor {
public:
  explicit Cursor(char* at) noexcept : at_(at) {}

  void append(const char* text, std::size_t size) noexcept {
    std::memcpy(at_, text, size);
    at_ += size;
  }

  void append(std::string_view text) noexcept { append(text.data(), text.size()); }

  Cursor& operator+=(char c) noexcept {
    *at_++ = c;
    return *this;
  }

  char* position() const noexcept { return at_; }

  // After text was written at position() directly, up to `end`.
  void moveTo(char* end) noexcept { at_ = end; }

private:
  char* at_;
};

// Digits of the magnitude of `x` rounded to `precision` decimals, the general way: exact for
// every double, and not cheap.
template <class Out> static void appendDigitsSlowly(Out& out, const double x, const int precision) {
  char buffer[kFixedBufferSize];
  char* const end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                  std::chars_format::fixed, precision)
                        .ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Below 2^52, adding and subtracting 2^52 rounds a non-negative double to an integer in the
// default rounding mode, to nearest with ties to even: exactly printf's rounding.
static constexpr double kTwoTo52 = 4503599627370496.0;

// The decimal digits of `value`.
template <class Out> static void appendInteger(Out& out, const std::uint64_t value) {
  char buffer[20];
  char* const end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Written in place: a Cursor has room for any number.
static void appendInteger(Cursor& out, const std::uint64_t value) {
  out.moveTo(std::to_chars(out.position(), out.position() + 20, value).ptr);
}

// `value` below 10000 as four digits, zeros in front.
template <class Out> static void appendFourDigits(Out& out, const unsigned value) {
  const char digits[4] = {
      static_cast<char>('0' + value / 1000), static_cast<char>('0' + value / 100 % 10),
      static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
  out.append(digits, sizeof digits);
}

template <class Out>
static void appendFixed(Out& out, const double x, const int precision, const bool plus) {
  if (std::signbit(x))
    out += '-';
  else if (plus)
    out += '+';
  if (std::isnan(x)) {
    out.append("nan", 3);
    return;
  }
  if (std::isinf(x)) {
    out.append("inf", 3);
    return;
  }
  // The common case takes a short way: the magnitude scaled by ten to the precision is exact
  // (no scaling, or a float's 24 bits times 10000, which needs 38 of a double's 53) and small
  // enough to be rounded as an integer. The size test comes first: only then may the value be
  // narrowed to float.
  const double magnitude = std::fabs(x);
  if (precision == 0 && magnitude < kTwoTo52) {
    appendInteger(out, static_cast<std::uint64_t>((magnitude + kTwoTo52) - kTwoTo52));
    return;
  }
  if (precision == 4 && magnitude < kTwoTo52 / 10000.0 &&
      static_cast<double>(static_cast<float>(magnitude)) == magnitude) {
    const auto scaled = static_cast<std::uint64_t>((magnitude * 10000.0 + kTwoTo52) - kTwoTo52);
    appendInteger(out, scaled / 10000);
    out += '.';
    appendFourDigits(out, static_cast<unsigned>(scaled % 10000));
    return;
  }
  appendDigitsSlowly(out, magnitude, precision);
}

// "%.0f", "%+.0f" and "%.4f".
template <class Out> static void fixed0(Out& out, const double x) {
  appendFixed(out, x, 0, false);
}

template <class Out> static void signedFixed0(Out& out, const double x) {
  appendFixed(out, x, 0, true);
}

template <class Out> static void fixed4(Out& out, const double x) {
  appendFixed(out, x, 4, false);
}

void appendFixed0(std::string& out, const double x) {
  fixed0(out, x);
}

void appendSignedFixed0(std::string& out, const double x) {
  signedFixed0(out, x);
}

void appendFixed4(std::string& out, const double x) {
  fixed4(out, x);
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

// " %.0f-%.0f MHz" of "%s %.0f-%.0f MHz", the label being the "%s".
template <class Out> static void appendNameNumbers(Out& out, const Spoj& spoj) {
  out += ' ';
  fixed0(out, spoj.freqA);
  out += '-';
  fixed0(out, spoj.freqB);
  out.append(" MHz");
}

// The description up to its last line's "%s", the polarisation.
template <class Out> static void appendDescriptionHead(Out& out, const Spoj& spoj) {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  out.append("šířka pásma: ");
  fixed0(out, spoj.bandwidthA);
  out.append(" MHz\npásmo A: ");
  fixed0(out, lowA);
  out += '-';
  fixed0(out, highA);
  out.append(" MHz\npásmo B: ");
  fixed0(out, lowB);
  out += '-';
  fixed0(out, highB);
  out.append(" MHz\nzisk A: ");
  fixed0(out, spoj.gainA);
  out.append(" (");
  signedFixed0(out, spoj.gainNoteA);
  out.append(") dBi\nzisk B: ");
  fixed0(out, spoj.gainB);
  out.append(" (");
  signedFixed0(out, spoj.gainNoteB);
  out.append(") dBi\npolarizace: ");
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
template <class Out> static void appendCoordinates(Out& out, const Spoj& spoj) {
  fixed4(out, spoj.a.lon);
  out += ',';
  fixed4(out, spoj.a.lat);
  out += ',';
  fixed0(out, spoj.heightA);
  out += ' ';
  fixed4(out, spoj.b.lon);
  out += ',';
  fixed4(out, spoj.b.lat);
  out += ',';
  fixed0(out, spoj.heightB);
}

Placemark Spoj::toPlacemark() const {
  std::string name = label;
  appendNameNumbers(name, *this);
  std::string text;
  text.reserve(160 + polarization.size());
  appendDescriptionHead(text, *this);
  text.append(polarization);
  std::string position;
  appendCoordinates(position, *this);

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

// A number takes at most kFixedBufferSize bytes and its sign; the pieces of a placemark between
// its texts hold at most eleven numbers and less than 512 bytes of fixed text.
static constexpr std::size_t kPieceSize = 11 * (kFixedBufferSize + 1) + 512;

// Appends what `write` writes to a Cursor, gathered on the stack first.
template <class Write> static void appendPiece(std::string& out, Write write) {
  std::array<char, kPieceSize> buffer;
  Cursor cursor(buffer.data());
  write(cursor);
  out.append(buffer.data(), static_cast<std::size_t>(cursor.position() - buffer.data()));
}

// The text form of `spoj.toPlacemark()`, written straight into `out`: a million placemarks
// would otherwise cost a dozen elements and a handful of strings each. Only the label and the
// polarisation can hold characters that need escaping; every other piece is fixed text or
// formatted numbers, of a bounded size.
static void writePlacemark(std::string& out, const Spoj& spoj) {
  out.append("<Placemark><name>");
  xml::appendEscaped(out, spoj.label);
  appendPiece(out, [&spoj](Cursor& piece) {
    appendNameNumbers(piece, spoj);
    piece.append("</name><description>");
    appendDescriptionHead(piece, spoj);
  });
  xml::appendEscaped(out, spoj.polarization);
  appendPiece(out, [&spoj](Cursor& piece) {
    piece.append("</description><styleUrl>#mapradio</styleUrl><LineString><extrude>1</extrude>"
                 "<altitudeMode>relativeToGround</altitudeMode><coordinates>");
    appendCoordinates(piece, spoj);
    piece.append("</coordinates></LineString></Placemark>");
  });
}

std::string genKml(const std::span<const Spoj> spoje) {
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
  std::string out;
  out.reserve(kFixedSize + spoje.size() * kPlacemarkSize);
  memory::adviseHugePages(out.data(), out.capacity());
  out.append(document.prolog());
  document.writeStartTag(out);
  body.writeStartTag(out);
  for (const auto& child : body.children())
    child->writeTo(out);
  for (const Spoj& spoj : spoje)
    writePlacemark(out, spoj);
  body.writeEndTag(out);
  document.writeEndTag(out);
  return out;
}

} // namespace kml
