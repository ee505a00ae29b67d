// SPDX-License-Identifier: MIT
// kmz::crc32 on any bytes: folded by carry-less multiplication (where the processor has it) and
// the best way, both must give zlib's crc32 to the bit; whole, split where the input's first
// bytes say (the CRC of the first part carried into the second), and after a CRC carried in
// that those bytes give.
#include "check.h"
#include "kmz/crc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <zlib.h>

namespace {

std::uint32_t zlibCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

void requireAsZlib(std::uint32_t crc, const std::uint8_t* data, std::size_t size,
                   std::string_view input) {
  const std::uint32_t expected = zlibCrc(crc, data, size);
  for (const kmz::Crc32Way way : {kmz::Crc32Way::kBest, kmz::Crc32Way::kFolds})
    if (kmz::available(way))
      fuzz::require(kmz::crc32(crc, data, size, way) == expected, "crc32 differs from zlib's",
                    input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  requireAsZlib(0, data, size, input);
  if (size < 6)
    return 0;
  // The first four bytes are a CRC carried in, the next two where the rest is split.
  std::uint32_t carried = 0;
  std::memcpy(&carried, data, 4);
  const std::size_t split = (std::size_t{data[4]} | std::size_t{data[5]} << 8) % (size - 5);
  const std::uint8_t* const rest = data + 6;
  const std::size_t restSize = size - 6;
  requireAsZlib(carried, rest, restSize, input);
  const std::size_t first = split < restSize ? split : restSize;
  for (const kmz::Crc32Way way : {kmz::Crc32Way::kBest, kmz::Crc32Way::kFolds})
    if (kmz::available(way)) {
      const std::uint32_t part = kmz::crc32(carried, rest, first, way);
      fuzz::require(kmz::crc32(part, rest + first, restSize - first, way) ==
                        zlibCrc(carried, rest, restSize),
                    "crc32 in two parts differs from zlib's whole", input);
    }
  return 0;
}
