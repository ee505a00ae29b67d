// SPDX-License-Identifier: MIT
// The reader of semicolon-separated tables, which come in pieces: Reader and Pieces. Used by
// the link table's conversion (tabulka) and the run's reading stage.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace csv {

// How a Reader finds quotes, separators and line ends: kPortable eight bytes at a time on any
// processor, kAvx2 sixty-four at a time where the processor has AVX2, PCLMULQDQ, BMI1, BMI2 and
// POPCNT (all five checked at run time), kAuto the fastest this processor has. Every one gives
// the same rows and failures; tests and fuzz targets pick each.
enum class Splitter : unsigned char { kAuto, kPortable, kAvx2 };

// Whether this processor runs `splitter` (kAuto and kPortable always).
bool available(Splitter splitter) noexcept;

// Every field end of a row kept: a Reader's default.
inline constexpr std::size_t kAllFields = static_cast<std::size_t>(-1);

// One row of a Table: a light handle, valid while its table is neither changed nor gone.
class Row {
public:
  // The row's width: all its fields, also those whose ends its table did not keep.
  std::size_t size() const noexcept { return count_; }

  // Field `i`; `i` < size(), and `i` < the fields its table keeps, are the caller's to check.
  // Each field starts one byte after the end of the one before it, that of the separator
  // between them; the first one after the end of the row before it, or at the table's start.
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t* const end = ends_ + i;
    const std::size_t begin = end[-1] + 1;
    return {bytes_ + begin, *end - begin};
  }

  // The bytes of its fields with a separator byte between every two, from the first field's
  // start to the last field's end.
  std::string_view bytes() const noexcept {
    const std::size_t begin = ends_[-1] + 1;
    return {bytes_ + begin, end_ - begin};
  }

private:
  friend class Table;

  // `ends` has an entry in front of it: the end of the row before, or one before the table.
  Row(const char* bytes, const std::size_t* ends, std::size_t count, std::size_t end) noexcept
      : bytes_(bytes), ends_(ends), count_(count), end_(end) {}

  const char* bytes_;
  const std::size_t* ends_;
  std::size_t count_;
  std::size_t end_;
};

// Offsets into a table's bytes, in a buffer that grows by half again. Room for a block of them
// is made at once, so that the splitter then stores each without a check. In front of the first
// stands one more, fixed at construction: a row's first field reads the end before it as any
// other field does, without a test for the first row of the table.
class Offsets {
public:
  explicit Offsets(std::size_t before) noexcept : before_(before) {}

  std::size_t size() const noexcept { return size_; }

  bool empty() const noexcept { return size_ == 0; }

  // The entries, behind the one in front; only once reserve() was called.
  const std::size_t* data() const noexcept { return data_.get() + 1; }

  std::size_t operator[](std::size_t i) const noexcept { return data_[i + 1]; }

  std::size_t back() const noexcept { return data_[size_]; }

  void clear() noexcept { size_ = 0; }

  // Keeps the first `size`, no more than there are.
  void shrink(std::size_t size) noexcept { size_ = size; }

  // Room for `more` behind the last. Throws std::bad_alloc, the offsets as they were.
  void reserve(std::size_t more) {
    if (capacity_ - size_ < more)
      grow(more);
  }

  void push_back(std::size_t offset) {
    reserve(1);
    data_[++size_] = offset;
  }

  // The place behind the last, where up to the number reserved may be written; added()
  // then counts those written in. limit() is the end of the room, begin() the first.
  std::size_t* begin() noexcept { return data_.get() + 1; }

  std::size_t* end() noexcept { return begin() + size_; }

  std::size_t* limit() noexcept { return begin() + capacity_; }

  void added(std::size_t count) noexcept { size_ += count; }

private:
  void grow(std::size_t more);

  // The one in front, then the entries.
  std::unique_ptr<std::size_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t before_;
};

// Rows of fields. All field bytes live in one buffer owned by the table, so a table of many
// rows costs a handful of allocations and changes of the caller's text never reach it.
// A Reader fills it; behind its rows it may hold the start of a row not yet ended. A Reader
// that keeps the ends of a row's first fields only leaves the others out: a row of millions
// of one-byte fields then takes its bytes and no more, and its width is still known.
class Table {
public:
  std::size_t size() const noexcept { return rowEnds_.size(); }

  bool empty() const noexcept { return rowEnds_.empty(); }

  // Row `i`; `i` < size() is the caller's to check.
  Row operator[](std::size_t i) const noexcept {
    const std::size_t* const rowEnd = rowEnds_.data() + i;
    const std::size_t first = rowEnd[-1];
    const std::size_t last = rowEnd[0];
    // A row of more fields than are kept and one more holds its width before its last end.
    const std::size_t stored = last - first;
    const std::size_t width = stored - 1 > kept_ ? fieldEnds_[last - 2] : stored;
    return Row(bytes_.get(), fieldEnds_.data() + first, width, fieldEnds_[last - 1]);
  }

private:
  friend class Reader;

