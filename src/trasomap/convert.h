#pragma once

#include "csv/csv.h"
#include "kml/kml.h"

#include <cstddef>
#include <string>
#include <vector>

namespace trasomap {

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

// The link records of a table that arrives in pieces of whole rows, converted as they come:
// add() for each piece in order, then finish(). The first two rows are the header rows.
// Only the records are kept, in one block per piece, so that no block grows by copying.
class RowConversion {
public:
  // Converts the rows of `rows`, the next ones of the table. Throws what fromCsvToSpoje throws
  // for the header rows (once there are two) and the rows' failures as toSpoje does, counting
  // rows from the start of the table; after a failure it is not to be called again.
  void add(const csv::Table& rows);

  // The records in table order. Throws Exception "neznámý obsah CSV souboru" for a table of
  // fewer than two rows.
  std::vector<std::vector<kml::Spoj>> finish() &&;

private:
  // The header rows until the layout is known.
  std::vector<std::vector<std::string>> header_;
  int layout_ = 0;
  std::int32_t count_ = 0;
  std::vector<std::vector<kml::Spoj>> blocks_;
};

} // namespace trasomap
