#include "kml/kml.h"

#include "memory/memory.h"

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

// The pieces of a placemark are written at a position with room enough, and each writer
// returns the end of what it wrote. The position stays in a register; appended to a
// std::string, each of the forty-odd pieces of a placemark would have its capacity checked and
// a call of memcpy.
static char* put(char* at, const std::string_view text) noexcept {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

static char* put(char* at, const char c) noexcept {
  *at = c;
  return at + 1;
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

// `value` below 10000 as four digits, zeros in front.
static char* putFourDigits(char* at, const unsigned value) noexcept {
  at[0] = static_cast<char>('0' + value / 1000);
  at[1] = static_cast<char>('0' + value / 100 % 10);
  at[2] = static_cast<char>('0' + value / 10 % 10);
  at[3] = static_cast<char>('0' + value % 10);
  return at + 4;
}

// At most kNumberSize bytes.
static char* putFixed(char* at, const double x, const int precision, const bool plus) noexcept {
  if (std::signbit(x))
    at = put(at, '-');
  else if (plus)
    at = put(at, '+');
  if (std::isnan(x))
    return put(at, "nan");
  if (std::isinf(x))
    return put(at, "inf");
  // The common case takes a short way: the magnitude scaled by ten to the precision is exact
  // (no scaling, or a float's 24 bits times 10000, which needs 38 of a double's 53) and small
  // enough to be rounded as an integer. The size test comes first: only then may the value be
  // narrowed to float.
  const double magnitude = std::fabs(x);
  if (precision == 0 && magnitude < kTwoTo52)
    return putInteger(at, static_cast<std::uint64_t>((magnitude + kTwoTo52) - kTwoTo52));
  if (precision == 4 && magnitude < kTwoTo52 / 10000.0 &&
      static_cast<double>(static_cast<float>(magnitude)) == magnitude) {
    const auto scaled = static_cast<std::uint64_t>((magnitude * 10000.0 + kTwoTo52) - kTwoTo52);
    at = putInteger(at, scaled / 10000);
    at = put(at, '.');
    return putFourDigits(at, static_cast<unsigned>(scaled % 10000));
  }
  return putDigitsSlowly(at, magnitude, precision);
}

// "%.0f", "%+.0f" and "%.4f".
static char* putFixed0(char* at, const double x) noexcept {
  return putFixed(at, x, 0, false);
}

static char* putSignedFixed0(char* at, const double x) noexcept {
  return putFixed(at, x, 0, true);
}

static char* putFixed4(char* at, const double x) noexcept {
  return putFixed(at, x, 4, false);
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

// Bytes of fixed text that a piece below holds at most, besides its numbers.
static constexpr std::size_t kPieceText = 128;

// " %.0f-%.0f MHz" of "%s %.0f-%.0f MHz", the label being the "%s".
static constexpr std::size_t kNameNumbersSize = 2 * kNumberSize + kPieceText;

static char* putNameNumbers(char* at, const Spoj& spoj) noexcept {
  at = put(at, ' ');
  at = putFixed0(at, spoj.freqA);
  at = put(at, '-');
  at = putFixed0(at, spoj.freqB);
  return put(at, " MHz");
}

// The description up to its last line's "%s", the polarisation.
static constexpr std::size_t kDescriptionHeadSize = 9 * kNumberSize + kPieceText;

static char* putDescriptionHead(char* at, const Spoj& spoj) noexcept {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  at = put(at, "šířka pásma: ");
  at = putFixed0(at, spoj.bandwidthA);
  at = put(at, " MHz\npásmo A: ");
  at = putFixed0(at, lowA);
  at = put(at, '-');
  at = putFixed0(at, highA);
  at = put(at, " MHz\npásmo B: ");
  at = putFixed0(at, lowB);
  at = put(at, '-');
  at = putFixed0(at, highB);
  at = put(at, " MHz\nzisk A: ");
  at = putFixed0(at, spoj.gainA);
  at = put(at, " (");
  at = putSignedFixed0(at, spoj.gainNoteA);
  at = put(at, ") dBi\nzisk B: ");
  at = putFixed0(at, spoj.gainB);
  at = put(at, " (");
  at = putSignedFixed0(at, spoj.gainNoteB);
  return put(at, ") dBi\npolarizace: ");
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
static constexpr std::size_t kCoordinatesSize = 6 * kNumberSize + kPieceText;

static char* putCoordinates(char* at, const Spoj& spoj) noexcept {
  at = putFixed4(at, spoj.a.lon);
  at = put(at, ',');
  at = putFixed4(at, spoj.a.lat);
  at = put(at, ',');
  at = putFixed0(at, spoj.heightA);
  at = put(at, ' ');
  at = putFixed4(at, spoj.b.lon);
  at = put(at, ',');
  at = putFixed4(at, spoj.b.lat);
  at = put(at, ',');
  return putFixed0(at, spoj.heightB);
}

Placemark Spoj::toPlacemark() const {
  std::string name = label;
  appendWritten<kNameNumbersSize>(name, [this](char* at) { return putNameNumbers(at, *this); });
  std::string text;
  text.reserve(160 + polarization.size());
  appendWritten<kDescriptionHeadSize>(text,
                                      [this](char* at) { return putDescriptionHead(at, *this); });
  text.append(polarization);
  std::string position;
  appendWritten<kCoordinatesSize>(position, [this](char* at) { return putCoordinates(at, *this); });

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

// Room for any placemark of `spoj`: its pieces, the rest of its fixed text and its two texts
// escaped.
static std::size_t placemarkRoom(const Spoj& spoj) {
  return kNameNumbersSize + kDescriptionHeadSize + kCoordinatesSize + 4 * kPieceText +
         xml::kEscapedPerByte * (spoj.label.size() + spoj.polarization.size());
}

// The text form of `spoj.toPlacemark()`, written straight into place: a million placemarks
// would otherwise cost a dozen elements and a handful of strings each. Only the label and the
// polarisation can hold characters that need escaping; every other piece is fixed text or
// formatted numbers.
static char* putPlacemark(char* at, const Spoj& spoj) noexcept {
  at = put(at, "<Placemark><name>");
  at = xml::writeEscaped(at, spoj.label);
  at = putNameNumbers(at, spoj);
  at = put(at, "</name><description>");
  at = putDescriptionHead(at, spoj);
  at = xml::writeEscaped(at, spoj.polarization);
  at = put(at, "</description><styleUrl>#mapradio</styleUrl><LineString><extrude>1</extrude>"
               "<altitudeMode>relativeToGround</altitudeMode><coordinates>");
  at = putCoordinates(at, spoj);
  return put(at, "</coordinates></LineString></Placemark>");
}

// Room for placemarks is made this far ahead at a time: std::string fills it with zeros,
// best done just before the placemarks overwrite them, while they are in the cache.
static constexpr std::size_t kStretch = std::size_t{1} << 18;

// Writes the placemarks at the end of `out`, in place.
static void appendPlacemarks(std::string& out, const std::span<const Spoj> spoje) {
  std::size_t used = out.size();
  for (const Spoj& spoj : spoje) {
    const std::size_t room = placemarkRoom(spoj);
    if (out.size() - used < room)
      out.resize(used + room + kStretch);
    used = static_cast<std::size_t>(putPlacemark(out.data() + used, spoj) - out.data());
  }
  out.resize(used);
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
  appendPlacemarks(out, spoje);
  body.writeEndTag(out);
  document.writeEndTag(out);
  return out;
}

} // namespace kml
