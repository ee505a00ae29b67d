#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

class Table;

// One row of a Table: a light handle, valid while its table lives.
class Row {
public:
  std::size_t size() const noexcept { return count_; }

  // Field `i`; `i` < size() is the caller's to check.
  std::string_view operator[](std::size_t i) const noexcept;

private:
  friend class Table;

  Row(const Table& table, std::size_t first, std::size_t count) noexcept
      : table_(&table), first_(first), count_(count) {}

  const Table* table_;
  std::size_t first_;
  std::size_t count_;
};

// Rows of fields. All field bytes live in one buffer owned by the table, so a table of a
// million rows costs a handful of allocations and changes of the caller's text never reach it.
class Table {
public:
  std::size_t size() const noexcept { return rowStarts_.size(); }

  bool empty() const noexcept { return rowStarts_.empty(); }

  // Row `i`; `i` < size() is the caller's to check.
  Row operator[](std::size_t i) const noexcept;

private:
  friend class Row;
  friend Table readCsv(std::string text, std::int32_t skipLines);

  std::string bytes_;
  std::vector<std::size_t> fieldEnds_; // end of each field in bytes_; starts at the previous end
  std::vector<std::size_t> rowStarts_; // index into fieldEnds_ of each row's first field
};

// Splits `text` into rows (ended by a line feed) and fields (separated by semicolons), with
// double quotes for fields holding separators, after removing every carriage return and
// skipping `skipLines` leading lines (line feeds only, quotes unknown to the skipping).
// A last row without a line feed still counts. Takes the text by value: its buffer is reused.
// Throws failure::Exception when the text ends inside an open quoted stretch, naming the row.
Table readCsv(std::string text, std::int32_t skipLines);

} // namespace csv
