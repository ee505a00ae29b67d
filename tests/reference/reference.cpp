// SPDX-License-Identifier: MIT
// The reference conversion of reference.h: the table read in one piece, the document built as an
// element tree; the rows' conversion is in rows.cpp.

#include "reference/reference.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

namespace reference {

// Two independent halves that share no state: text goes in and comes out as a csv::Table, and
// finished records go in and come out as KML text. The record half runs from genKml, which sets up
// the root and the two style elements, through placemark for each record, and every number passes
// through fixed. The styles and placemarks meet only through id strings, so an id and the
// references to it must change together.
csv::Table readCsv(std::string_view text, const std::int32_t skipLines,
                   const csv::Splitter splitter) {
  for (std::int32_t i = 0; i < skipLines; ++i) {
    const std::size_t lineFeed = text.find('\n');
    // With no line feed left the remainder stays as data: "a\nb" with 5 lines to skip still yields
    // the row "b". A negative count skips nothing.
    if (lineFeed == std::string_view::npos)
      break;
    text.remove_prefix(lineFeed + 1);
  }
  csv::Table table;
  csv::Reader reader(splitter);
  const std::span<char> room = reader.room(table, text.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty())
    std::memcpy(room.data(), text.data(), text.size());
  reader.split(table, text.size());
  // Must follow split: it closes a last row that has no line feed.
  reader.finish(table);
  return table;
}

std::string fixed(const double x, const int precision, const bool plus) {
  std::string out;
  // The sign bit is tested, not x < 0, so that -0.0 and -0.4 at precision 0 both give "-0" and a
  // negative NaN gives "-nan".
  if (std::signbit(x))
    out += '-';
  else if (plus)
    out += '+';
  if (std::isnan(x))
    return out + "nan";
  if (std::isinf(x))
    return out + "inf";
  // The largest double has 309 integer digits.
  char digits[320];
  // The sign is already written, hence fabs. With 4 decimals the longest result takes 309 + 1 + 4
  // = 314 characters; a precision above 10 could outgrow the buffer.
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, std::fabs(x),
                                                     std::chars_format::fixed, precision);
  return out.append(digits, written.ptr);
}

static std::string fixed0(const double x) {
  return fixed(x, 0);
}

static std::string fixed4(const double x) {
  return fixed(x, 4);
}

xml::Element placemark(const spoj::Spoj& spoj) {
  // Band A's edges are rounded to float once, from their exact value in double: half a float
  // bandwidth and a float frequency need fewer than twice a float's bits. Band B's stay in
  // double.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  std::string name = spoj.label + " " + fixed0(spoj.freqA) + "-" + fixed0(spoj.freqB) + " MHz";
  // Halves go to the even neighbour: 18000 MHz with a bandwidth of 55 has edges 17972.5 and
  // 18027.5, written "17972-18028".
  std::string description =
      "šířka pásma: " + fixed0(spoj.bandwidthA) + " MHz\npásmo A: " + fixed0(lowA) + "-" +
      fixed0(highA) + " MHz\npásmo B: " + fixed0(lowB) + "-" + fixed0(highB) +
      " MHz\nzisk A: " + fixed0(spoj.gainA) + " (" + fixed(spoj.gainNoteA, 0, true) +
      ") dBi\nzisk B: " + fixed0(spoj.gainB) + " (" + fixed(spoj.gainNoteB, 0, true) +
      ") dBi\npolarizace: " + spoj.polarization;
  // KML wants longitude before latitude, then height, with a space between the two points.
  std::string coordinates = fixed4(spoj.a.lon) + "," + fixed4(spoj.a.lat) + "," +
                            fixed0(spoj.heightA) + " " + fixed4(spoj.b.lon) + "," +
                            fixed4(spoj.b.lat) + "," + fixed0(spoj.heightB);

  xml::Element element("Placemark");
  element.append(xml::Element("name", std::move(name)));
  element.append(xml::Element("description", std::move(description)));
  element.append(xml::Element("styleUrl", "#mapradio"));
  // append returns the child held in the tree, so what is added through the reference lands inside
  // the placemark.
  xml::Element& line = element.append(xml::Element("LineString"));
  line.append(xml::Element("extrude", "1"));
  line.append(xml::Element("altitudeMode", "relativeToGround"));
  line.append(xml::Element("coordinates", std::move(coordinates)));
  return element;
}

// The line style of every placemark, and the style map that uses it for both states.
static xml::Element style() {
  xml::Element element("Style");
  element.tag().attributes["id"] = "radio";
  xml::Element& lineStyle = element.append(xml::Element("LineStyle"));
  // KML colours run alpha, blue, green, red: this is an opaque dark red.
  lineStyle.append(xml::Element("color", "ff0000aa"));
  lineStyle.append(xml::Element("width", "2"));
  return element;
}

static xml::Element styleMap() {
  xml::Element element("StyleMap");
  element.tag().attributes["id"] = "mapradio";
  // Both states point to one style, so a highlighted link looks the same.
  for (const char* key : {"normal", "highlight"}) {
    xml::Element& pair = element.append(xml::Element("Pair"));
    pair.append(xml::Element("key", key));
    pair.append(xml::Element("styleUrl", "#radio"));
  }
  return element;
}

std::string genKml(const std::span<const spoj::Spoj> spoje) {
  xml::Tag tag{"kml", {}};
  tag.attributes["xmlns"] = "http://www.opengis.net/kml/2.2";
  tag.attributes["xmlns:kml"] = "http://www.opengis.net/kml/2.2";
  tag.attributes["xmlns:gx"] = "http://www.google.com/kml/ext/2.2";
  tag.attributes["xmlns:atom"] = "http://www.w3.org/2005/Atom";
  // The tag is moved away here, so its namespaces have to be set before.
  xml::Document document(std::move(tag));
  document.setProlog("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  xml::Element& body = document.append(xml::Element("Document"));
  body.append(xml::Element("name", "VO-R/23 spoje"));
  body.append(style());
  body.append(styleMap());
  for (const spoj::Spoj& spoj : spoje)
    body.append(placemark(spoj));
  return document.toString();
}

} // namespace reference
