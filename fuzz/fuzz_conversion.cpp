// The conversion from the bytes of an input file to the document: fromCsvToSpoje, then genKml.
// A refused table fails with one of the program's kinds and a message; a converted one gives a
// record per data row and a well-formed document with a placemark per record.
#include "check.h"
#include "csv/csv.h"
#include "kml/kml.h"
#include "trasomap/convert.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<kml::Spoj> spoje;
  try {
    spoje = trasomap::fromCsvToSpoje(std::string(text));
  } catch (const failure::Throwable& failure) {
    // The module's own invariants (AssertError) hold for every input.
    fuzz::requireFailure(failure, {"Exception", "ConvException", "UnicodeException", "RangeError"},
                         text);
    return 0;
  }
  fuzz::require(dataRows(text) == spoje.size(), "not one record per data row", text);
  for (std::size_t i = 0; i < spoje.size(); ++i)
    fuzz::require(spoje[i].label == "#" + std::to_string(i + 1), "label out of order",
                  spoje[i].label);
  const std::string document = kml::genKml(spoje);
  fuzz::requireDocument(document);
  fuzz::require(count(document, "<Placemark>") == spoje.size(), "not one placemark per record",
                text);
  return 0;
}
