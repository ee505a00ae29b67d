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
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// Sixty-four bytes of text at a time: each kind of byte that steers the reader becomes one bit
// per byte of a mask, the quoted stretches a mask of their own by a carry-less multiply (each
// bit the parity of the quotes up to it), and what is dropped, kept or ended follows from the
// masks with a few operations for the whole block; only the separators are visited one by
// one. Compiled for AVX2 alone, and taken only where the processor has it. The bit gathers
// (PEXT) take one instruction each; AMD processors before Zen 3 run them slowly.

// The reader's state between blocks, as the masks see it.
struct WideState {
  // Inside a quoted stretch after the last byte: all bits set, else none, as the next block's
  // mask of quoted bytes starts.
  std::uint64_t inside = 0;
  // Outside, with only carriage returns since a quote that closed a stretch: a quote next is
  // one quote of the field.
  bool afterQuote = false;
  bool pending = false;
  std::size_t rows = 0;
};

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"))) static std::uint64_t
wideEqual(__m256i low, __m256i high, char byte) noexcept {
  const __m256i wanted = _mm256_set1_epi8(byte);
  const auto lowBits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const auto highBits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return std::uint64_t{highBits} << 32 | lowBits;
}

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
wideCopy32(char* to, const char* from) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// Writes the block `low`, `high` without the bytes that `dropped` marks to `packed`: the
// stretches between dropped bytes are copied one after the other, 32 bytes at a time (those
// behind a stretch's end are overwritten by the next), so a block of few dropped bytes, the
// usual one, costs a few moves.
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
wideDrop(__m256i low, __m256i high, std::uint64_t dropped, char* packed) noexcept {
  alignas(32) char block[128];
  _mm256_store_si256(reinterpret_cast<__m256i*>(block), low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 32), high);
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 64), _mm256_setzero_si256());
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 96), _mm256_setzero_si256());
  std::size_t from = 0;
  std::size_t to = 0;
  do {
    const std::size_t drop = static_cast<std::size_t>(__builtin_ctzll(dropped));
    wideCopy32(packed + to, block + from);
    if (drop - from > 32)
      wideCopy32(packed + to + 32, block + from + 32);
    to += drop - from;
    from = drop + 1;
    dropped &= dropped - 1;
  } while (dropped != 0);
  wideCopy32(packed + to, block + from);
  if (to + 32 < 64)
    wideCopy32(packed + to + 32, block + from + 32);
}

// The place of the lowest set bit of `bits`, 64 when none is. Written out so that the
// compiler puts no zeroing of the result before it, as it does for older Intel processors
// that wait on the result register's old value: the loop over separators then takes a fifth
// fewer instructions, at the price of that wait on those processors.
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline std::size_t
lowestBit(std::uint64_t bits) noexcept {
  std::uint64_t place;
  asm("tzcnt %1, %0" : "=r"(place) : "r"(bits) : "cc");
  return place;
}

// Where a wide split writes: field bytes from `write` on, field ends from index `fields` of
// `fieldEnds` on and row ends at `rowOut`, with room for a block's worth behind each
// (checked before every block).
struct WideCursor {
  std::size_t write;
  std::size_t* fieldEnds;
  std::size_t fields;
  std::size_t* rowOut;
};

// Splits one block: sixty-four bytes at `in` when `whole`, else `count` fewer ones from a
// copy of sixty-four whose other bytes are zeros. Its field bytes go to `out` (in place, or
// before the block), or, for a short block, into the copy and then to `out`.
template <bool whole>
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
wideBlock(char* in, std::size_t count, char* out, WideCursor& at, WideState& state) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  const std::uint64_t valid = whole ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  const std::uint64_t quotes = wideEqual(low, high, '"');
  const std::uint64_t returns = wideEqual(low, high, '\r');
  const std::uint64_t lineFeeds = wideEqual(low, high, '\n');
  const std::uint64_t ends = wideEqual(low, high, ';') | lineFeeds;
  // Quotes and carriage returns that are not field bytes.
  std::uint64_t dropped = 0;
  std::uint64_t inside = state.inside;
  if ((quotes | returns) != 0 || state.afterQuote) {
    // Each bit: an odd number of quotes up to and including its byte.
    inside ^= static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
        _mm_cvtsi64_si128(static_cast<long long>(quotes)), _mm_set1_epi8(-1), 0)));
    const std::uint64_t closing = quotes & ~inside;
    // The byte after each closing quote, moved on past the carriage returns that follow it
    // by the carry of an addition: a quote there gives one quote of the field.
    const std::uint64_t next = closing << 1 | static_cast<std::uint64_t>(state.afterQuote);
    const std::uint64_t carried = next + returns;
    const std::uint64_t afterQuote = carried & ~returns;
    dropped = (quotes | returns) & ~(afterQuote & quotes);
    if constexpr (whole)
      state.afterQuote = (closing >> 63 | static_cast<std::uint64_t>(carried < next)) != 0;
    else
      state.afterQuote = (afterQuote >> count & 1) != 0;
  }
  state.inside =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(inside << (64 - count)) >> 63);
  const std::uint64_t separators = ends & ~inside;
  const std::uint64_t lineEnds = separators & lineFeeds;
  const std::uint64_t kept = valid & ~dropped;

  // The bytes kept, moved down over those dropped before them.
  if (dropped == 0) {
    if (out != in) {
      if constexpr (whole) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), high);
      } else {
        std::memcpy(out, in, count);
      }
    }
  } else {
    alignas(32) char packed[128];
    wideDrop(low, high, dropped, packed);
    if constexpr (whole) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(packed)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(packed + 32)));
    } else {
      std::memcpy(out, packed, static_cast<std::size_t>(_mm_popcnt_u64(kept)));
    }
  }

  // Four separators a turn, stored whatever their count: the room behind is made first.
  // Each field ends where its separator stands once the quotes and carriage returns before
  // it are gone (the bit gather).
  const auto separatorCount = static_cast<std::size_t>(_mm_popcnt_u64(separators));
  std::size_t* const fieldOut = at.fieldEnds + at.fields;
  std::uint64_t left = dropped == 0 ? separators : _pext_u64(separators, ~dropped);
  const std::size_t base = at.write;
  for (std::size_t* field = fieldOut; field < fieldOut + separatorCount; field += 4) {
    field[0] = base + lowestBit(left);
    left = _blsr_u64(left);
    field[1] = base + lowestBit(left);
    left = _blsr_u64(left);
    field[2] = base + lowestBit(left);
    left = _blsr_u64(left);
    field[3] = base + lowestBit(left);
    left = _blsr_u64(left);
  }
  const std::uint64_t present = valid & ~returns;
  if (lineEnds != 0) {
    // A row ends after the separators up to its line feed: gathered to the separators, each
    // line feed's bit stands at its place among them.
    const std::size_t rowBase = at.fields + 1;
    std::uint64_t lines = _pext_u64(lineEnds, separators);
    do {
      *at.rowOut++ = rowBase + lowestBit(lines);
      lines = _blsr_u64(lines);
    } while (lines != 0);
    const auto last = static_cast<unsigned>(63 ^ __builtin_clzll(lineEnds));
    state.pending = (present >> last >> 1) != 0;
  } else if (present != 0) {
    state.pending = true;
  }
  at.fields += separatorCount;
  at.write += static_cast<std::size_t>(_mm_popcnt_u64(kept));
}

