// SPDX-License-Identifier: MIT
// The conversion from the bytes of an input file to the document, by the reference conversion:
// fromCsvToSpoje, then genKml.
// A refused table fails with one of the program's kinds and a message; a converted one gives a
// record per data row and a well-formed document with a placemark per record. The same text
// through the run's pipeline, tuned by the input to tiny pieces and runs on its threads, fails
// the same way or gives the same document.
#include "check.h"
#include "csv/csv.h"
#include "descriptor/descriptor.h"
#include "driver/run.h"
#include "reference/reference.h"
#include "spoj/spoj.h"
#include "tuning.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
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
    const csv::Table table = reference::readCsv(text);
    return table.size() < 2 ? 0 : table.size() - 2;
  } catch (const failure::Throwable&) {
    return std::nullopt;
  }
}

// The text converted by the run's pipeline (read in pieces, converted and formatted by
// workers as the input's tuning says), the document written in parts; or the kind and message
// of the failure.
std::string convertInPieces(std::string_view text) {
  const descriptor::Descriptor fd(::memfd_create("table", MFD_CLOEXEC));
  fuzz::require(fd.get() >= 0, "memfd_create failed");
  fuzz::require(::pwrite(fd.get(), text.data(), text.size(), 0) ==
                    static_cast<ssize_t>(text.size()),
                "the table could not be written");
  const trasomap::Tuning tuning = fuzz::tuningFrom(text);
  std::string document;
  try {
    trasomap::convertTable(
        "in.csv", fd.get(), [&document](std::string_view bytes) { document += bytes; }, tuning);
  } catch (const failure::Throwable& e) {
    return std::string(e.kind()) + ": " + e.message();
  }
  return document;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<spoj::Spoj> spoje;
  const std::string inPieces = convertInPieces(text);
  try {
    spoje = reference::fromCsvToSpoje(text);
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
  const std::string document = reference::genKml(spoje);
  fuzz::require(inPieces == document, "another document in pieces", text);
  fuzz::requireDocument(document);
  fuzz::require(count(document, "<Placemark>") == spoje.size(), "not one placemark per record",
                text);
  return 0;
}
