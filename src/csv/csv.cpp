#include "csv/csv.h"

#include "failure/failure.h"
#include "memory/memory.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

namespace csv {

// Source name of every failure raised in this module.
static constexpr std::string_view kSource = "csv";

std::string_view Row::operator[](std::size_t i) const noexcept {
  const std::size_t field = first_ + i;
  const std::size_t begin = field == 0 ? 0 : table_->fieldEnd(field - 1);
  return {table_->bytes_.data() + begin, table_->fieldEnd(field) - begin};
}

Row Table::operator[](std::size_t i) const noexcept {
  const std::size_t first = rowStart(i);
  const std::size_t end = i + 1 < size() ? rowStart(i + 1) : fieldCount();
  return Row(*this, first, end - first);
}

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

enum class State { kOutside, kInside, kAfterQuote };

// Marks on the bytes of `word` that stop a run in `state`: its lowest mark is the first one.
template <State state> Word stopsIn(Word word) noexcept {
  const Word inBoth = bytesEqual(word, '"') | bytesEqual(word, '\r');
  if constexpr (state == State::kInside)
    return inBoth;
  else
    return inBoth | bytesEqual(word, ';') | bytesEqual(word, '\n');
}

// Compacts the text towards its front while scanning: what is kept is written at `write`,
// which never overtakes `read` because quotes, separators and carriage returns are dropped.
template <class Offset> class Reader {
public:
  Reader(std::string& text, std::size_t start) noexcept
      : data_(text.data()), read_(start), end_(text.size()) {}

  // Splits the text; throws Exception when it ends inside quotes.
  void run(std::vector<Offset>& fieldEnds, std::vector<Offset>& rowStarts);

  std::size_t written() const noexcept { return write_; }

private:
  // Keeps the plain bytes up to the next byte that stops a run in `state`. The positions live
  // in locals because a store through a char pointer could alias the members.
  template <State state> void keepRun() noexcept {
    char* const data = data_;
    std::size_t read = read_;
    std::size_t write = write_;
    // A whole word is stored before its stop is known, so it must land on bytes already read
    // (eight or more dropped so far) or on its own place (none dropped yet).
    const std::size_t gap = read - write;
    if (std::endian::native == std::endian::little && (gap == 0 || gap >= sizeof(Word))) {
      while (end_ - read >= sizeof(Word)) {
        Word word;
        std::memcpy(&word, data + read, sizeof word);
        std::memcpy(data + write, &word, sizeof word);
        const Word stops = stopsIn<state>(word);
        if (stops != 0) {
          const auto kept = static_cast<std::size_t>(std::countr_zero(stops)) / 8;
          read_ = read + kept;
          write_ = write + kept;
          return;
        }
        read += sizeof(Word);
        write += sizeof(Word);
      }
    }
    constexpr unsigned char stops = state == State::kInside ? kStopsInside : kStopsOutside;
    while (read < end_ && (kStops[static_cast<unsigned char>(data[read])] & stops) == 0)
      data[write++] = data[read++];
    read_ = read;
    write_ = write;
  }

  char* data_;
  std::size_t read_;
  std::size_t end_;
  std::size_t write_ = 0;
};

template <class Offset>
void Reader<Offset>::run(std::vector<Offset>& fieldEnds, std::vector<Offset>& rowStarts) {
  State state = State::kOutside;
  std::size_t rowFirst = 0;
  // Any byte but a carriage return read since the last row ended: a last line without a
  // line feed is still a row.
  bool pending = false;
  const auto endField = [&] { fieldEnds.push_back(static_cast<Offset>(write_)); };
  const auto endRow = [&] {
    endField();
    rowStarts.push_back(static_cast<Offset>(rowFirst));
    rowFirst = fieldEnds.size();
    pending = false;
  };
  while (read_ < end_) {
    if (state == State::kInside) {
      keepRun<State::kInside>();
      if (read_ == end_)
        break;
      if (data_[read_++] == '"')
        state = State::kAfterQuote;
      continue;
    }
    if (state == State::kAfterQuote) {
      const char byte = data_[read_];
      if (byte == '\r') {
        ++read_;
        continue;
      }
      if (byte == '"') {
        data_[write_++] = '"';
        ++read_;
        state = State::kInside;
        continue;
      }
      // Anything else closed the quoted stretch: the same byte is read again outside quotes.
      state = State::kOutside;
    }
    const std::size_t runStart = read_;
    keepRun<State::kOutside>();
    if (read_ != runStart)
      pending = true;
    if (read_ == end_)
      break;
    switch (data_[read_++]) {
    case '"':
      state = State::kInside;
      pending = true;
      break;
    case ';':
      endField();
      pending = true;
      break;
    case '\n':
      endRow();
      break;
    default: // a carriage return, dropped wherever it stands
      break;
    }
  }
  if (state == State::kInside)
    throw failure::Exception("Chyba vstupu na řádku " + std::to_string(rowStarts.size() + 1) +
                                 ": neuzavřené uvozovky",
                             kSource);
  if (pending)
    endRow();
}

// Capacity is address space, not memory, until it is written, so a generous guess costs
// nothing and spares the copies of growing; denser texts still just grow.
template <class Offset> void reserve(std::vector<Offset>& list, std::size_t count) {
  list.reserve(count);
  memory::adviseHugePages(list.data(), list.capacity() * sizeof(Offset));
}

// Fields of link tables take four bytes or more with their separator, their rows over thirty.
template <class Offset>
std::size_t split(std::string& text, std::size_t start, std::vector<Offset>& fieldEnds,
                  std::vector<Offset>& rowStarts) {
  const std::size_t length = text.size() - start;
  reserve(fieldEnds, length / 4 + 1);
  reserve(rowStarts, length / 32 + 1);
  Reader<Offset> reader(text, start);
  reader.run(fieldEnds, rowStarts);
  return reader.written();
}

} // namespace

Table readCsv(std::string text, std::int32_t skipLines) {
  const std::size_t start = skippedLines(text, skipLines);
  Table table;
  // A text of n bytes has at most n + 1 fields, each ending at most n bytes in.
  table.wide_ = text.size() >= std::numeric_limits<std::uint32_t>::max();
  const std::size_t written = table.wide_
                                  ? split(text, start, table.wideEnds_, table.wideRows_)
                                  : split(text, start, table.narrowEnds_, table.narrowRows_);
  text.resize(written);
  table.bytes_ = std::move(text);
  return table;
}

} // namespace csv
