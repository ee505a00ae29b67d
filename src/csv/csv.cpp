// SPDX-License-Identifier: MIT
// The table reader of csv.h: one scan over quotes, semicolons and line ends, for a whole text
// and for a text in pieces alike; the portable way here, the wide one in wide.cpp.

#include "csv/csv.h"

#include "csv/wide.h"
#include "failure/failure.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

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

// Where a run of plain field bytes stands: inside a quoted stretch or outside.
enum class Quoting : unsigned char { kOutside, kInside };

// Marks on the bytes of `word` that stop a run where `kQuoting` says: its lowest mark is the
// first one.
template <Quoting kQuoting> Word stopsIn(Word word) noexcept {
  const Word inBoth = bytesEqual(word, '"') | bytesEqual(word, '\r');
  if constexpr (kQuoting == Quoting::kInside)
    return inBoth;
  else
    return inBoth | bytesEqual(word, ';') | bytesEqual(word, '\n');
}

// Positions in a buffer that is compacted towards its front while it is scanned: what is
// kept is written at `write`, which never overtakes `read` because each byte kept is written
// where it was read or before, once quotes and carriage returns have been dropped.
struct Cursor {
  char* data;
  std::size_t read;
  std::size_t end;
  std::size_t write;

  // Keeps the plain bytes up to the next byte that stops a run where `kQuoting` says.
  // The positions live in locals because a store through a char pointer could alias them.
  template <Quoting kQuoting> void keepRun() noexcept {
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
        const Word stops = stopsIn<kQuoting>(word);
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
    constexpr unsigned char stops = kQuoting == Quoting::kInside ? kStopsInside : kStopsOutside;
    while (from < end && (kStops[static_cast<unsigned char>(bytes[from])] & stops) == 0)
      bytes[to++] = bytes[from++];
    read = from;
    write = to;
  }
};

} // namespace

bool available(Splitter splitter) noexcept {
  return splitter != Splitter::kAvx2 || wide::available();
}

Reader::Reader(Splitter splitter, std::size_t keptFields) noexcept
    : wide_(splitter != Splitter::kPortable && wide::available()),
      kept_(std::max(keptFields, std::size_t{1})) {}

void Offsets::grow(std::size_t more) {
  // By half as much again, not twice: a row of millions of fields, and its copy while the
  // buffer grows, then take less than twice what it needs.
  const std::size_t capacity = std::max({capacity_ + capacity_ / 2, size_ + more, std::size_t{64}});
  std::unique_ptr<std::size_t[]> grown =
      std::make_unique_for_overwrite<std::size_t[]>(capacity + 1);
  grown[0] = before_;
  if (size_ != 0)
    std::copy_n(data_.get() + 1, size_, grown.get() + 1);
  data_ = std::move(grown);
  capacity_ = capacity;
}

std::span<char> Reader::room(Table& table, std::size_t bytes) {
  // An eighth more than asked for the first time: the start of a row carried over from the
  // previous piece then fits in front of the next piece without growing the buffer. A row
  // longer than many pieces grows it by half again each time, its bytes copied: the buffer
  // then takes up to one and a half times the row, and with its copy while it grows two and a
  // half times.
  if (table.capacity_ - table.used_ < bytes) {
    const std::size_t capacity =
        std::max(table.used_ + bytes + bytes / 8, table.capacity_ + table.capacity_ / 2);
    std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
    std::copy_n(table.bytes_.get(), table.used_, grown.get());
    table.bytes_ = std::move(grown);
    table.capacity_ = capacity;
  }
  // Room for the offsets of fields of four bytes and rows of thirty-two on average, more than
  // the usual tables need: a table's offsets then take their size at once rather than in a
  // score of steps that copy them, and a buffer reused for the next piece keeps it. Pages of
  // it that no offset reaches are never touched.
  table.fieldEnds_.reserve(bytes / 4);
  table.rowEnds_.reserve(bytes / 32);
  table.kept_ = kept_;
  return {table.bytes_.get() + table.used_, bytes};
}

void Reader::split(Table& table, std::size_t bytes) {
  // In stretches, the ends not kept left out after each: a stretch dense in separators, in a
  // row that never ends, then takes room for the ends of a stretch at most, not of a piece.
  constexpr std::size_t kStretch = std::size_t{1} << 14;
  const std::size_t end = table.used_ + bytes;
  for (std::size_t begin = table.used_; begin < end; begin += kStretch) {
    const std::size_t rowsBefore = table.rowEnds_.size();
    splitRange(table, begin, std::min(end, begin + kStretch));
    table.keepFirstFields(rowsBefore);
  }
}

