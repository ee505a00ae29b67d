// SPDX-License-Identifier: MIT
// A run's tuning picked by the input's bytes, so that fuzzing reaches the threaded paths. Used
// by the conversion and command-line fuzz targets.

#pragma once

#include "driver/run.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

// A hash of `input`'s bytes (FNV-1a), from which a target picks how it runs on it.
inline std::uint64_t hashOf(std::string_view input) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char byte : input)
    hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211u;
  return hash;
}

// Tuning for a run on `input`, picked by a hash of its bytes: mostly the threaded paths with
// tiny pieces, few or no workers and a thread budget that runs out at any point, and
// now and then an archive limit that brings in ZIP64 records; now and then the program's own
// tuning.
inline trasomap::Tuning tuningFrom(std::string_view input) {
  const std::uint64_t hash = hashOf(input);
  if (hash % 8 == 0)
    return {};
  trasomap::Tuning tuning;
  tuning.piece = (hash >> 8) % 64 + 1;
  tuning.threadedInput = 0;
  tuning.workers = (hash >> 24) % 4;
  if ((hash >> 32) % 8 != 7)
    tuning.threads = (hash >> 32) % 8;
  // A KMZ archive's ZIP64 records, on archives of a few kB.
  if ((hash >> 40) % 4 == 0)
    tuning.archiveLimit = (hash >> 42) % 4096;
  // Either way of splitting: what the processor lacks falls back to the portable one.
  if ((hash >> 48) % 2 == 0)
    tuning.splitter = csv::Splitter::kPortable;
  return tuning;
}

} // namespace fuzz