  // Index of the first field, and offset of the first byte, after the last whole row.
  std::size_t openFields() const noexcept { return rowEnds_.empty() ? 0 : rowEnds_.back(); }

  std::size_t openBytes() const noexcept {
    const std::size_t first = openFields();
    return first == 0 ? 0 : fieldEnds_[first - 1] + 1;
  }

  // Leaves out the ends of the fields past the first kept_ in the rows from `firstRow` on and
  // in the row not yet ended, counting them.
  void keepFirstFields(std::size_t firstRow);

  // Field bytes up to used_; beyond it, up to capacity_, room for text still to be split.
  // Sized once and reused, and never zeroed: growing a string on every piece of text would zero
  // the same memory again and again, and a string grows twofold, to three times a long row
  // while it is copied.
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  // The end of each field in bytes_ (it starts one byte after the previous end, or at 0) and,
  // per row,
  // the index one past its last entry. A row of more than kept_ + 1 fields keeps the ends of
  // its first kept_, then its width, then the end of its last field; the row not yet ended
  // keeps up to kept_ of them, and open_ counts those left out.
  Offsets fieldEnds_{static_cast<std::size_t>(-1)};
  Offsets rowEnds_{0};
  std::size_t kept_ = kAllFields;
  std::size_t open_ = 0;
};

// Splits a text that arrives in pieces into rows (ended by a line feed) and fields (separated
// by semicolons), with double quotes for fields holding separators, and every carriage return
// removed. Its state carries from one piece to the next, so a piece may end anywhere, also
// inside a quoted stretch. Field bytes are written over the text in place, quotes and carriage
// returns dropped and each separator kept between the fields it parts, so no copy of the text
// is made, and a stretch of text with nothing to drop stays where it is.
class Reader {
public:
  // Splits as `splitter` says, or portably when this processor lacks it. Keeps the ends of
  // the first `keptFields` fields of each row (at least one), and of its last.
  explicit Reader(Splitter splitter = Splitter::kAuto,
                  std::size_t keptFields = kAllFields) noexcept;

  // Room for the next `bytes` bytes of text at the end of `table`; write them there, then
  // hand them to split().
  std::span<char> room(Table& table, std::size_t bytes);

  // Splits the `bytes` bytes just written into room(): each row they end is added to `table`.
  void split(Table& table, std::size_t bytes);

  // Moves the start of a row not yet ended from `from` to the empty `to`, so that `from` holds
  // whole rows only and can be handed on while the reading goes on in `to`.
  void carry(Table& from, Table& to);

  // The text has ended: a row started and not ended by a line feed still counts.
  // Throws failure::Exception when the text ended inside a quoted stretch, naming its row.
  void finish(Table& table);

  // Rows ended so far, in every table.
  std::size_t rows() const noexcept { return rows_; }

private:
  // Splits text[begin, end) of the table's buffer, writing field bytes from used_ on.
  void splitRange(Table& table, std::size_t begin, std::size_t end);

  enum class State : unsigned char { kOutside, kInside, kAfterQuote };

  bool wide_;
  std::size_t kept_;
  State state_ = State::kOutside;
  // Any byte but a carriage return read since the last row ended: a last line without a
  // line feed is still a row.
  bool pending_ = false;
  std::size_t rows_ = 0;
};

// The reading of a text in pieces of `pieceBytes` bytes, the loop every caller shares: each
// call of next() hands on the whole rows of the next piece, the start of a row that a piece
// leaves open carried into the next, so the caller may use a table while the reading goes on
// in another. Rows keep the ends of their first `keptFields` fields, as a Reader's do.
class Pieces {
public:
  explicit Pieces(std::size_t pieceBytes, Splitter splitter = Splitter::kAuto,
                  std::size_t keptFields = kAllFields)
      : reader_(splitter, keptFields), piece_(pieceBytes == 0 ? 1 : pieceBytes) {}

  // Fills `table` (its rows replaced) with the rows of the next piece, reading with `read`,
  // which writes up to the size of the span it is given and returns the number of bytes
  // written, 0 at the end of the text. A piece is read until it is full or the text ends (more
  // pieces while no row has ended), so a short read never costs a call per byte. Returns false
  // once the text has ended before this call; the last piece, of the rows the end closes, may
  // be empty. Throws what `read` throws, the Reader's failure for a quote left open, and
  // std::bad_alloc; after any of them the reading is over, as a piece may be half split:
  // this object and `table` are dropped, not used again.
  template <class Read> bool next(Table& table, Read&& read) {
    if (ended_)
      return false;
    reader_.carry(carried_, table);
    do {
      const std::span<char> room = reader_.room(table, piece_);
      std::size_t got = 0;
      while (got < room.size()) {
        const std::size_t more = read(room.subspan(got));
        if (more == 0) {
          ended_ = true;
          break;
        }
        got += more;
      }
      reader_.split(table, got);
    } while (table.empty() && !ended_);
    if (ended_)
      reader_.finish(table);
    else
      reader_.carry(table, carried_);
    return true;
  }

private:
  Reader reader_;
  Table carried_;
  std::size_t piece_;
  bool ended_ = false;
};

} // namespace csv
