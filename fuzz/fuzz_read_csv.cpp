// readCsv on any bytes. Beyond not crashing: the only failure is an unclosed quote; a text
// without quotes comes back whole when its fields are joined again; any table comes back
// unchanged when its fields are written quoted and read again.
#include "check.h"
#include "csv/csv.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows rowsOf(const csv::Table& table) {
  Rows rows;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const csv::Row row = table[r];
    std::vector<std::string>& fields = rows.emplace_back();
    for (std::size_t f = 0; f < row.size(); ++f)
      fields.emplace_back(row[f]);
  }
  return rows;
}

std::string joined(const Rows& rows, bool quoted) {
  std::string text;
  for (const auto& row : rows) {
    for (std::size_t f = 0; f < row.size(); ++f) {
      if (f != 0)
        text += ';';
      if (!quoted) {
        text += row[f];
        continue;
      }
      text += '"';
      for (const char c : row[f]) {
        if (c == '"')
          text += '"';
        text += c;
      }
      text += '"';
    }
    text += '\n';
  }
  return text;
}

std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  for (const char c : text)
    if (c != '\r')
      out += c;
  return out;
}

// The text after its first `lines` line feeds, or from the last one when it has fewer.
std::string_view afterLines(std::string_view text, int lines) {
  std::size_t start = 0;
  for (int i = 0; i < lines; ++i) {
    const std::size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string_view::npos)
      break;
    start = lineFeed + 1;
  }
  return text.substr(start);
}

std::optional<Rows> read(std::string_view text, std::int32_t skipLines) {
  try {
    return rowsOf(csv::readCsv(std::string(text), skipLines));
  } catch (const failure::Throwable& failure) {
    fuzz::requireFailure(failure, {"Exception"}, text);
    fuzz::require(text.find('"') != std::string_view::npos, "failure without a quote", text);
    return std::nullopt;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Rows> rows = read(text, 0);

  // Skipping lines is reading what follows them, carriage returns being gone first.
  const int skip = size == 0 ? 0 : data[0] % 4;
  const std::string plain = withoutCarriageReturns(text);
  const std::optional<Rows> skipped = read(text, skip);
  fuzz::require(skipped == read(afterLines(plain, skip), 0), "skipped lines", text);

  if (!rows)
    return 0;
  for (const auto& row : *rows) {
    fuzz::require(!row.empty(), "row without a field", text);
    for (const std::string& field : row)
      fuzz::require(field.find('\r') == std::string::npos, "carriage return kept", field);
  }
  if (text.find('"') == std::string_view::npos) {
    std::string expected = plain;
    if (!expected.empty() && expected.back() != '\n')
      expected += '\n';
    fuzz::require(joined(*rows, false) == expected, "fields joined differ from the text", text);
  }
  fuzz::require(read(joined(*rows, true), 0) == rows, "quoted fields read differently", text);
  return 0;
}
