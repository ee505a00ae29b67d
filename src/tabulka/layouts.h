// SPDX-License-Identifier: MIT
// The table of the layouts 1407, 1403, 1402 and 1399, which both the recognition of a table and
// the conversion of its rows read: how each is recognised and where its values are, checked as
// it is compiled. Used by convert.cpp alone.

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tabulka {

// How a layout's header rows tell it from the others. Both rows have two cells at least in
// every layout.
struct Header {
  // Cells of the first header row; 0 for any number.
  std::size_t width = 0;
  // The first cell of the second header row; none when it is not compared.
  std::optional<std::string_view> sideA = std::nullopt;
  // The cell of the first header row that names the layout.
  std::size_t column = 0;
  // What that cell holds, compared byte for byte. The Czech names are stored composed, as NFKC
  // leaves them, so that decomposed or no-break-space spellings match a normalised cell.
  std::string_view name = {};
  // The cell may have a byte order mark in front (the first cell of the file).
  bool byteOrderMark = false;
  // The cell is compared in NFKC; a cell that is not UTF-8 then fails (UnicodeException).
  bool normalised = false;
};

enum class Positions : unsigned char {
  kDegrees, // decimal degrees
  kDms,     // degrees, minutes and seconds
};

enum class Frequencies : unsigned char {
  kMegahertz, // as the record holds them
  kGigahertz,
};

// The record's fourteen numbers, in the order a layout lists their columns and fill() reads
// them. It is also the order they are read in, which decides the failure that a
// row with several faults reports.
enum Number : std::size_t {
  kLonA,
  kLonB,
  kLatA,
  kLatB,
  kHeightA,
  kHeightB,
  kGainA,
  kGainB,
  kFreqA,
  kFreqB,
  kBandwidthA,
  kBandwidthB,
  kGainNoteA,
  kGainNoteB,
  kNumbers,
};

enum class Conversion : unsigned char {
  kNumber,    // toFloat, rounded to float
  kGigahertz, // toFloat times 1000 before the rounding: GHz become MHz
  kDms,       // dmsToFloat
  kText,      // the text unchanged
  kUnknown,   // no column: the fixed text "neznámá" (unknown)
};

struct Column {
  std::size_t index;
  Conversion conversion;
};

// The fourteen numbers, then the polarisation: what a row conversion reads, in its order.
using Columns = std::array<Column, kNumbers + 1>;

// The columns of a layout, each with its conversion, from the layout's own terms.
constexpr Columns columnsOf(Positions positions, Frequencies frequencies,
                            const std::array<std::size_t, kNumbers>& numbers,
                            std::optional<std::size_t> polarisation) {
  Columns columns{};
  for (std::size_t n = 0; n < kNumbers; ++n) {
    Conversion conversion = Conversion::kNumber;
    if (n <= kLatB && positions == Positions::kDms)
      conversion = Conversion::kDms;
    if ((n == kFreqA || n == kFreqB) && frequencies == Frequencies::kGigahertz)
      conversion = Conversion::kGigahertz;
    columns[n] = {numbers[n], conversion};
  }
  columns.back() =
      polarisation ? Column{*polarisation, Conversion::kText} : Column{0, Conversion::kUnknown};
  return columns;
}

// One input layout: how it is recognised and where its values are. A new layout is one more
// entry of kLayouts.
struct Layout {
  // The name users know it by. This and the next four have no default, so that GCC warns of an
  // entry that leaves one out (-Wmissing-field-initializers, an error in the test command).
  int number;
  Header header;
  Positions positions;
  Frequencies frequencies;
  // The column of each number, from 0.
  std::array<std::size_t, kNumbers> numberColumns;
  // The polarisation's column; none: every record's is "neznámá".
  std::optional<std::size_t> polarisationColumn = std::nullopt;
  // Derived from the members above, never written in an entry.
  Columns columns = columnsOf(positions, frequencies, numberColumns, polarisationColumn);
};

// "Longitude [degrees]" (délka: longitude), the name of layouts 1403 and 1402.
inline constexpr std::string_view kDelka = "Zeměpisná délka [stupně]";

// In the order they are tried: the first whose header rows fit is the table's layout. Layouts
// 1407 and 1403 share their columns; 1402 has them two further right.
inline constexpr Layout kLayouts[] = {
    {
        .number = 1407,
        .header = {.column = 0, .name = "lon_a", .byteOrderMark = true},
        .positions = Positions::kDegrees,
        .frequencies = Frequencies::kMegahertz,
        .numberColumns = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
        .polarisationColumn = 14,
    },
    {
        .number = 1403,
        .header = {.width = 15, .sideA = "A", .column = 0, .name = kDelka, .normalised = true},
        .positions = Positions::kDegrees,
        .frequencies = Frequencies::kMegahertz,
        .numberColumns = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
        .polarisationColumn = 14,
    },
    {
        .number = 1402,
        .header = {.width = 17, .sideA = "A", .column = 2, .name = kDelka, .normalised = true},
        .positions = Positions::kDegrees,
        .frequencies = Frequencies::kMegahertz,
        .numberColumns = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        .polarisationColumn = 16,
    },
    {
        .number = 1399,
        .header = {.width = 23,
                   .sideA = "A",
                   .column = 2,
                   // "longitude of the site [degrees min sec]"
                   .name = "Zeměpisná délka stanoviště [o min vteř]",
                   .normalised = true},
        .positions = Positions::kDms,
        .frequencies = Frequencies::kGigahertz,
        .numberColumns = {2, 3, 4, 5, 8, 9, 12, 13, 14, 15, 16, 17, 20, 21},
    },
};

// What recognition relies on, checked as the table is compiled: a layout number names one
// entry and is not 0 (RowConversion's "not yet known"), the named cell exists in every table
// that gets as far as comparing it, and one header cell at most is normalised, so that a cell
// that is not UTF-8 fails or passes whatever the order of the table.
constexpr bool isSound(std::span<const Layout> layouts) {
  for (std::size_t i = 0; i < std::size(layouts); ++i) {
    const Header& header = layouts[i].header;
    if (layouts[i].number == 0 || header.column >= (header.width == 0 ? 2 : header.width))
      return false;
    for (std::size_t j = 0; j < i; ++j) {
      const Header& earlier = layouts[j].header;
      if (layouts[j].number == layouts[i].number)
        return false;
      if (header.normalised && earlier.normalised &&
          (header.width == 0 || earlier.width == 0 || header.width == earlier.width))
        return false;
    }
  }
  return true;
}

static_assert(isSound(kLayouts));

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The cells of a header row that recognition may read: the named cell of any layout, and the
// first (its side in the second row).
inline constexpr std::size_t kHeaderCells = [] {
  std::size_t cells = 1;
  for (const Layout& layout : kLayouts)
    cells = std::max(cells, layout.header.column + 1);
  return cells;
}();

// One more than the last column that `columns` read.
constexpr std::size_t widthOf(const Columns& columns) {
  std::size_t width = 0;
  for (const Column& column : columns)
    if (column.conversion != Conversion::kUnknown && column.index >= width)
      width = column.index + 1;
  return width;
}

} // namespace tabulka
