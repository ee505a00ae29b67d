#include "kml/kml.h"

#include <charconv>
#include <cmath>
#include <cstddef>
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
  char buffer[kFixedBufferSize];
  char* const end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(x),
                                  std::chars_format::fixed, precision)
                        .ptr;
  out.append(buffer, end);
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

// "%s %.0f-%.0f MHz"
static std::string placemarkName(const Spoj& spoj) {
  std::string text;
  text.reserve(spoj.label.size() + 24);
  text.append(spoj.label);
  text += ' ';
  appendFixed0(text, spoj.freqA);
  text += '-';
  appendFixed0(text, spoj.freqB);
  text.append(" MHz");
  return text;
}

static std::string description(const Spoj& spoj) {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  std::string text;
  text.reserve(spoj.polarization.size() + 160);
  text.append("šířka pásma: ");
  appendFixed0(text, spoj.bandwidthA);
  text.append(" MHz\npásmo A: ");
  appendFixed0(text, lowA);
  text += '-';
  appendFixed0(text, highA);
  text.append(" MHz\npásmo B: ");
  appendFixed0(text, lowB);
  text += '-';
  appendFixed0(text, highB);
  text.append(" MHz\nzisk A: ");
  appendFixed0(text, spoj.gainA);
  text.append(" (");
  appendSignedFixed0(text, spoj.gainNoteA);
  text.append(") dBi\nzisk B: ");
  appendFixed0(text, spoj.gainB);
  text.append(" (");
  appendSignedFixed0(text, spoj.gainNoteB);
  text.append(") dBi\npolarizace: ");
  text.append(spoj.polarization);
  return text;
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
static std::string coordinates(const Spoj& spoj) {
  std::string text;
  text.reserve(64);
  appendFixed4(text, spoj.a.lon);
  text += ',';
  appendFixed4(text, spoj.a.lat);
  text += ',';
  appendFixed0(text, spoj.heightA);
  text += ' ';
  appendFixed4(text, spoj.b.lon);
  text += ',';
  appendFixed4(text, spoj.b.lat);
  text += ',';
  appendFixed0(text, spoj.heightB);
  return text;
}

Placemark Spoj::toPlacemark() const {
  Placemark placemark;
  placemark.append(xml::Element("name", placemarkName(*this)));
  placemark.append(xml::Element("description", description(*this)));
  placemark.append(xml::Element("styleUrl", "#mapradio"));
  xml::Element& line = placemark.append(xml::Element("LineString"));
  line.append(xml::Element("extrude", "1"));
  line.append(xml::Element("altitudeMode", "relativeToGround"));
  line.append(xml::Element("coordinates", coordinates(*this)));
  return placemark;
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

  // The tree of a million placemarks would take far more memory than their text, so each
  // placemark is made, written into the output and released in turn. The bytes are those of the
  // whole tree: "Document" has children, so it is never in the empty form.
  std::string out;
  out.reserve(kFixedSize + spoje.size() * kPlacemarkSize);
  out.append(document.prolog());
  document.writeStartTag(out);
  body.writeStartTag(out);
  for (const auto& child : body.children())
    child->writeTo(out);
  for (const Spoj& spoj : spoje)
    spoj.toPlacemark().writeTo(out);
  body.writeEndTag(out);
  document.writeEndTag(out);
  return out;
}

} // namespace kml
