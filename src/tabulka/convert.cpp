// SPDX-License-Identifier: MIT
// The conversion of convert.h: the layouts 1407, 1403, 1402 and 1399, their columns, and the
// rows converted into records.

#include "tabulka/convert.h"

#include "tabulka/checked.h"
#include "tabulka/number.h"
#include "tabulka/unicode.h"
#include "utf8/utf8.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tabulka {

// Header rows in front of the data rows, in every layout.
static constexpr std::size_t kHeaderRows = 2;

// A broken invariant of fromCsvToSpoje, reported at the line of the check.
static void check(bool condition,
                  failure::SourceLocation where = failure::SourceLocation::current()) {
  if (!condition)
    throw failure::AssertError("Assertion failure", kSource, where);
}

// First cells of the header rows, compared byte for byte. The Czech texts are stored
// composed, as NFKC leaves them, so that decomposed or no-break-space spellings match.
static constexpr std::string_view kLonA = "lon_a";
static constexpr std::string_view kBomLonA = "\xEF\xBB\xBFlon_a";
static constexpr std::string_view kSideA = "A";
static constexpr std::string_view kDelka = "Zeměpisná délka [stupně]";
static constexpr std::string_view kDelkaStanoviste = "Zeměpisná délka stanoviště [o min vteř]";

// The layout number of `table` (a csv::Table, or its header rows kept as strings), or nothing
// for a table of none of the four layouts. Only the one header cell that the width of row 0
// selects is normalised, so a cell that is not UTF-8 fails only there (UnicodeException).
template <class Rows> static std::optional<int> layoutOf(const Rows& table) {
  if (table.size() < 2 || at(table, 0).size() < 2 || at(table, 1).size() < 2)
    return std::nullopt;
  const auto& names = at(table, 0);
  const std::string_view first = at(names, 0);
  if (first == kBomLonA || first == kLonA)
    return 1407;
  if (at(at(table, 1), 0) != kSideA)
    return std::nullopt;
  switch (names.size()) {
  case 15:
    return toNfkc(first) == kDelka ? std::optional(1403) : std::nullopt;
  case 17:
    return toNfkc(at(names, 2)) == kDelka ? std::optional(1402) : std::nullopt;
  case 23:
    return toNfkc(at(names, 2)) == kDelkaStanoviste ? std::optional(1399) : std::nullopt;
  default:
    return std::nullopt;
  }
}

// The layout of `table`, or the refusal of a table of none of the four layouts, raised here
// for a whole table and one that arrives in pieces alike.
template <class Rows> static int recognise(const Rows& table) {
  const std::optional<int> layout = layoutOf(table);
  if (!layout)
    throw failure::Exception("neznámý obsah CSV souboru", kSource);
  return *layout;
}

std::vector<kml::Spoj> fromCsvToSpoje(std::string text) {
  const csv::Table table = csv::readCsv(std::move(text), 0);
  const int layout = recognise(table);
  // Recognition read both header rows, and the row numbers in messages count them.
  check(table.size() >= kHeaderRows);
  std::vector<kml::Spoj> spoje = toSpoje(layout, table, kHeaderRows);
  // A table gives all its records or none; a row lost here would shift every later label.
  check(spoje.size() == table.size() - kHeaderRows);
  return spoje;
}

namespace {

enum class Conversion : unsigned char {
  kNumber,    // toFloat, rounded to float
  kGigahertz, // toFloat times 1000 before the rounding: GHz become MHz
  kDms,       // dmsToFloat
  kText,      // the text unchanged
  kUnknown,   // no column: the fixed text "neznámá"
};

struct Column {
  std::size_t index;
  Conversion conversion;
};

// The fourteen numbers, then the polarisation, in the order every layout reads them; the
// order decides which failure a row with several faults reports.
using Columns = std::array<Column, 15>;

constexpr Conversion kNumber = Conversion::kNumber;
constexpr Conversion kGigahertz = Conversion::kGigahertz;
constexpr Conversion kDms = Conversion::kDms;

// Layouts 1407 and 1403 share their columns.
constexpr Columns kColumns1407 = {{
    {0, kNumber},            // a.lon
    {1, kNumber},            // b.lon
    {2, kNumber},            // a.lat
    {3, kNumber},            // b.lat
    {4, kNumber},            // heightA
    {5, kNumber},            // heightB
    {6, kNumber},            // gainA
    {7, kNumber},            // gainB
    {8, kNumber},            // freqA
    {9, kNumber},            // freqB
    {10, kNumber},           // bandwidthA
    {11, kNumber},           // bandwidthB
    {12, kNumber},           // gainNoteA
    {13, kNumber},           // gainNoteB
    {14, Conversion::kText}, // polarization
}};

constexpr Columns kColumns1402 = {{
    {2, kNumber},            // a.lon
    {3, kNumber},            // b.lon
    {4, kNumber},            // a.lat
    {5, kNumber},            // b.lat
    {6, kNumber},            // heightA
    {7, kNumber},            // heightB
    {8, kNumber},            // gainA
    {9, kNumber},            // gainB
    {10, kNumber},           // freqA
    {11, kNumber},           // freqB
    {12, kNumber},           // bandwidthA
    {13, kNumber},           // bandwidthB
    {14, kNumber},           // gainNoteA
    {15, kNumber},           // gainNoteB
    {16, Conversion::kText}, // polarization
}};

constexpr Columns kColumns1399 = {{
    {2, kDms},                 // a.lon
    {3, kDms},                 // b.lon
    {4, kDms},                 // a.lat
    {5, kDms},                 // b.lat
    {8, kNumber},              // heightA
    {9, kNumber},              // heightB
    {12, kNumber},             // gainA
    {13, kNumber},             // gainB
    {14, kGigahertz},          // freqA
    {15, kGigahertz},          // freqB
    {16, kNumber},             // bandwidthA
    {17, kNumber},             // bandwidthB
    {20, kNumber},             // gainNoteA
    {21, kNumber},             // gainNoteB
    {0, Conversion::kUnknown}, // polarization
}};

} // namespace

