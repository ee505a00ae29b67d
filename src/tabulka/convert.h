// SPDX-License-Identifier: MIT
// A link table's text to link records: its layout recognised from the header rows, each data
// row converted. Used by the run's reading stage, its tests, the fuzz targets and the
// benchmark.

#pragma once

#include "csv/csv.h"
#include "kml/kml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tabulka {

// The link records of the input table `text`, whose layout (1407, 1403, 1402 or 1399) is
// recognised from its two header rows. Takes the text by value: its buffer is reused.
// Throws Exception "neznámý obsah CSV souboru" for an unknown layout, the row conversion's
// failures, and AssertError when a recognised table lacks its header rows or the conversion
// does not give one record per data row (a broken invariant of this module, not bad input).
std::vector<kml::Spoj> fromCsvToSpoje(std::string text);

// One record per row of `table` from `firstRow` on, for the layout `layout`.
// Throws the conversion's failure with "Chyba vstupu na řádku N: " in front of its message,
// N being the row's place in the table counting from 1 (`firstRow` + its running count);
// RangeError (no row number) for a row too short for its layout; AssertError for a layout
// number other than 1407, 1403, 1402 and 1399.
std::vector<kml::Spoj> toSpoje(int layout, const csv::Table& table, std::size_t firstRow);

// The conversion of a table that arrives in pieces of whole rows: takeHeader() for each piece
// in order until the layout is known, convert() for the data rows, finish() at the end.
class RowConversion {
public:
  // Takes header rows from the start of `rows` while fewer than two have come; returns the
  // index of the first data row in `rows` (its size when there is none). Throws what
  // fromCsvToSpoje throws for the header rows, once both have come.
  std::size_t takeHeader(const csv::Table& rows);

  // Converts the rows from `first` to before `end` of `rows`, which follow `before` data rows
  // of the table, into `spoje`: one record per row, in place of those it held, which are filled
  // again rather than made anew. Throws the rows' failures as toSpoje does, row numbers
  // counting from the start of the table, `spoje` then holding the records of the rows before
  // the failing one. Only once the layout is known; may run on several threads at once.
  void convert(const csv::Table& rows, std::size_t first, std::size_t end, std::int64_t before,
               std::vector<kml::Spoj>& spoje) const;

  // The table has ended. Throws Exception "neznámý obsah CSV souboru" for a table of fewer than
  // two rows.
  void finish() const;

private:
  // A header row as far as recognition reads it: its width and its first cells. A row of
  // millions of cells (a table whose line ends are not line feeds) costs no more than its
  // first few.
  struct HeaderRow {
    std::size_t width = 0;
    std::vector<std::string> cells;

    std::size_t size() const noexcept { return width; }

    // Cell `i`, one of those kept.
    std::string_view operator[](std::size_t i) const noexcept { return cells[i]; }
  };

  // The header rows until the layout is known.
  std::vector<HeaderRow> header_;
  int layout_ = 0;
};

} // namespace tabulka
