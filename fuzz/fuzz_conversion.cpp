// The conversion from the bytes of an input file to the document: fromCsvToSpoje, then genKml.
// A refused table fails with one of the program's kinds and a message; a converted one gives a
// record per data row and a well-formed document with a placemark per record. The same text
// read in pieces and converted piece by piece, as the run does, fails the same way or gives
// the same document, written in chunks of a size the input picks.
#include "check.h"
#include "csv/csv.h"
#include "kml/kml.h"
#include "tabulka/convert.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++found;
  return found;
}

// Data rows of the table, or none when the reader refuses the text.
std::optional<std::size_t> dataRows(std::string_view text) {
  try {
    const csv::Table table = csv::readCsv(std::string(text), 0);
    return table.size() < 2 ? 0 : table.size() - 2;
  } catch (const failure::Throwable&) {
    return std::nullopt;
  }
}

// The text read in pieces whose sizes come from its own bytes and converted piece by piece,
// a failure of the conversion held back until the reading has ended; the document written in
// small chunks, or the kind and message of the failure.
std::string convertInPieces(std::string_view text) {
  std::vector<kml::Spoj> spoje;
  try {
    csv::Reader reader;
    csv::Table table;
    csv::Table next;
    tabulka::RowConversion conversion;
    std::int32_t before = 0;
    std::string failed;
    // Each piece in two halves, as the run's two converting threads take them.
    const auto convert = [&](const csv::Table& rows) {
      if (!failed.empty())
        return;
      try {
        const std::size_t first = conversion.takeHeader(rows);
        if (first == rows.size())
          return;
        const std::size_t middle = first + (rows.size() - first) / 2;
        conversion.convert(rows, first, middle, before, spoje);
        conversion.convert(rows, middle, rows.size(),
                           before + static_cast<std::int32_t>(middle - first), spoje);
        before += static_cast<std::int32_t>(rows.size() - first);
      } catch (const failure::Throwable& e) {
        failed = std::string(e.kind()) + ": " + e.message();
      }
    };
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t piece =
          std::min<std::size_t>(text.size() - at, static_cast<unsigned char>(text[at]) % 61 + 1);
      const std::span<char> room = reader.room(table, piece);
      std::copy_n(text.data() + at, piece, room.data());
      reader.split(table, piece);
      at += piece;
      reader.carry(table, next);
      convert(table);
      std::swap(table, next);
    }
    reader.finish(table);
    convert(table);
    if (!failed.empty())
      return failed;
    conversion.finish();
  } catch (const failure::Throwable& e) {
    return std::string(e.kind()) + ": " + e.message();
  }

  // Chunks as small as a few bytes: most placemarks need one of their own.
  class Collect : public kml::Sink {
  public:
    void take(kml::Chunk& chunk) override {
      text.append(chunk.bytes.get(), chunk.size);
      chunk.size = 0;
    }

    std::string text;
  } collect;

  kml::Writer writer(collect, text.size() % 300 + 1);
  writer.begin();
  // In runs of three, as the run hands over its runs of records.
  const std::span<const kml::Spoj> all(spoje);
  for (std::size_t at = 0; at < all.size(); at += 3)
    writer.put(all.subspan(at, std::min<std::size_t>(3, all.size() - at)));
  writer.end();
  return collect.text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kml::Spoj> spoje;
  const std::string inPieces = convertInPieces(text);
  try {
    spoje = tabulka::fromCsvToSpoje(std::string(text));
  } catch (const failure::Throwable& failure) {
    // The module's own invariants (AssertError) hold for every input.
    fuzz::requireFailure(failure, {"Exception", "ConvException", "UnicodeException", "RangeError"},
                         text);
    fuzz::require(inPieces == std::string(failure.kind()) + ": " + failure.message(),
                  "another failure in pieces", text);
    return 0;
  }
  fuzz::require(dataRows(text) == spoje.size(), "not one record per data row", text);
  for (std::size_t i = 0; i < spoje.size(); ++i)
    fuzz::require(spoje[i].label == "#" + std::to_string(i + 1), "label out of order",
                  spoje[i].label);
  const std::string document = kml::genKml(spoje);
  fuzz::require(inPieces == document, "another document in pieces", text);
  fuzz::requireDocument(document);
  fuzz::require(count(document, "<Placemark>") == spoje.size(), "not one placemark per record",
                text);
  return 0;
}