// The record's numbers in the order of a column table.
static std::array<float*, 14> numbersOf(kml::Spoj& spoj) noexcept {
  return {&spoj.a.lon,      &spoj.b.lon,      &spoj.a.lat,     &spoj.b.lat,    &spoj.heightA,
          &spoj.heightB,    &spoj.gainA,      &spoj.gainB,     &spoj.freqA,    &spoj.freqB,
          &spoj.bandwidthA, &spoj.bandwidthB, &spoj.gainNoteA, &spoj.gainNoteB};
}

static const Columns& columnsOf(int layout) {
  switch (layout) {
  case 1407:
  case 1403:
    return kColumns1407;
  case 1402:
    return kColumns1402;
  case 1399:
    return kColumns1399;
  default:
    throw failure::AssertError("Assertion failure", kSource);
  }
}

static float number(const csv::Row& row, Column column) {
  // The one read of every numeric column: a short row fails here with RangeError.
  const std::string_view text = at(row, column.index);
  switch (column.conversion) {
  case Conversion::kDms:
    return dmsToFloat(text);
  case Conversion::kGigahertz:
    return static_cast<float>(toFloat(text) * 1000.0L);
  default:
    return static_cast<float>(toFloat(text));
  }
}

// The polarisation is the one table text that reaches the document unchanged, so it must be
// text that XML can hold: well-formed UTF-8 without the control characters (tab and line feed
// aside) and the two non-characters U+FFFE and U+FFFF that XML 1.0 forbids. Anything else
// would make a document that Google Earth refuses as a whole.
static void checkXmlText(std::string_view text) {
  if (!utf8::isValid(text))
    throw failure::UnicodeException("invalid UTF-8 sequence", kSource);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool control = byte < 0x20U && byte != '\t' && byte != '\n';
    const bool nonCharacter =
        text.substr(i, 3) == "\xEF\xBF\xBE" || text.substr(i, 3) == "\xEF\xBF\xBF";
    if (control || nonCharacter)
      throw failure::Exception("nepovolený řídicí znak", kSource);
  }
}

static std::string_view polarization(const csv::Row& row, Column column) {
  if (column.conversion == Conversion::kUnknown)
    return "neznámá";
  const std::string_view text = at(row, column.index);
  checkXmlText(text);
  return text;
}

// "#" and the row count, as "#%d" writes it.
static std::string label(std::int32_t count) {
  std::array<char, 12> digits{};
  char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), count).ptr;
  std::string text(1, '#');
  text.append(digits.data(), end);
  return text;
}

static void fill(kml::Spoj& spoj, const csv::Row& row, const Columns& columns) {
  const std::array<float*, 14> numbers = numbersOf(spoj);
  for (std::size_t i = 0; i < numbers.size(); ++i)
    *numbers[i] = number(row, columns[i]);
  spoj.polarization = polarization(row, columns.back());
}

// Appends the record of `row`, the data row after `count` others, to `spoje` and counts it;
// `headerRows` header rows come before the data rows.
static void convertRow(const Columns& columns, const csv::Row& row, std::int64_t headerRows,
                       std::int32_t& count, std::vector<kml::Spoj>& spoje) {
  ++count;
  kml::Spoj spoj;
  spoj.label = label(count);
  try {
    fill(spoj, row, columns);
  } catch (failure::Exception& e) {
    e.prependMessage("Chyba vstupu na řádku " + std::to_string(headerRows + count) + ": ");
    throw;
  }
  spoje.push_back(std::move(spoj));
}

std::vector<kml::Spoj> toSpoje(int layout, const csv::Table& table, std::size_t firstRow) {
  const Columns& columns = columnsOf(layout);
  std::vector<kml::Spoj> spoje;
  if (firstRow < table.size())
    spoje.reserve(table.size() - firstRow);
  std::int32_t count = 0;
  for (std::size_t r = firstRow; r < table.size(); ++r)
    convertRow(columns, at(table, r), static_cast<std::int64_t>(firstRow), count, spoje);
  return spoje;
}

std::size_t RowConversion::takeHeader(const csv::Table& rows) {
  std::size_t first = 0;
  if (layout_ != 0)
    return first;
  for (; header_.size() < kHeaderRows && first < rows.size(); ++first) {
    const csv::Row row = rows[first];
    // Kept only once whole: a header row cut short by a lack of memory is never looked at.
    std::vector<std::string> names;
    names.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i)
      names.emplace_back(row[i]);
    header_.push_back(std::move(names));
  }
  if (header_.size() == kHeaderRows) {
    layout_ = recognise(header_);
    header_ = {};
  }
  return first;
}

void RowConversion::convert(const csv::Table& rows, std::size_t first, std::size_t end,
                            std::int32_t before, std::vector<kml::Spoj>& spoje) const {
  const Columns& columns = columnsOf(layout_);
  std::int32_t count = before;
  for (std::size_t r = first; r < end; ++r)
    convertRow(columns, at(rows, r), static_cast<std::int64_t>(kHeaderRows), count, spoje);
}

void RowConversion::finish() const {
  if (layout_ == 0)
    recognise(header_);
}

} // namespace tabulka
