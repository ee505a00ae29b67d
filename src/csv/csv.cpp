#include "csv/csv.h"

#include "failure/failure.h"

#include <array>
#include <utility>

namespace csv {

// Source name of every failure raised in this module.
static constexpr std::string_view kSource = "csv";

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

namespace {

enum class State { kOutside, kInside, kAfterQuote };

// Compacts the text towards its front while scanning: what is kept is written at `write`,
// which never overtakes `read` because quotes, separators and carriage returns are dropped.
class Reader {
public:
  Reader(std::string& text, std::size_t start) noexcept
      : data_(text.data()), read_(start), end_(text.size()) {}

  // Splits the text; throws Exception when it ends inside quotes.
  void run(std::vector<std::size_t>& fieldEnds, std::vector<std::size_t>& rowStarts);

  std::size_t written() const noexcept { return write_; }

private:
  // Keeps the plain bytes up to the next byte that `stops` in the current state. Fields are
  // short, so copying byte by byte beats a memmove call per run; the positions live in locals
  // because a store through a char pointer could alias the members.
  void keepRun(unsigned char stops) noexcept {
    char* const data = data_;
    std::size_t read = read_;
    std::size_t write = write_;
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

void Reader::run(std::vector<std::size_t>& fieldEnds, std::vector<std::size_t>& rowStarts) {
  State state = State::kOutside;
  std::size_t rowFirst = 0;
  // Any byte but a carriage return read since the last row ended: a last line without a
  // line feed is still a row.
  bool pending = false;
  const auto endRow = [&] {
    fieldEnds.push_back(write_);
    rowStarts.push_back(rowFirst);
    rowFirst = fieldEnds.size();
    pending = false;
  };
  while (read_ < end_) {
    if (state == State::kInside) {
      keepRun(kStopsInside);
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
    keepRun(kStopsOutside);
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
      fieldEnds.push_back(write_);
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

} // namespace

Table readCsv(std::string text, std::int32_t skipLines) {
  const std::size_t start = skippedLines(text, skipLines);
  Table table;
  // Fields of link tables take four bytes or more with their separator, their rows over
  // thirty. Capacity is address space, not memory, until it is written, so a generous guess
  // costs nothing and spares the copies of growing; denser texts still just grow.
  const std::size_t length = text.size() - start;
  table.fieldEnds_.reserve(length / 4 + 1);
  table.rowStarts_.reserve(length / 32 + 1);
  Reader reader(text, start);
  reader.run(table.fieldEnds_, table.rowStarts_);
  text.resize(reader.written());
  table.bytes_ = std::move(text);
  return table;
}

} // namespace csv
