// SPDX-License-Identifier: MIT
// Tests of kmz::crc32: every way gives zlib's CRC-32, whatever the length, the alignment and
// the CRC carried in.

#include "kmz/crc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>
#include <zlib.h>

namespace {

using kmz::Crc32Way;

// zlib's own, the oracle.
std::uint32_t zlibCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(size)));
}

// The check value of CRC-32 (ISO-HDLC), as every description of it gives it.
TEST(Crc32, CheckValueOfTheNineDigits) {
  constexpr std::string_view kDigits = "123456789";
  const auto* bytes = reinterpret_cast<const unsigned char*>(kDigits.data());
  for (const Crc32Way way : {Crc32Way::kBest, Crc32Way::kZlib, Crc32Way::kFolds}) {
    if (!kmz::available(way))
      continue;
    EXPECT_EQ(kmz::crc32(0, bytes, kDigits.size(), way), 0xCBF43926U);
  }
}

// Lengths around the lanes of the folding (16 bytes) and its block (64), and long ones, at
// every alignment of sixteen, after CRCs carried in of no bytes, of some and of all ones.
TEST(Crc32, EveryWayGivesZlibsCrc) {
  constexpr std::size_t kLengths[] = {0,  1,   15,  16,  17,  63,  64,  65,   79,   80,
                                      96, 127, 128, 129, 191, 192, 255, 1000, 4103, 65536};
  constexpr std::uint32_t kCarried[] = {0, 0x12345678, 0xFFFFFFFF};
  std::mt19937 random(20261218);
  std::vector<unsigned char> bytes(65536 + 16);
  for (unsigned char& byte : bytes)
    byte = static_cast<unsigned char>(random());
  for (const Crc32Way way : {Crc32Way::kBest, Crc32Way::kFolds}) {
    if (!kmz::available(way))
      continue;
    for (const std::size_t length : kLengths)
      for (std::size_t offset = 0; offset < 16; ++offset)
        for (const std::uint32_t carried : kCarried) {
          SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << ", " << length
                                          << " bytes at " << offset << ", after " << carried);
          const unsigned char* const data = bytes.data() + offset;
          EXPECT_EQ(kmz::crc32(carried, data, length, way), zlibCrc(carried, data, length));
        }
  }
}

} // namespace
