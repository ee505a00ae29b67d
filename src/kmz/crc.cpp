// SPDX-License-Identifier: MIT
// crc32 of crc.h. The folding is that of Intel's white paper "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction" (Gopal et al., 2009) for the reflected polynomial:
// four 128-bit lanes folded 64 bytes at a time, then into one lane, then a Barrett reduction
// to 32 bits. Every constant is a power of x modulo the polynomial (bits reflected, shifted
// one), as the paper derives them.

#include "kmz/crc.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kmz {

// zlib's crc32 takes at most an unsigned int of bytes a call.
static std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* data,
                               std::size_t size) noexcept {
  while (size > 0) {
    const std::size_t step = std::min<std::size_t>(size, std::numeric_limits<uInt>::max());
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(step)));
    data += step;
    size -= step;
  }
  return crc;
}

#if defined(__x86_64__)

// Folding needs at least four lanes of input.
static constexpr std::size_t kFoldBlock = 64;

#define TRASOMAP_FOLDS __attribute__((target("pclmul,sse4.1")))

// Each lane, `lane` times x^(k + 64) and x^k in its two halves: the half multiplied by the
// constant moves k bits on, to where the lane it is added to lies.
TRASOMAP_FOLDS static inline __m128i fold(__m128i lane, __m128i constants) noexcept {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                       _mm_clmulepi64_si128(lane, constants, 0x11));
}

TRASOMAP_FOLDS static inline __m128i load(const unsigned char* data) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// The CRC register `crc` (its bits inverted, as the computation keeps them) carried over
// `size` bytes, a multiple of 16 and at least kFoldBlock.
TRASOMAP_FOLDS static std::uint32_t foldedCrc(std::uint32_t crc, const unsigned char* data,
                                              std::size_t size) noexcept {
  // x^(4*128+32) and x^(4*128-32): one lane on past four; x^(128+32) and x^(128-32): past one.
  const __m128i byFour = _mm_set_epi64x(0x1C6E41596, 0x154442BD4);
  const __m128i byOne = _mm_set_epi64x(0x0CCAA009E, 0x1751997D0);
  // x^64 for the last 32-bit fold; the polynomial and its Barrett quotient x^64 / P.
  const __m128i last = _mm_set_epi64x(0, 0x163CD6124);
  const __m128i barrett = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i a = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i b = load(data + 16);
  __m128i c = load(data + 32);
  __m128i d = load(data + 48);
  data += kFoldBlock;
  size -= kFoldBlock;
  for (; size >= kFoldBlock; data += kFoldBlock, size -= kFoldBlock) {
    a = _mm_xor_si128(fold(a, byFour), load(data));
    b = _mm_xor_si128(fold(b, byFour), load(data + 16));
    c = _mm_xor_si128(fold(c, byFour), load(data + 32));
    d = _mm_xor_si128(fold(d, byFour), load(data + 48));
  }
  a = _mm_xor_si128(fold(a, byOne), b);
  a = _mm_xor_si128(fold(a, byOne), c);
  a = _mm_xor_si128(fold(a, byOne), d);
  for (; size >= 16; data += 16, size -= 16)
    a = _mm_xor_si128(fold(a, byOne), load(data));

  // 128 bits to 64, with 32 zero bits appended: the low half times x^(128-32) onto the high.
  a = _mm_xor_si128(_mm_clmulepi64_si128(a, byOne, 0x10), _mm_srli_si128(a, 8));
  // 64 bits to 32 more.
  a = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(a, low32), last, 0x00),
                    _mm_srli_si128(a, 4));
  // The remainder of 64 bits by the polynomial, by its quotient.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(a, t), 1));
}

static bool foldsAvailable() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return available;
}

// The bytes in whole sixteens folded, at least kFoldBlock of them, the rest by zlib.
static std::uint32_t foldsCrc32(std::uint32_t crc, const unsigned char* data,
                                std::size_t size) noexcept {
  if (size >= kFoldBlock) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = ~foldedCrc(~crc, data, folded);
    data += folded;
    size -= folded;
  }
  return zlibCrc32(crc, data, size);
}

#else

static bool foldsAvailable() noexcept {
  return false;
}

static std::uint32_t foldsCrc32(std::uint32_t crc, const unsigned char* data,
                                std::size_t size) noexcept {
  return zlibCrc32(crc, data, size);
}

#endif

bool available(Crc32Way way) noexcept {
  return way != Crc32Way::kFolds || foldsAvailable();
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size,
                    Crc32Way way) noexcept {
  if (way == Crc32Way::kZlib || (way == Crc32Way::kBest && !foldsAvailable()))
    return zlibCrc32(crc, data, size);
  return foldsCrc32(crc, data, size);
}

std::uint32_t crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept {
  return crc32(crc, data, size, Crc32Way::kBest);
}

} // namespace kmz
