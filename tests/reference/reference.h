// SPDX-License-Identifier: MIT
// The straightforward conversion of a whole link table, the one the program's fast conversion
// is held to: the table read in one piece, its layout recognised and its rows converted one
// checked column at a time into fresh records, and the document built as an element tree whose
// numbers come from std::to_chars. Slow, simple and apart from the program's row conversion,
// its chunked writer and its number writers, so that the tests, the fuzz targets and the
// benchmark can compare the two record for record and byte for byte. It reads the cells'
// numbers by the exact ways of the program's number reader (tabulka/number_seam.h), which
// number_test and the number fuzz targets hold to their own oracles. Not part of the program.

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

// The layout (1407, 1403, 1402 or 1399) that the two header rows of `table` name, by the
// recognition's steps one after the other. Throws Exception "neznámý obsah CSV souboru" for
// none (or fewer than two rows of two fields), UnicodeException for a header cell compared in
// NFKC that is not UTF-8.
int layoutOf(const csv::Table& table);

// Appends to `spoje` the records of the rows of `table` from `first` on, in `layout`, which
// follow `before` data rows: each row a fresh record, labelled "#" and its count, its columns
// read and converted one by one, checked, in the layout's order, and appended once whole. A
// row's Exception comes with "Chyba vstupu na řádku N: " in front of its message, N being 2
// header rows plus its count; a row too short for a column fails there with RangeError (no
// row number). `spoje` then holds the records of the rows before the failing one.
void toSpoje(int layout, const csv::Table& table, std::size_t first, std::int64_t before,
             std::vector<spoj::Spoj>& spoje);

// Appends to `spoje` the link records of the input table `text`: readCsv, layoutOf, then
// toSpoje of the rows after the header rows; fails with the first of their failures.
void fromCsvToSpoje(std::string_view text, std::vector<spoj::Spoj>& spoje);

// Whether two lists hold the same records bit for bit: a NaN alike only to a NaN of the same
// bits, -0 unlike 0, where the records' operator== compares values.
bool sameRecords(std::span<const spoj::Spoj> some, std::span<const spoj::Spoj> others);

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
