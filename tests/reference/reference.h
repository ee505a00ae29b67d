// SPDX-License-Identifier: MIT
// The straightforward conversion of a whole link table, the one the program's fast conversion
// is held to: the table read in one piece, its rows converted in one go, and the document built
// as an element tree whose numbers come from std::to_chars. Slow, simple and apart from the
// program's chunked writer and its number writers, so that the tests, the fuzz targets and the
// benchmark can compare the two byte for byte. Not part of the program.

#pragma once

#include "csv/csv.h"
#include "kml/kml.h"
#include "spoj/spoj.h"
#include "xml/xml.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The rows of `text` as a csv::Reader splits it, in one piece, after `skipLines` leading
// lines (line feeds only, quotes unknown to the skipping; when they run out the rest stays).
// A last row without a line feed still counts. Throws the Reader's failure when the text ends
// inside an open quoted stretch, naming the row (counted after the skipped lines).
csv::Table readCsv(std::string_view text, std::int32_t skipLines = 0,
                   csv::Splitter splitter = csv::Splitter::kAuto);

// The link records of the input table `text`, whose layout (1407, 1403, 1402 or 1399) is
// recognised from its two header rows: what tabulka::RowConversion gives for the whole table at
// once. Throws the Reader's failure for a quote left open, then the header rows' failures
// (Exception "neznámý obsah CSV souboru" for an unknown layout or fewer than two rows), then
// the first bad row's; AssertError when there is not one record per data row.
std::vector<spoj::Spoj> fromCsvToSpoje(std::string_view text);

// `spoj` as a placemark: a line between its antenna sites, named and described; texts are
// escaped when written.
xml::Element placemark(const spoj::Spoj& spoj);

// The whole KML document for `spoje`, one placemark per link in their order.
std::string genKml(std::span<const spoj::Spoj> spoje);

// "%.0f", "%+.0f" (`plus`) and "%.4f" (`precision` 4) of `x` as glibc's printf writes them
// in any locale: the exact binary value rounded to nearest, ties to even.
std::string fixed(double x, int precision, bool plus = false);

// A Sink that keeps what a Writer gives in one string, so that the program's document can be
// set beside genKml's.
class TextSink : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override {
    text.append(chunk.bytes.get(), chunk.size);
    chunk.size = 0;
  }

  std::string text;
};

} // namespace reference
