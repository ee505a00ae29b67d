// SPDX-License-Identifier: MIT
// The wide splitter of wide.h. Sixty-four bytes of text at a time: each kind of byte that
// steers the reader becomes one bit per byte of a mask, the quoted stretches a mask of their
// own by a carry-less multiply (each bit the parity of the quotes up to it), and what is
// dropped, kept or ended follows from the masks with a few operations for the whole block;
// only the separators and the bytes dropped are visited one by one. Every function is compiled
// for the instructions that available() checks, and taken only where the processor has them. The
// bit gathers (PEXT) take one instruction each; AMD processors before Zen 3 run them slowly.

#include "csv/wide.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace csv::wide {

#if defined(__x86_64__)

namespace {

// A whole block of sixty-four bytes, or the last one of a stretch, of fewer, read from a copy.
enum class Block : unsigned char { kWhole, kTail };

// A block's bytes that steer the reader, one bit per byte.
struct Masks {
  std::uint64_t quotes;
  std::uint64_t returns;
  std::uint64_t lineFeeds;
  // Semicolons and line feeds, inside quotes or not.
  std::uint64_t ends;
};

// Where a split writes: field bytes from `write` on, field ends from index `fields` of
// `fieldEnds` on and row ends at `rowOut`, with room for a block's worth behind each
// (checked before every block).
struct Cursor {
  std::size_t write;
  std::size_t* fieldEnds;
  std::size_t fields;
  std::size_t* rowOut;
};

} // namespace

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"))) static std::uint64_t
equal(__m256i low, __m256i high, char byte) noexcept {
  const __m256i wanted = _mm256_set1_epi8(byte);
  const auto lowBits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
  const auto highBits =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted)));
  return std::uint64_t{highBits} << 32 | lowBits;
}

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline Masks
masksOf(__m256i low, __m256i high) noexcept {
  const std::uint64_t lineFeeds = equal(low, high, '\n');
  return {equal(low, high, '"'), equal(low, high, '\r'), lineFeeds,
          equal(low, high, ';') | lineFeeds};
}

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
copy32(char* to, const char* from) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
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

// The quotes and carriage returns of a block of `count` bytes that are not field bytes, with
// `inside` made the mask of its quoted bytes (it comes in as the state's) and the state's
// afterQuote carried on to the next block.
template <Block kBlock>
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline std::uint64_t
droppedOf(const Masks& masks, std::size_t count, std::uint64_t& inside, State& state) noexcept {
  // Without a quote, and none just closed, the carriage returns alone are dropped: a block of
  // unquoted rows with their line ends skips the quote masks.
  if (masks.quotes == 0 && !state.afterQuote)
    return masks.returns;
  // Each bit: an odd number of quotes up to and including its byte.
  inside ^= static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_clmulepi64_si128(
      _mm_cvtsi64_si128(static_cast<long long>(masks.quotes)), _mm_set1_epi8(-1), 0)));
  const std::uint64_t closing = masks.quotes & ~inside;
  // The byte after each closing quote, moved on past the carriage returns that follow it
  // by the carry of an addition: a quote there gives one quote of the field.
  const std::uint64_t next = closing << 1 | static_cast<std::uint64_t>(state.afterQuote);
  const std::uint64_t carried = next + masks.returns;
  const std::uint64_t afterQuote = carried & ~masks.returns;
  if constexpr (kBlock == Block::kWhole)
    state.afterQuote = (closing >> 63 | static_cast<std::uint64_t>(carried < next)) != 0;
  else
    state.afterQuote = (afterQuote >> count & 1) != 0;
  return (masks.quotes | masks.returns) & ~(afterQuote & masks.quotes);
}

// Writes the block `low`, `high` without the bytes that `dropped` marks to `packed`: the
// stretches between dropped bytes are copied one after the other, 32 bytes at a time (those
// behind a stretch's end are overwritten by the next), so a block of few dropped bytes, the
// usual one, costs a few moves.
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
pack(__m256i low, __m256i high, std::uint64_t dropped, char* packed) noexcept {
  alignas(32) char block[128];
  _mm256_store_si256(reinterpret_cast<__m256i*>(block), low);
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 32), high);
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 64), _mm256_setzero_si256());
  _mm256_store_si256(reinterpret_cast<__m256i*>(block + 96), _mm256_setzero_si256());
  std::size_t from = 0;
  std::size_t to = 0;
  do {
    const std::size_t drop = lowestBit(dropped);
    copy32(packed + to, block + from);
    if (drop - from > 32)
      copy32(packed + to + 32, block + from + 32);
    to += drop - from;
    from = drop + 1;
    dropped = _blsr_u64(dropped);
  } while (dropped != 0);
  copy32(packed + to, block + from);
  if (from < 32)
    copy32(packed + to + 32, block + from + 32);
}

