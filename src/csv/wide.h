// SPDX-License-Identifier: MIT
// The table reader's wide splitter, sixty-four bytes at a time with AVX2: the part of csv.cpp
// that needs those instructions. Used by csv.cpp alone.

#pragma once

#include "csv/csv.h"

#include <cstddef>
#include <cstdint>

namespace csv::wide {

// The reader's state between pieces of text, as the masks see it.
struct State {
  // Inside a quoted stretch after the last byte: all bits set, else none, as the next block's
  // mask of quoted bytes starts.
  std::uint64_t inside = 0;
  // Outside, with only carriage returns since a quote that closed a stretch: a quote next is
  // one quote of the field.
  bool afterQuote = false;
  // Any byte but a carriage return read since the last row ended.
  bool pending = false;
  // Rows ended so far.
  std::size_t rows = 0;
};

// Whether this processor has what split() needs: AVX2, PCLMULQDQ, BMI1, BMI2 and POPCNT.
bool available() noexcept;

// Splits data[read, end) as the Reader does, writing field bytes from `write` on, each field's
// end to `fieldEnds` and each row's to `rowEnds`; returns where the field bytes end. Only where
// available(). Throws std::bad_alloc from the offsets; the reading is then over, as a piece
// may be half split.
std::size_t split(char* data, std::size_t read, std::size_t end, std::size_t write,
                  Offsets& fieldEnds, Offsets& rowEnds, State& state);

} // namespace csv::wide
