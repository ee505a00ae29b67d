// SPDX-License-Identifier: MIT
// The table reader of csv.h: one scan over quotes, semicolons and line ends, for a whole text
// and for a text in pieces alike.

#include "csv/csv.h"

#include "failure/failure.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace csv {

// Source name of every failure raised in this module.
static constexpr std::string_view kSource = "csv";

// Bytes that interrupt a run of plain field bytes, one bit per state that stops at them:
// outside quotes the quote, semicolon, line feed and carriage return; inside quotes only the
// quote and the carriage return (semicolons and line feeds are field bytes there).
static constexpr unsigned char kStopsOutside = 1;
static constexpr unsigned char kStopsInside = 2;

static constexpr std::array<unsigned char, 256> kStops = [] {
  std::array<unsigned char, 256> stops{};
  stops['"'] = kStopsOutside | kStopsInside;
  stops['\r'] = kStopsOutside | kStopsInside;
  stops[';'] = kStopsOutside;
  stops['\n'] = kStopsOutside;
  return stops;
}();

// Where the text starts after `skipLines` leading lines. Only line feeds count, quoted or not;
// when the line feeds run out the rest stays, whatever number is left to skip.
static std::size_t skippedLines(std::string_view text, std::int32_t skipLines) noexcept {
  std::size_t start = 0;
  for (std::int32_t i = 0; i < skipLines; ++i) {
    const std::size_t lineFeed = text.find('\n', start);
    if (lineFeed == std::string_view::npos)
      return start;
    start = lineFeed + 1;
  }
  return start;
}

// Eight bytes of text at a time, as one word: the end of a run of plain field bytes is found
// with a few operations on the whole word instead of a test and a branch per byte.
using Word = std::uint64_t;
static constexpr Word kOnes = 0x0101010101010101;
static constexpr Word kHighBits = 0x8080808080808080;

// The high bit set in each byte of `word` that equals `byte`. Above the lowest such byte a
// borrow may mark a byte that is not one, so only the lowest mark is to be trusted.
static constexpr Word bytesEqual(Word word, unsigned char byte) noexcept {
  const Word x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighBits;
}

namespace {

// Marks on the bytes of `word` that stop a run inside quotes or outside: its lowest mark is
// the first one.
template <bool inside> Word stopsIn(Word word) noexcept {
  const Word inBoth = bytesEqual(word, '"') | bytesEqual(word, '\r');
  if constexpr (inside)
    return inBoth;
  else
    return inBoth | bytesEqual(word, ';') | bytesEqual(word, '\n');
}

// Positions in a buffer that is compacted towards its front while it is scanned: what is
// kept is written at `write`, which never overtakes `read` because quotes, separators and
// carriage returns are dropped.
struct Cursor {
  char* data;
  std::size_t read;
  std::size_t end;
  std::size_t write;

  // Keeps the plain bytes up to the next byte that stops a run inside quotes or outside.
  // The positions live in locals because a store through a char pointer could alias them.
  template <bool inside> void keepRun() noexcept {
    char* const bytes = data;
    std::size_t from = read;
    std::size_t to = write;
    // A whole word is stored before its stop is known, so it must land on bytes already read
    // (eight or more dropped so far) or on its own place (none dropped yet).
    const std::size_t gap = from - to;
    if (std::endian::native == std::endian::little && (gap == 0 || gap >= sizeof(Word))) {
      while (end - from >= sizeof(Word)) {
        Word word;
        std::memcpy(&word, bytes + from, sizeof word);
        std::memcpy(bytes + to, &word, sizeof word);
        const Word stops = stopsIn<inside>(word);
        if (stops != 0) {
          const auto kept = static_cast<std::size_t>(std::countr_zero(stops)) / 8;
          read = from + kept;
          write = to + kept;
          return;
        }
        from += sizeof(Word);
        to += sizeof(Word);
      }
    }
    constexpr unsigned char stops = inside ? kStopsInside : kStopsOutside;
    while (from < end && (kStops[static_cast<unsigned char>(bytes[from])] & stops) == 0)
      bytes[to++] = bytes[from++];
    read = from;
    write = to;
  }
};

} // namespace

