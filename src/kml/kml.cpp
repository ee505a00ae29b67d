#include "kml/kml.h"

#include "memory/memory.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// The largest double has 309 integer digits; with sign, point and four decimals this is enough.
static constexpr std::size_t kFixedBufferSize = 320;

// Digits of the magnitude of `x` rounded to `precision` decimals, the general way: exact for
// every double, and not cheap.
static void appendDigitsSlowly(std::string& out, const double x, const int precision) {
  char buffer[kFixedBufferSize];
  char* const end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                  std::chars_format::fixed, precision)
                        .ptr;
  out.append(buffer, end);
}

// Below 2^52, adding and subtracting 2^52 rounds a non-negative double to an integer in the
// default rounding mode, to nearest with ties to even: exactly printf's rounding.
static constexpr double kTwoTo52 = 4503599627370496.0;

// Digits of `magnitude`, an integer below 2^52 held in a double, with a decimal point in front
// of its last `decimals` digits.
static void appendScaledInteger(std::string& out, const double magnitude, const int decimals) {
  char buffer[24];
  char* end =
      std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(magnitude)).ptr;
  if (decimals == 0) {
    out.append(buffer, end);
    return;
  }
  const auto digits = static_cast<std::size_t>(end - buffer);
  const auto places = static_cast<std::size_t>(decimals);
  if (digits <= places) {
    out.append("0.");
    out.append(places - digits, '0');
    out.append(buffer, end);
    return;
  }
  out.append(buffer, digits - places);
  out += '.';
  out.append(buffer + (digits - places), places);
}

static void appendFixed(std::string& out, const double x, const int precision, const bool plus) {
  if (std::signbit(x))
    out += '-';
  else if (plus)
    out += '+';
  if (std::isnan(x)) {
    out.append("nan");
    return;
  }
  if (std::isinf(x)) {
    out.append("inf");
    return;
  }
  // The common case takes a short way: the magnitude scaled by ten to the precision is exact
  // (no scaling, or a float's 24 bits times 10000, which needs 38 of a double's 53) and small
  // enough to be rounded as an integer. The size test comes first: only then may the value be
  // narrowed to float.
  const double magnitude = std::fabs(x);
  if (precision == 0 && magnitude < kTwoTo52) {
    appendScaledInteger(out, (magnitude + kTwoTo52) - kTwoTo52, 0);
    return;
  }
  if (precision == 4 && magnitude < kTwoTo52 / 10000.0 &&
      static_cast<double>(static_cast<float>(magnitude)) == magnitude) {
    appendScaledInteger(out, (magnitude * 10000.0 + kTwoTo52) - kTwoTo52, 4);
    return;
  }
  appendDigitsSlowly(out, magnitude, precision);
}

void appendFixed0(std::string& out, const double x) {
  appendFixed(out, x, 0, false);
}

void appendSignedFixed0(std::string& out, const double x) {
  appendFixed(out, x, 0, true);
}

void appendFixed4(std::string& out, const double x) {
  appendFixed(out, x, 4, false);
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
static void appendNameNumbers(std::string& out, const Spoj& spoj) {
  out += ' ';
  appendFixed0(out, spoj.freqA);
  out += '-';
  appendFixed0(out, spoj.freqB);
  out.append(" MHz");
}

// The description up to its last line's "%s", the polarisation.
static void appendDescriptionHead(std::string& out, const Spoj& spoj) {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  out.append("šířka pásma: ");
  appendFixed0(out, spoj.bandwidthA);
  out.append(" MHz\npásmo A: ");
  appendFixed0(out, lowA);
  out += '-';
  appendFixed0(out, highA);
  out.append(" MHz\npásmo B: ");
  appendFixed0(out, lowB);
  out += '-';
  appendFixed0(out, highB);
  out.append(" MHz\nzisk A: ");
  appendFixed0(out, spoj.gainA);
  out.append(" (");
  appendSignedFixed0(out, spoj.gainNoteA);
  out.append(") dBi\nzisk B: ");
  appendFixed0(out, spoj.gainB);
  out.append(" (");
  appendSignedFixed0(out, spoj.gainNoteB);
  out.append(") dBi\npolarizace: ");
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
static void appendCoordinates(std::string& out, const Spoj& spoj) {
  appendFixed4(out, spoj.a.lon);
  out += ',';
  appendFixed4(out, spoj.a.lat);
  out += ',';
  appendFixed0(out, spoj.heightA);
  out += ' ';
  appendFixed4(out, spoj.b.lon);
  out += ',';
  appendFixed4(out, spoj.b.lat);
  out += ',';
  appendFixed0(out, spoj.heightB);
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

// The text form of `spoj.toPlacemark()`, written straight into `out`: a million placemarks
// would otherwise cost a dozen elements and a handful of strings each. Only the label and the
// polarisation can hold characters that need escaping; every other piece is fixed text or
// formatted numbers.
static void writePlacemark(std::string& out, const Spoj& spoj) {
  out.append("<Placemark><name>");
  xml::appendEscaped(out, spoj.label);
  appendNameNumbers(out, spoj);
  out.append("</name><description>");
  appendDescriptionHead(out, spoj);
  xml::appendEscaped(out, spoj.polarization);
  out.append("</description><styleUrl>#mapradio</styleUrl><LineString><extrude>1</extrude>"
             "<altitudeMode>relativeToGround</altitudeMode><coordinates>");
  appendCoordinates(out, spoj);
  out.append("</coordinates></LineString></Placemark>");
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