void Table::keepFirstFields(std::size_t firstRow) {
  if (kept_ == kAllFields)
    return;
  // Most rows are narrow: a look at each row's count finds out whether any end is to go.
  const std::size_t kept = kept_;
  std::size_t first = firstRow == 0 ? 0 : rowEnds_[firstRow - 1];
  bool wide = open_ != 0 || fieldEnds_.size() - openFields() > kept + 1;
  for (std::size_t r = firstRow, start = first; !wide && r < rowEnds_.size(); start = rowEnds_[r++])
    wide = rowEnds_[r] - start > kept + 1;
  if (!wide)
    return;
  // The ends kept are moved down over those left out, in one pass.
  std::size_t* const ends = fieldEnds_.begin();
  std::size_t write = first;
  std::size_t left = open_;
  const auto move = [&](std::size_t count) {
    if (write != first)
      std::copy_n(ends + first, count, ends + write);
    write += count;
  };
  for (std::size_t r = firstRow; r < rowEnds_.size(); ++r) {
    const std::size_t last = rowEnds_[r];
    const std::size_t width = last - first + left;
    if (width > kept + 1) {
      const std::size_t end = ends[last - 1];
      move(kept);
      ends[write++] = width;
      ends[write++] = end;
    } else {
      move(last - first);
    }
    rowEnds_.begin()[r] = write;
    first = last;
    left = 0;
  }
  // The row not yet ended keeps one end more, its latest, which stands for its width's entry:
  // so the row, once ended, never needs more room than its ends took.
  const std::size_t open = fieldEnds_.size() - first;
  if (open > kept + 1) {
    const std::size_t latest = ends[first + open - 1];
    move(kept);
    ends[write++] = latest;
    left += open - kept - 1;
  } else {
    move(open);
  }
  open_ = left;
  fieldEnds_.shrink(write);
}

void Reader::splitRange(Table& table, std::size_t begin, std::size_t end) {
  if (wide_) {
    wide::State wide{state_ == State::kInside ? ~std::uint64_t{0} : 0, state_ == State::kAfterQuote,
                     pending_, rows_};
    table.used_ = wide::split(table.bytes_.get(), begin, end, table.used_, table.fieldEnds_,
                              table.rowEnds_, wide);
    state_ = wide.inside != 0  ? State::kInside
             : wide.afterQuote ? State::kAfterQuote
                               : State::kOutside;
    pending_ = wide.pending;
    rows_ = wide.rows;
    return;
  }
  Cursor at{table.bytes_.get(), begin, end, table.used_};
  Offsets& fieldEnds = table.fieldEnds_;
  Offsets& rowEnds = table.rowEnds_;
  while (at.read < at.end) {
    if (state_ == State::kInside) {
      at.keepRun<Quoting::kInside>();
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
    at.keepRun<Quoting::kOutside>();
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
      at.data[at.write++] = ';';
      pending_ = true;
      break;
    case '\n':
      fieldEnds.push_back(at.write);
      at.data[at.write++] = '\n';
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
  // A table never filled has no buffer: a copy of nothing from nowhere.
  std::copy_n(from.bytes_.get() + firstByte, length, room(to, length).data());
  to.used_ = length;
  for (std::size_t i = firstField; i < from.fieldEnds_.size(); ++i)
    to.fieldEnds_.push_back(from.fieldEnds_[i] - firstByte);
  to.open_ = from.open_;
  from.fieldEnds_.shrink(firstField);
  from.used_ = firstByte;
  from.open_ = 0;
}

void Reader::finish(Table& table) {
  // A quote open at the end: "neuzavřené uvozovky", unclosed quotes.
  if (state_ == State::kInside)
    throw failure::Exception(failure::rowPrefix(rows_ + 1) + "neuzavřené uvozovky", kSource);
  if (!pending_)
    return;
  const std::size_t rowsBefore = table.rowEnds_.size();
  table.fieldEnds_.push_back(table.used_);
  table.rowEnds_.push_back(table.fieldEnds_.size());
  table.keepFirstFields(rowsBefore);
  ++rows_;
  pending_ = false;
}

} // namespace csv