// Splits data[read, end), writing field bytes from `write` on; returns where they end.
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"))) static std::size_t
splitWide(char* data, std::size_t read, std::size_t end, std::size_t write, Offsets& fieldEnds,
          Offsets& rowEnds, WideState& state) {
  // Field and row ends are written through local pointers, and the state kept in a local,
  // as stores of field bytes through a char pointer could otherwise alias them.
  if (read == end)
    return write;
  WideState local = state;
  const std::size_t rowsBefore = rowEnds.size();
  constexpr std::size_t kFieldRoom = 64 + 3;
  constexpr std::size_t kRowRoom = 64;
  fieldEnds.reserve(kFieldRoom);
  rowEnds.reserve(kRowRoom);
  WideCursor at{write, fieldEnds.begin(), fieldEnds.size(), rowEnds.end()};
  // Blocks that fit in the room there is: each adds no more than 64 ends of either kind.
  const auto blocksWithRoom = [&] {
    return std::min(static_cast<std::size_t>(fieldEnds.limit() - fieldEnds.begin()) - at.fields - 3,
                    static_cast<std::size_t>(rowEnds.limit() - at.rowOut)) /
           64;
  };
  std::size_t blocksLeft = blocksWithRoom();
  // Hands the ends written so far to their buffers, and makes room for one more block.
  const auto makeRoom = [&] {
    fieldEnds.added(at.fields - fieldEnds.size());
    rowEnds.added(static_cast<std::size_t>(at.rowOut - rowEnds.end()));
    fieldEnds.reserve(kFieldRoom);
    rowEnds.reserve(kRowRoom);
    at.fieldEnds = fieldEnds.begin();
    at.rowOut = rowEnds.end();
    blocksLeft = blocksWithRoom();
  };
  for (std::size_t blocks = (end - read) / 64; blocks != 0;) {
    if (blocksLeft == 0)
      makeRoom();
    std::size_t run = std::min(blocks, blocksLeft);
    blocks -= run;
    blocksLeft -= run;
    for (; run != 0; --run, read += 64)
      wideBlock<true>(data + read, 64, data + at.write, at, local);
  }
  if (read < end) {
    // A last block of fewer bytes is read from a copy: the buffer may end right behind it.
    // The zeros after it are plain bytes, ignored by `valid`.
    alignas(32) char tail[64] = {};
    std::memcpy(tail, data + read, end - read);
    if (blocksLeft == 0)
      makeRoom();
    wideBlock<false>(tail, end - read, data + at.write, at, local);
  }
  fieldEnds.added(at.fields - fieldEnds.size());
  rowEnds.added(static_cast<std::size_t>(at.rowOut - rowEnds.end()));
  // Each row ended added one row end.
  local.rows += rowEnds.size() - rowsBefore;
  state = local;
  return at.write;
}

static bool wideAvailable() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
  }();
  return available;
}

#else

static bool wideAvailable() noexcept {
  return false;
}

#endif

bool available(Splitter splitter) noexcept {
  return splitter != Splitter::kAvx2 || wideAvailable();
}

Reader::Reader(Splitter splitter, std::size_t keptFields) noexcept
    : wide_(splitter != Splitter::kPortable && wideAvailable()),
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
#if defined(__x86_64__)
  if (wide_) {
    WideState wide{state_ == State::kInside ? ~std::uint64_t{0} : 0, state_ == State::kAfterQuote,
                   pending_, rows_};
    table.used_ = splitWide(table.bytes_.get(), begin, end, table.used_, table.fieldEnds_,
                            table.rowEnds_, wide);
    state_ = wide.inside != 0  ? State::kInside
             : wide.afterQuote ? State::kAfterQuote
                               : State::kOutside;
    pending_ = wide.pending;
    rows_ = wide.rows;
    return;
  }
#endif
  Cursor at{table.bytes_.get(), begin, end, table.used_};
  Offsets& fieldEnds = table.fieldEnds_;
  Offsets& rowEnds = table.rowEnds_;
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
