#include "csv/csv.h"

namespace csv {

std::string_view Row::operator[](std::size_t i) const noexcept {
  const std::size_t field = first_ + i;
  const std::size_t begin = field == 0 ? 0 : table_->fieldEnds_[field - 1];
  return std::string_view(table_->bytes_).substr(begin, table_->fieldEnds_[field] - begin);
}

Row Table::operator[](std::size_t i) const noexcept {
  const std::size_t first = rowStarts_[i];
  const std::size_t end = i + 1 < rowStarts_.size() ? rowStarts_[i + 1] : fieldEnds_.size();
  return Row(*this, first, end - first);
}

Table readCsv(std::string, std::int32_t) {
  return {};
}

} // namespace csv
