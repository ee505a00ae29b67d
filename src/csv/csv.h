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
  std::size_t size() const noexcept { return wide_ ? wideRows_.size() : narrowRows_.size(); }

  bool empty() const noexcept { return size() == 0; }

  // Row `i`; `i` < size() is the caller's to check.
  Row operator[](std::size_t i) const noexcept;

private:
  friend class Row;
  friend Table readCsv(std::string text, std::int32_t skipLines);

  std::size_t fieldEnd(std::size_t field) const noexcept {
    return wide_ ? wideEnds_[field] : narrowEnds_[field];
  }

  std::size_t fieldCount() const noexcept { return wide_ ? wideEnds_.size() : narrowEnds_.size(); }

  std::size_t rowStart(std::size_t row) const noexcept {
    return wide_ ? wideRows_[row] : narrowRows_[row];
  }

  std::string bytes_;
  // The end of each field in bytes_ (it starts at the previous end) and the index of each
  // row's first field. The index of a field is never above the length of the text, so below
  // 4 GiB of text 32 bits hold both, and the table takes half the memory; only longer texts
  // fill the wide lists.
  bool wide_ = false;
  std::vector<std::uint32_t> narrowEnds_;
  std::vector<std::uint32_t> narrowRows_;
  std::vector<std::uint64_t> wideEnds_;
  std::vector<std::uint64_t> wideRows_;
};

// Splits `text` into rows (ended by a line feed) and fields (separated by semicolons), with
// double quotes for fields holding separators, after removing every carriage return and
// skipping `skipLines` leading lines (line feeds only, quotes unknown to the skipping).
// A last row without a line feed still counts. Takes the text by value: its buffer is reused.
// Throws failure::Exception when the text ends inside an open quoted stretch, naming the row.
Table readCsv(std::string text, std::int32_t skipLines);

} // namespace csv