std::span<char> Reader::room(Table& table, std::size_t bytes) {
  // An eighth more than asked for the first time: the start of a row carried over from the
  // previous piece then fits in front of the next piece without growing the buffer.
  if (table.bytes_.size() - table.used_ < bytes)
    table.bytes_.resize(std::max(table.used_ + bytes + bytes / 8, 2 * table.bytes_.size()));
  return {table.bytes_.data() + table.used_, bytes};
}

void Reader::split(Table& table, std::size_t bytes) {
  splitRange(table, table.used_, table.used_ + bytes);
}

void Reader::splitRange(Table& table, std::size_t begin, std::size_t end) {
  Cursor at{table.bytes_.data(), begin, end, table.used_};
  std::vector<std::size_t>& fieldEnds = table.fieldEnds_;
  std::vector<std::size_t>& rowEnds = table.rowEnds_;
  while (at.read < at.end) {
    if (state_ == State::kInside) {
      at.keepRun<true>();
      if (at.read == at.end)
        break;
      if (at.data[at.read++] == '"')
        state_ = State::kAfterQuote;
      continue;
    }
    if (state_ == State::kAfterQuote) {
      const char byte = at.data[at.read];
      if (byte == '\r') {
        ++at.read;
        continue;
      }
      if (byte == '"') {
        at.data[at.write++] = '"';
        ++at.read;
        state_ = State::kInside;
        continue;
      }
      // Anything else closed the quoted stretch: the same byte is read again outside quotes.
      state_ = State::kOutside;
    }
    const std::size_t runStart = at.read;
    at.keepRun<false>();
    if (at.read != runStart)
      pending_ = true;
    if (at.read == at.end)
      break;
    switch (at.data[at.read++]) {
    case '"':
      state_ = State::kInside;
      pending_ = true;
      break;
    case ';':
      fieldEnds.push_back(at.write);
      pending_ = true;
      break;
    case '\n':
      fieldEnds.push_back(at.write);
      rowEnds.push_back(fieldEnds.size());
      ++rows_;
      pending_ = false;
      break;
    default: // a carriage return, dropped wherever it stands
      break;
    }
  }
  table.used_ = at.write;
}

void Reader::carry(Table& from, Table& to) {
  const std::size_t firstField = from.openFields();
  const std::size_t firstByte = from.openBytes();
  const std::size_t length = from.used_ - firstByte;
  to.fieldEnds_.clear();
  to.rowEnds_.clear();
  to.used_ = 0;
  std::memcpy(room(to, length).data(), from.bytes_.data() + firstByte, length);
  to.used_ = length;
  for (std::size_t i = firstField; i < from.fieldEnds_.size(); ++i)
    to.fieldEnds_.push_back(from.fieldEnds_[i] - firstByte);
  from.fieldEnds_.resize(firstField);
  from.used_ = firstByte;
}

void Reader::finish(Table& table) {
  if (state_ == State::kInside)
    throw failure::Exception(
        "Chyba vstupu na řádku " + std::to_string(rows_ + 1) + ": neuzavřené uvozovky", kSource);
  if (!pending_)
    return;
  table.fieldEnds_.push_back(table.used_);
  table.rowEnds_.push_back(table.fieldEnds_.size());
  ++rows_;
  pending_ = false;
}

Table readCsv(std::string text, std::int32_t skipLines) {
  const std::size_t start = skippedLines(text, skipLines);
  Table table;
  const std::size_t end = text.size();
  table.bytes_ = std::move(text);
  // Capacity is address space, not memory, until it is written, so a generous guess spares
  // the copies of growing: fields of link tables take four bytes or more with their
  // separator, their rows over thirty. Denser texts still just grow.
  table.fieldEnds_.reserve((end - start) / 4 + 1);
  table.rowEnds_.reserve((end - start) / 32 + 1);
  Reader reader;
  reader.splitRange(table, start, end);
  reader.finish(table);
  table.bytes_.resize(table.used_);
  return table;
}

} // namespace csv
