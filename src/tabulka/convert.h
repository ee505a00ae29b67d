// SPDX-License-Identifier: MIT
// A link table's rows to link records: its layout recognised from the header rows, each data
// row converted. Used by the run (its reading takes the header rows, its workers convert the
// data rows), the reference conversion, the tests and the benchmark.

#pragma once

#include "csv/csv.h"
#include "spoj/spoj.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tabulka {

// The fields at the start of a row that the conversion reads, in the header rows and in every
// layout: those past them are only counted (csv::Reader's kept fields).
inline constexpr std::size_t kCellsRead = 22;

// The conversion of a table that arrives in pieces of whole rows: takeHeader() for each piece
// in order until the layout is known, convert() for the data rows, finish() at the end.
class RowConversion {
public:
  // Takes header rows from the start of `rows` while fewer than two have come; returns the
  // index of the first data row in `rows` (its size when there is none). Once both have come,
  // throws Exception "neznámý obsah CSV souboru" for a layout other than 1407, 1403, 1402 and
  // 1399, and UnicodeException for a header cell compared in NFKC that is not UTF-8.
  std::size_t takeHeader(const csv::Table& rows);

  // Converts the rows from `first` to before `end` of `rows`, which follow `before` data rows
  // of the table, into `spoje`: one record per row, in place of those it held, which are filled
  // again rather than made anew. A row's failure comes with "Chyba vstupu na řádku N: " in
  // front of its message, N being the row's place in the table counting from 1; a row too
  // short for its layout fails with RangeError (no row number). `spoje` then holds the records
  // of the rows before the failing one; a failure before the first row (no memory for the
  // records) leaves it as it was. Only once the layout is known (AssertError before); may run on
  // several threads at once.
  void convert(const csv::Table& rows, std::size_t first, std::size_t end, std::int64_t before,
               std::vector<spoj::Spoj>& spoje) const;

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
