// SPDX-License-Identifier: MIT
// A piece of the table and what becomes of it on its way through the run: filled by the reading
// (reading.h), converted and formatted by a worker, written in order (run.cpp). Used by the
// run's own files only.

#pragma once

#include "csv/csv.h"
#include "kml/kml.h"
#include "kmz/kmz.h"
#include "spoj/spoj.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace trasomap {

// A piece of the table and what becomes of it. The buffers go round with it: its table, its
// records and its chunks are filled again by a later piece.
struct Piece {
  // Made by the reading: whole rows, the first data row among them (header rows come before
  // it), the data rows before them, and the failure of the header rows, which is this
  // piece's.
  csv::Table rows;
  std::size_t first = 0;
  std::int64_t before = 0;
  std::exception_ptr headerFailed;
  // Done by a worker: the records of the rows, and their placemarks in chunks, or in an
  // archive the segment the chunks were deflated into.
  std::vector<spoj::Spoj> records;
  std::vector<kml::Chunk> chunks;
  std::vector<kml::Chunk> spare;
  kmz::Segment segment;
  // Written already, by a worker on the calling thread.
  bool written = false;
};

} // namespace trasomap
