// SPDX-License-Identifier: MIT
// The conversion from the bytes of an input file to the document, by the reference conversion:
// readCsv, its own layout recognition and row conversion, then genKml.
// A refused table fails with one of the program's kinds and a message; a converted one gives a
// record per data row and a well-formed document with a placemark per record. The program's row
// conversion, on the same table in two pieces into a vector that holds records of another piece,
// after a count of rows before it picked by the input, gives the same records bit for bit, or
// fails the same way after the same rows. The same text through the run's pipeline, tuned by
// the input to tiny pieces and runs on its threads, fails the same way or gives the same
// document.
#include "check.h"
#include "csv/csv.h"
#include "descriptor/descriptor.h"
#include "driver/run.h"
#include "reference/reference.h"
#include "spoj/spoj.h"
#include "tabulka/convert.h"
#include "tuning.h"

#include <algorithm>
#include <array>
#include <bit>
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

std::string describe(const failure::Throwable& failure) {
  return std::string(failure.kind()) + ": " + failure.message();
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
    return describe(e);
  }
  return document;
}

// The records that a conversion of a table's data rows kept, and its failure (kind and
// message), none when it converted them all.
struct Rows {
  std::vector<spoj::Spoj> spoje;
  std::string failure;
};

// The reference's records of the data rows of `table`, after `before` rows.
Rows byReference(const csv::Table& table, std::int64_t before, std::string_view text) {
  Rows rows;
  try {
    reference::toSpoje(reference::layoutOf(table), table, 2, before, rows.spoje);
  } catch (const failure::Throwable& failure) {
    // The module's own invariants (AssertError) hold for every input.
    fuzz::requireFailure(failure, {"Exception", "ConvException", "UnicodeException", "RangeError"},
                         text);
    rows.failure = describe(failure);
  }
  return rows;
}

// A record left in a worker's vector by another piece: every field unlike any a row gives, the
// texts longer than a string holds without an allocation.
spoj::Spoj stale() {
  const float odd = std::bit_cast<float>(std::uint32_t{0x7FC0FFEE});
  spoj::Spoj spoj;
  spoj.a = {odd, odd};
  spoj.b = {odd, odd};
  spoj.heightA = spoj.heightB = spoj.gainA = spoj.gainB = spoj.gainNoteA = spoj.gainNoteB =
      spoj.freqA = spoj.freqB = spoj.bandwidthA = spoj.bandwidthB = odd;
  spoj.polarization = "a stale polarisation from another piece";
  spoj.label = "#a stale label from another piece";
  return spoj;
}

// The program's row conversion of the data rows of `table`, after `before` rows, as a worker
// does it: in two pieces, the first of `split` rows at most, each into the one vector, which
// holds stale records at first.
Rows byRowConversion(const csv::Table& table, std::int64_t before, std::size_t split) {
  Rows rows;
  tabulka::RowConversion conversion;
  std::size_t first = 0;
  try {
    first = conversion.takeHeader(table);
    conversion.finish();
  } catch (const failure::Throwable& failure) {
    rows.failure = describe(failure);
    return rows;
  }
  const std::size_t middle = std::min(first + split, table.size());
  std::vector<spoj::Spoj> piece(3, stale());
  for (const auto& [from, to] : {std::pair{first, middle}, std::pair{middle, table.size()}}) {
    try {
      conversion.convert(table, from, to, before + static_cast<std::int64_t>(from - first), piece);
    } catch (const failure::Throwable& failure) {
      rows.failure = describe(failure);
    }
    rows.spoje.insert(rows.spoje.end(), piece.begin(), piece.end());
    if (!rows.failure.empty())
      break;
  }
  return rows;
}

// Rows before the table's, picked by the input: mostly none, now and then counts whose labels
// and row numbers gain a digit, pass 32 bits, or outgrow the labels' short copy.
constexpr std::array<std::int64_t, 8> kBefore = {
    0, 0, 0, 0, 7, 2147483640, 99999999990, 999999999999999990,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string inPieces = convertInPieces(text);
  csv::Table table;
  try {
    table = reference::readCsv(text);
  } catch (const failure::Throwable& failure) {
    fuzz::requireFailure(failure, {"Exception"}, text);
    fuzz::require(inPieces == describe(failure), "another failure in pieces", text);
    return 0;
  }
  const Rows converted = byReference(table, 0, text);
  const std::uint64_t hash = fuzz::hashOf(text);
  const std::int64_t before = kBefore[(hash >> 12) % kBefore.size()];
  const Rows expected = before == 0 ? converted : byReference(table, before, text);
  const Rows program = byRowConversion(table, before, (hash >> 16) % 8);
  fuzz::require(program.failure == expected.failure,
                "the row conversion fails otherwise than the reference", text);
  fuzz::require(reference::sameRecords(program.spoje, expected.spoje),
                "the row conversion's records are not the reference's", text);
  if (!converted.failure.empty()) {
    fuzz::require(inPieces == converted.failure, "another failure in pieces", text);
    return 0;
  }
  const std::vector<spoj::Spoj>& spoje = converted.spoje;
  fuzz::require(table.size() - 2 == spoje.size(), "not one record per data row", text);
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
