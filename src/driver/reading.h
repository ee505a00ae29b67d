// SPDX-License-Identifier: MIT
// The run's reading: the input read and split into pieces of whole rows, the header rows taken,
// on the thread that makes the pool's jobs. Used by run.cpp.

#pragma once

#include "driver/piece.h"
#include "driver/run.h"
#include "tabulka/convert.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace trasomap {

// The input, read and split into pieces of whole rows, the header rows taken.
class Reading {
public:
  // Reads `fd`, the input named `name`, in pieces of `tuning.piece` bytes (of the file's size
  // if that is less), split by `tuning.splitter`; `rows` takes the header rows.
  // Throws FileException when the input cannot be looked at.
  Reading(const std::string& name, int fd, const Tuning& tuning, tabulka::RowConversion& rows);

  // Worth reading on a thread of its own while others convert: large, or of unknown size.
  bool large(std::size_t from) const noexcept { return !size_ || *size_ >= from; }

  // Fills `piece` with the next piece of the input; false at its end. A failure of the header
  // rows is kept in the piece, to be reported in its turn.
  // Throws FileException when the input cannot be read, the reader's failure for a quote left
  // open, and std::bad_alloc; the reading is then over.
  bool next(Piece& piece);

private:
  std::string name_;
  int fd_;
  std::optional<std::uint64_t> size_;
  csv::Pieces pieces_;
  tabulka::RowConversion& rows_;
  std::int64_t before_ = 0;
  bool headerFailed_ = false;
};

} // namespace trasomap
