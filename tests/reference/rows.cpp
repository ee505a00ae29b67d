// SPDX-License-Identifier: MIT
// The reference's own table conversion of reference.h: the layout recognised from the header
// rows step by step, and each data row converted into a fresh record, one checked read and one
// conversion per column, the columns written out layout by layout. Nothing of the program's
// row conversion (its layout table, its row loop, its labels) is used; the numbers are read by
// the exact ways of the program's number reader, which have oracles of their own.

#include "failure/failure.h"
#include "reference/reference.h"
#include "tabulka/number_seam.h"
#include "tabulka/unicode.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace reference {

using failure::kSource;

// The header rows that come before the data rows in every layout.
static constexpr std::size_t kHeaderRows = 2;

// "lon_a" behind a byte order mark, as the first cell of a file saved with one.
static constexpr std::string_view kBomLonA = "\xEF\xBB\xBF"
                                             "lon_a";

[[noreturn]] static void refuse() {
  throw failure::Exception("neznámý obsah CSV souboru", kSource);
}

// Field `column` of row `row`; RangeError where the row is shorter.
static std::string_view cell(const csv::Row& row, std::size_t column) {
  if (column >= row.size())
    throw failure::RangeError(kSource);
  return row[column];
}

int layoutOf(const csv::Table& table) {
  if (table.size() < 2 || table[0].size() < 2 || table[1].size() < 2)
    refuse();
  const csv::Row names = table[0];
  const std::string_view first = cell(names, 0);
  if (first == "lon_a" || first == kBomLonA)
    return 1407;
  if (cell(table[1], 0) != "A")
    refuse();
  // "Longitude [degrees]" and "longitude of the site [degrees min sec]", composed as NFKC
  // leaves them.
  const std::string delka = "Zeměpisná délka [stupně]";
  const std::string delkaStanoviste = "Zeměpisná délka stanoviště [o min vteř]";
  switch (names.size()) {
  case 15:
    if (tabulka::toNfkc(cell(names, 0)) == delka)
      return 1403;
    break;
  case 17:
    if (tabulka::toNfkc(cell(names, 2)) == delka)
      return 1402;
    break;
  case 23:
    if (tabulka::toNfkc(cell(names, 2)) == delkaStanoviste)
      return 1399;
    break;
  default:
    break;
  }
  refuse();
}

// toFloat's value rounded once to the record's float.
static float number(std::string_view text) {
  return static_cast<float>(tabulka::seam::exactToFloat(text));
}

// Gigahertz in the table, megahertz in the record: the 80-bit value times 1000, then rounded.
static float gigahertz(std::string_view text) {
  return static_cast<float>(tabulka::seam::exactToFloat(text) * 1000.0L);
}

static float degrees(std::string_view text) {
  return tabulka::seam::dmsToFloatBySearch(text);
}