// Writes the block `low`, `high`, of `count` bytes read from `in`, without the bytes that
// `dropped` marks, to `out`, which is `in` or lies before it. A whole block is stored as
// sixty-four bytes, which stay within its own; a tail, from its copy, as the bytes kept.
template <Block kBlock>
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
moveKept(__m256i low, __m256i high, const char* in, std::size_t count, char* out,
         std::uint64_t dropped) noexcept {
  if (dropped == 0) {
    if (out == in)
      return;
    if constexpr (kBlock == Block::kWhole) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), high);
    } else {
      std::memcpy(out, in, count);
    }
    return;
  }
  alignas(32) char packed[128];
  pack(low, high, dropped, packed);
  if constexpr (kBlock == Block::kWhole) {
    copy32(out, packed);
    copy32(out + 32, packed + 32);
  } else {
    std::memcpy(out, packed, count - static_cast<std::size_t>(_mm_popcnt_u64(dropped)));
  }
}

// Stores the ends of the fields and rows that the block's `separators` (outside quotes) and
// `lineEnds` end, where they stand once the bytes `dropped` are gone; `present` marks the
// bytes other than carriage returns, which make a row pending.
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
storeEnds(std::uint64_t separators, std::uint64_t lineEnds, std::uint64_t dropped,
          std::uint64_t present, Cursor& at, State& state) noexcept {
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
}

// Splits one block: sixty-four bytes at `in` when whole, else `count` fewer ones from a copy
// of sixty-four whose other bytes are zeros. Its field bytes go to `out` (in place, or before
// the block).
template <Block kBlock>
__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"), always_inline)) static inline void
splitBlock(char* in, std::size_t count, char* out, Cursor& at, State& state) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  const std::uint64_t valid =
      kBlock == Block::kWhole ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  const Masks masks = masksOf(low, high);
  std::uint64_t inside = state.inside;
  const std::uint64_t dropped = droppedOf<kBlock>(masks, count, inside, state);
  state.inside =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(inside << (64 - count)) >> 63);
  moveKept<kBlock>(low, high, in, count, out, dropped);
  const std::uint64_t separators = masks.ends & ~inside;
  storeEnds(separators, separators & masks.lineFeeds, dropped, valid & ~masks.returns, at, state);
  at.write += count - static_cast<std::size_t>(_mm_popcnt_u64(dropped));
}

__attribute__((target("avx2,pclmul,bmi,bmi2,popcnt"))) std::size_t
split(char* data, std::size_t read, std::size_t end, std::size_t write, Offsets& fieldEnds,
      Offsets& rowEnds, State& state) {
  // Field and row ends are written through local pointers, and the state kept in a local,
  // as stores of field bytes through a char pointer could otherwise alias them.
  if (read == end)
    return write;
  State local = state;
  const std::size_t rowsBefore = rowEnds.size();
  constexpr std::size_t kFieldRoom = 64 + 3;
  constexpr std::size_t kRowRoom = 64;
  fieldEnds.reserve(kFieldRoom);
  rowEnds.reserve(kRowRoom);
  Cursor at{write, fieldEnds.begin(), fieldEnds.size(), rowEnds.end()};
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
      splitBlock<Block::kWhole>(data + read, 64, data + at.write, at, local);
  }
  if (read < end) {
    // A last block of fewer bytes is read from a copy: the buffer may end right behind it.
    // The zeros after it are plain bytes, ignored by `valid`.
    alignas(32) char tail[64] = {};
    std::memcpy(tail, data + read, end - read);
    if (blocksLeft == 0)
      makeRoom();
    splitBlock<Block::kTail>(tail, end - read, data + at.write, at, local);
  }
  fieldEnds.added(at.fields - fieldEnds.size());
  rowEnds.added(static_cast<std::size_t>(at.rowOut - rowEnds.end()));
  // Each row ended added one row end.
  local.rows += rowEnds.size() - rowsBefore;
  state = local;
  return at.write;
}

bool available() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
  }();
  return available;
}

#else

bool available() noexcept {
  return false;
}

// Never taken: the Reader splits this way only where available().
std::size_t split(char*, std::size_t, std::size_t, std::size_t, Offsets&, Offsets&, State&) {
  std::abort();
}

#endif

} // namespace csv::wide
