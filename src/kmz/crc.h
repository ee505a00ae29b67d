// SPDX-License-Identifier: MIT
// The CRC-32 of ZIP entries (the polynomial 0xEDB88320, bits reflected), as zlib's crc32
// computes it: carry-less multiplication folds the bytes sixteen at a time where the
// processor has it, zlib's tables take the rest.

#pragma once

#include <cstddef>
#include <cstdint>

namespace kmz {

// The CRC-32 of the bytes before `data` (`crc`, 0 for none) extended by `size` bytes at
// `data`: zlib's crc32(crc, data, size), of any size.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept;

// The ways crc32 can take, for the tests and the fuzz target that hold them to each other.
enum class Crc32Way : unsigned char {
  kBest,  // carry-less multiplication where the processor has it, else zlib's tables
  kZlib,  // zlib's tables alone
  kFolds, // carry-less multiplication: only where folding is available
};

// Whether `way` can be taken on this processor.
bool available(Crc32Way way) noexcept;

// crc32 the way `way` says; `way` must be available.
std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size,
                    Crc32Way way) noexcept;

} // namespace kmz