// The polarisation as the table has it, where XML can hold it: well-formed UTF-8 (as ICU
// decodes it), without control characters other than tab and line feed and without the
// non-characters U+FFFE and U+FFFF.
static std::string polarization(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw failure::Exception("ICU: text too long", kSource);
  std::u16string units(text.size(), u'\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status))
    throw failure::UnicodeException("invalid UTF-8 sequence", kSource);
  units.resize(static_cast<std::size_t>(length));
  for (const char16_t unit : units)
    if ((unit < 0x20 && unit != u'\t' && unit != u'\n') || unit == 0xFFFE || unit == 0xFFFF)
      throw failure::Exception("nepovolený řídicí znak", kSource);
  return std::string(text);
}

// Layouts 1407 and 1403: columns 0 to 13, the polarisation in 14.
static void fill1407(spoj::Spoj& spoj, const csv::Row& row) {
  spoj.a.lon = number(cell(row, 0));
  spoj.b.lon = number(cell(row, 1));
  spoj.a.lat = number(cell(row, 2));
  spoj.b.lat = number(cell(row, 3));
  spoj.heightA = number(cell(row, 4));
  spoj.heightB = number(cell(row, 5));
  spoj.gainA = number(cell(row, 6));
  spoj.gainB = number(cell(row, 7));
  spoj.freqA = number(cell(row, 8));
  spoj.freqB = number(cell(row, 9));
  spoj.bandwidthA = number(cell(row, 10));
  spoj.bandwidthB = number(cell(row, 11));
  spoj.gainNoteA = number(cell(row, 12));
  spoj.gainNoteB = number(cell(row, 13));
  spoj.polarization = polarization(cell(row, 14));
}

// Layout 1402: columns 2 to 15, the polarisation in 16.
static void fill1402(spoj::Spoj& spoj, const csv::Row& row) {
  spoj.a.lon = number(cell(row, 2));
  spoj.b.lon = number(cell(row, 3));
  spoj.a.lat = number(cell(row, 4));
  spoj.b.lat = number(cell(row, 5));
  spoj.heightA = number(cell(row, 6));
  spoj.heightB = number(cell(row, 7));
  spoj.gainA = number(cell(row, 8));
  spoj.gainB = number(cell(row, 9));
  spoj.freqA = number(cell(row, 10));
  spoj.freqB = number(cell(row, 11));
  spoj.bandwidthA = number(cell(row, 12));
  spoj.bandwidthB = number(cell(row, 13));
  spoj.gainNoteA = number(cell(row, 14));
  spoj.gainNoteB = number(cell(row, 15));
  spoj.polarization = polarization(cell(row, 16));
}

// Layout 1399: positions in degrees, minutes and seconds, frequencies in GHz, no polarisation.
static void fill1399(spoj::Spoj& spoj, const csv::Row& row) {
  spoj.a.lon = degrees(cell(row, 2));
  spoj.b.lon = degrees(cell(row, 3));
  spoj.a.lat = degrees(cell(row, 4));
  spoj.b.lat = degrees(cell(row, 5));
  spoj.heightA = number(cell(row, 8));
  spoj.heightB = number(cell(row, 9));
  spoj.gainA = number(cell(row, 12));
  spoj.gainB = number(cell(row, 13));
  spoj.freqA = gigahertz(cell(row, 14));
  spoj.freqB = gigahertz(cell(row, 15));
  spoj.bandwidthA = number(cell(row, 16));
  spoj.bandwidthB = number(cell(row, 17));
  spoj.gainNoteA = number(cell(row, 20));
  spoj.gainNoteB = number(cell(row, 21));
  spoj.polarization = "neznámá"; // unknown
}

void toSpoje(const int layout, const csv::Table& table, const std::size_t first,
             const std::int64_t before, std::vector<spoj::Spoj>& spoje) {
  std::int64_t count = before;
  for (std::size_t r = first; r < table.size(); ++r) {
    ++count;
    spoj::Spoj spoj;
    spoj.label = "#";
    spoj.label += std::to_string(count);
    try {
      switch (layout) {
      case 1407:
      case 1403:
        fill1407(spoj, table[r]);
        break;
      case 1402:
        fill1402(spoj, table[r]);
        break;
      case 1399:
        fill1399(spoj, table[r]);
        break;
      default:
        throw failure::AssertError("Assertion failure", "reference");
      }
    } catch (failure::Exception& e) {
      std::string prefix = "Chyba vstupu na řádku "; // input error on row N
      prefix += std::to_string(static_cast<std::uint64_t>(count) + kHeaderRows);
      prefix += ": ";
      e.prependMessage(prefix);
      throw;
    }
    spoje.push_back(std::move(spoj));
  }
}

void fromCsvToSpoje(const std::string_view text, std::vector<spoj::Spoj>& spoje) {
  const csv::Table table = readCsv(text);
  toSpoje(layoutOf(table), table, kHeaderRows, 0, spoje);
}

static bool sameBits(const float a, const float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

static bool sameBits(const spoj::Spoj& a, const spoj::Spoj& b) {
  return sameBits(a.a.lon, b.a.lon) && sameBits(a.a.lat, b.a.lat) && sameBits(a.b.lon, b.b.lon) &&
         sameBits(a.b.lat, b.b.lat) && sameBits(a.heightA, b.heightA) &&
         sameBits(a.heightB, b.heightB) && sameBits(a.gainA, b.gainA) &&
         sameBits(a.gainB, b.gainB) && sameBits(a.gainNoteA, b.gainNoteA) &&
         sameBits(a.gainNoteB, b.gainNoteB) && sameBits(a.freqA, b.freqA) &&
         sameBits(a.freqB, b.freqB) && sameBits(a.bandwidthA, b.bandwidthA) &&
         sameBits(a.bandwidthB, b.bandwidthB) && a.polarization == b.polarization &&
         a.label == b.label;
}

bool sameRecords(const std::span<const spoj::Spoj> some, const std::span<const spoj::Spoj> others) {
  if (some.size() != others.size())
    return false;
  for (std::size_t i = 0; i < some.size(); ++i)
    if (!sameBits(some[i], others[i]))
      return false;
  return true;
}

} // namespace reference
