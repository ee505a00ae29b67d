// SPDX-License-Identifier: MIT
// The reader on any bytes, whole (the reference's readCsv) and in pieces. Beyond not crashing:
// the only failure is an unclosed quote; a text without quotes comes back whole when its fields
// are joined again; any table comes back unchanged when its fields are written quoted and read
// again; a Reader given the text in pieces, split where the input's own bytes say, gives the
// same rows or the same failure, also when it keeps only the first few fields of each row; and
// every way of splitting that the processor has gives what the portable one gives, whole and in
// pieces of up to a few of its blocks, also on a short text repeated over many blocks and over
// the stretches a Reader splits at a time.
#include "check.h"
#include "csv/csv.h"
#include "reference/reference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace {

bool same(const csv::Table& a, const csv::Table& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    const csv::Row rowA = a[r];
    const csv::Row rowB = b[r];
    if (rowA.size() != rowB.size())
      return false;
    for (std::size_t f = 0; f < rowA.size(); ++f)
      if (rowA[f] != rowB[f])
        return false;
  }
  return true;
}

// Both refused, or both read into the same rows and fields.
bool same(const std::optional<csv::Table>& a, const std::optional<csv::Table>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

std::string joined(const csv::Table& table, bool quoted) {
  std::string text;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const csv::Row row = table[r];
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

// The rows as text, a byte that no field holds after each field and row: the same text for the
// same rows, however they are stored. With `kept` fields kept, only those, then the row's width
// and its bytes.
std::string flat(const csv::Table& table, std::size_t kept = csv::kAllFields) {
  std::string text;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const csv::Row row = table[r];
    for (std::size_t f = 0; f < std::min(row.size(), kept); ++f) {
      text += row[f];
      text += '\r';
    }
    if (kept != csv::kAllFields)
      text += std::to_string(row.size()) + '\r' + std::string(row.bytes()) + '\r';
    text += "\r\n";
  }
  return text;
}

// `text` read in pieces (csv::Pieces) of a size its first byte picks, each read giving as many
// bytes as the byte where it starts says, whole rows handed on after each piece; the rows as
// flat() writes them, or "!" and the failure message.
std::string readInPieces(std::string_view text, std::size_t piece,
                         csv::Splitter splitter = csv::Splitter::kPortable,
                         std::size_t kept = csv::kAllFields) {
  csv::Pieces pieces(piece, splitter, kept);
  csv::Table table;
  std::string rows;
  std::size_t at = 0;
  const auto read = [&](std::span<char> room) {
    if (at == text.size())
      return std::size_t{0};
    const std::size_t bytes = std::min<std::size_t>(
        {room.size(), text.size() - at, static_cast<unsigned char>(text[at]) % 7 + std::size_t{1}});
    std::copy_n(text.data() + at, bytes, room.data());
    at += bytes;
    return bytes;
  };
  try {
    while (pieces.next(table, read))
      rows += flat(table, kept);
  } catch (const failure::Exception& e) {
    return "!" + e.message();
  }
  return rows;
}

// The rows of `text` read whole with `splitter`, as flat() writes them, or "!" and the failure.
std::string readWhole(std::string_view text, csv::Splitter splitter,
                      std::size_t kept = csv::kAllFields) {
  try {
    return flat(reference::readCsv(text, 0, splitter), kept);
  } catch (const failure::Exception& e) {
    return "!" + e.message();
  }
}

std::optional<csv::Table> read(std::string_view text, std::int32_t skipLines) {
  try {
    return reference::readCsv(text, skipLines);
  } catch (const failure::Throwable& failure) {
    fuzz::requireFailure(failure, {"Exception"}, text);
    fuzz::require(text.find('"') != std::string_view::npos, "failure without a quote", text);
    return std::nullopt;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<csv::Table> table = read(text, 0);
  const std::string whole = readWhole(text, csv::Splitter::kPortable);
  const std::size_t piece = size == 0 ? 1 : data[0] % 37 + std::size_t{1};
  fuzz::require(readInPieces(text, piece) == whole, "read in pieces differently", text);
  // Keeping the first few fields of each row: the same widths, bytes and fields kept, with
  // either splitter.
  const std::size_t kept = size < 3 ? 1 : data[2] % 5 + std::size_t{1};
  const std::string keptWhole = readWhole(text, csv::Splitter::kPortable, kept);
  fuzz::require(readInPieces(text, piece, csv::Splitter::kPortable, kept) == keptWhole,
                "read in pieces keeping some fields differently", text);
  if (csv::available(csv::Splitter::kAvx2)) {
    fuzz::require(readWhole(text, csv::Splitter::kAvx2) == whole, "AVX2 read differently", text);
    const std::size_t widePiece = size < 2 ? 1 : data[1] * std::size_t{3} % 257 + 1;
    fuzz::require(readInPieces(text, widePiece, csv::Splitter::kAvx2) == whole,
                  "AVX2 read in pieces differently", text);
    fuzz::require(readInPieces(text, widePiece, csv::Splitter::kAvx2, kept) == keptWhole,
                  "AVX2 read in pieces keeping some fields differently", text);
    // A short text said again and again fills many blocks alike: dense separators and line
    // feeds there outgrow the room made for their ends while a block stretch is split.
    if (size != 0 && size <= 64) {
      std::string repeated;
      while (repeated.size() < 1024)
        repeated += text;
      const std::string repeatedWhole = readWhole(repeated, csv::Splitter::kPortable);
      fuzz::require(readWhole(repeated, csv::Splitter::kAvx2) == repeatedWhole,
                    "AVX2 read a repeated text differently", repeated);
      fuzz::require(readInPieces(repeated, widePiece * 8, csv::Splitter::kAvx2) == repeatedWhole,
                    "AVX2 read a repeated text in pieces differently", repeated);
    }
    // Said again past the stretch that a Reader splits before it leaves out the ends not kept
    // (16 KiB), now and then: the stretch may end anywhere in a row, a quoted stretch or a
    // line end, and the splitting goes on from there.
    if (size != 0 && size <= 64 && data[0] % 8 == 0) {
      std::string repeated;
      while (repeated.size() < (std::size_t{1} << 14) + size * 37)
        repeated += text;
      fuzz::require(readWhole(repeated, csv::Splitter::kAvx2, kept) ==
                        readWhole(repeated, csv::Splitter::kPortable, kept),
                    "AVX2 read a text longer than a stretch differently", repeated);
    }
  }

  // Skipping lines is reading what follows them, carriage returns being gone first.
  const int skip = size == 0 ? 0 : data[0] % 4;
  const std::string plain = withoutCarriageReturns(text);
  const std::optional<csv::Table> skipped = read(text, skip);
  fuzz::require(same(skipped, read(afterLines(plain, skip), 0)), "skipped lines", text);

  if (!table)
    return 0;
  for (std::size_t r = 0; r < table->size(); ++r) {
    const csv::Row row = (*table)[r];
    fuzz::require(row.size() > 0, "row without a field", text);
    for (std::size_t f = 0; f < row.size(); ++f)
      fuzz::require(row[f].find('\r') == std::string_view::npos, "carriage return kept", row[f]);
  }
  if (text.find('"') == std::string_view::npos) {
    std::string expected = plain;
    if (!expected.empty() && expected.back() != '\n')
      expected += '\n';
    fuzz::require(joined(*table, false) == expected, "fields joined differ from the text", text);
  }
  fuzz::require(same(read(joined(*table, true), 0), table), "quoted fields read differently", text);
  return 0;
}
