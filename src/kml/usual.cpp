// SPDX-License-Identifier: MIT
// The texts of a placemark's usual numbers, made from tables: the numbers of the whole
// placemark tested, rounded and looked up together in AVX2 lanes. kml.cpp puts each in its
// place among the fixed text with one move; every other placemark, and every one on a
// processor without AVX2, goes the plain way there. fuzz_fixed holds the two ways to each other
// byte for byte.

#include "kml/usual.h"

#include "kml/fixed.h"
#include "kml/placemark_seam.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kml {

using spoj::Spoj;

#if defined(__x86_64__)

namespace {

// Text of at most seven bytes in the low bytes of a word, its length in the top byte.
using Word = std::uint64_t;

constexpr Word packed(const char* text, const std::size_t size) noexcept {
  Word word = Word{size} << 56;
  for (std::size_t i = 0; i < size; ++i)
    word |= Word{static_cast<unsigned char>(text[i])} << (8 * i);
  return word;
}

// The word of a five-digit number's first digit, '0' to which the digit is added.
constexpr Word kFiveDigits = Word{'0'} | Word{5} << 56;

// The decimal digits of `value` into `digits`, most significant first; returns their count.
constexpr std::size_t decimal(std::uint32_t value, char* digits) noexcept {
  char reversed[10] = {};
  std::size_t size = 0;
  do {
    reversed[size++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < size; ++i)
    digits[i] = reversed[size - 1 - i];
  return size;
}

// One table of words for every look-up, so that one base serves them all: "%.0f" of the
// integers below 10000; from kSignedAt "%+.0f" of those below 100, then of their negatives
// ("-0" too); from kDegreesAt the whole degrees below 1000 with the decimal point, then the
// same with a minus.
constexpr std::size_t kSignedAt = 10000;
constexpr std::size_t kDegreesAt = kSignedAt + 200;

constexpr auto kWords = [] {
  std::array<Word, kDegreesAt + 2000> words{};
  for (std::uint32_t i = 0; i < 10000; ++i) {
    char text[8] = {};
    words[i] = packed(text, decimal(i, text));
  }
  for (std::uint32_t i = 0; i < 200; ++i) {
    char text[8] = {i < 100 ? '+' : '-'};
    words[kSignedAt + i] = packed(text, 1 + decimal(i % 100, text + 1));
  }
  for (std::uint32_t i = 0; i < 2000; ++i) {
    char text[8] = {'-'};
    const std::size_t sign = i < 1000 ? 0 : 1;
    const std::size_t size = sign + decimal(i % 1000, text + sign);
    text[size] = '.';
    words[kDegreesAt + i] = packed(text, size + 1);
  }
  return words;
}();

[[gnu::target("avx2")]] inline void store(std::uint64_t* to, const __m256i words) noexcept {
  _mm256_store_si256(reinterpret_cast<__m256i*>(to), words);
}

// Words of the table at `indices` into lane `lane` of `texts`.
[[gnu::target("avx2")]] inline void putLooked(UsualTexts& texts, const std::size_t lane,
                                              const __m128i indices) noexcept {
  const __m256i words =
      _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kWords.data()), indices, 8);
  store(texts.words + lane, words);
}

// kFourDigits at `indices`, one to a 64-bit lane.
[[gnu::target("avx2")]] inline __m256i fourDigits(const __m128i indices) noexcept {
  return _mm256_cvtepu32_epi64(
      _mm_i32gather_epi32(reinterpret_cast<const int*>(kFourDigits.data()), indices, 4));
}

// Four integers below 100000, each the 10000s `high` (below 10) and the rest `low`: as the
// digit of the 10000s and four digits, or where there are no 10000s as the rest alone.
[[gnu::target("avx2")]] inline void putFrequencies(UsualTexts& texts, const std::size_t lane,
                                                   const __m128i high, const __m128i low) noexcept {
  const __m256i rest =
      _mm256_i32gather_epi64(reinterpret_cast<const long long*>(kWords.data()), low, 8);
  const __m256i highs = _mm256_cvtepu32_epi64(high);
  const __m256i five = _mm256_or_si256(
      _mm256_add_epi64(highs, _mm256_set1_epi64x(static_cast<long long>(kFiveDigits))),
      _mm256_slli_epi64(fourDigits(low), 8));
  const __m256i words =
      _mm256_blendv_epi8(rest, five, _mm256_cmpgt_epi64(highs, _mm256_setzero_si256()));
  store(texts.words + lane, words);
}

// The coordinates, below 999.5 (and above -99.9999), as their sign, whole degrees, the point
// and ten-thousandths: at most eight bytes. The fraction is exact in a float, and rounding it
// rounds the whole, as whole degrees times 10000 are even; a fraction that rounds up to 10000
// carries.
[[gnu::target("avx2")]] inline void putCoordinates(UsualTexts& texts,
                                                   const __m128 signedCoordinates) noexcept {
  const __m128 coordinates = _mm_andnot_ps(_mm_set1_ps(-0.0F), signedCoordinates);
  const __m128i negative =
      _mm_and_si128(_mm_srai_epi32(_mm_castps_si128(signedCoordinates), 31), _mm_set1_epi32(1000));
  const __m128i truncated = _mm_cvttps_epi32(coordinates);
  const __m128 fraction = _mm_sub_ps(coordinates, _mm_cvtepi32_ps(truncated));
  const __m128i rounded =
      _mm256_cvtpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(fraction), _mm256_set1_pd(10000.0)));
  const __m128i carry = _mm_cmpeq_epi32(rounded, _mm_set1_epi32(10000));
  const __m128i whole = _mm_add_epi32(_mm_sub_epi32(truncated, carry), negative);
  const __m256i degrees = _mm256_i32gather_epi64(
      reinterpret_cast<const long long*>(kWords.data() + kDegreesAt), whole, 8);
  const __m256i degreesSize = _mm256_srli_epi64(degrees, 56);
  const __m256i digits = _mm256_sllv_epi64(fourDigits(_mm_andnot_si128(carry, rounded)),
                                           _mm256_slli_epi64(degreesSize, 3));
  const __m256i text = _mm256_and_si256(degrees, _mm256_set1_epi64x((Word{1} << 56) - 1));
  store(texts.words, _mm256_or_si256(text, digits));
  store(texts.coordinateSizes, _mm256_add_epi64(degreesSize, _mm256_set1_epi64x(4)));
}

// Below 100000, `values` split into 10000s and the rest: the quotient of the value and a half
// by 10000 is at least 0.00005 from an integer, far beyond a float's error.
[[gnu::target("avx2")]] inline void putSplitFrequencies(UsualTexts& texts,
                                                        const __m256i values) noexcept {
  const __m256 exact = _mm256_cvtepi32_ps(values);
  const __m256i high = _mm256_cvttps_epi32(
      _mm256_mul_ps(_mm256_add_ps(exact, _mm256_set1_ps(0.5F)), _mm256_set1_ps(1e-4F)));
  const __m256i low = _mm256_cvtps_epi32(
      _mm256_sub_ps(exact, _mm256_mul_ps(_mm256_cvtepi32_ps(high), _mm256_set1_ps(10000.0F))));
  putFrequencies(texts, 12, _mm256_castsi256_si128(high), _mm256_castsi256_si128(low));
  putFrequencies(texts, 16, _mm256_extracti128_si256(high, 1), _mm256_extracti128_si256(low, 1));
}

// The band edges as putDescriptionHead makes them, rounded: band A's through float, band B's
// not; lows, then highs, A before B. All four below 100000 and none negative, or false.
[[gnu::target("avx2")]] inline bool bandEdges(const __m128 bands, __m128i& edges) noexcept {
  const __m256d wide = _mm256_cvtps_pd(bands);
  const __m256d half =
      _mm256_mul_pd(_mm256_permute4x64_pd(wide, 0xEE), _mm256_setr_pd(-0.5, -0.5, 0.5, 0.5));
  const __m256d exact = _mm256_add_pd(_mm256_permute4x64_pd(wide, 0x44), half);
  edges = _mm_blend_epi32(_mm_cvtps_epi32(_mm256_cvtpd_ps(exact)), _mm256_cvtpd_epi32(exact), 0xA);
  const __m128i below = _mm_cmpgt_epi32(_mm_set1_epi32(100000), edges);
  return _mm_movemask_ps(_mm_castsi128_ps(below)) == 15 && (_mm256_movemask_pd(exact) & 3) == 0;
}

} // namespace

[[gnu::target("avx2")]] bool usualTexts(const Spoj& spoj, UsualTexts& texts) noexcept {
  const __m256 first = _mm256_setr_ps(spoj.a.lon, spoj.a.lat, spoj.b.lon, spoj.b.lat, spoj.heightA,
                                      spoj.heightB, spoj.gainA, spoj.gainB);
  const __m128 bands = _mm_setr_ps(spoj.freqA, spoj.freqB, spoj.bandwidthA, spoj.bandwidthB);
  const __m256 second = _mm256_set_m128(_mm_setr_ps(spoj.gainNoteA, spoj.gainNoteB, 0, 0), bands);
  const __m256 magnitudes = _mm256_andnot_ps(
      _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, INT32_MIN, INT32_MIN, 0, 0)), second);
  // A negative coordinate's minus takes the place of a third digit of its degrees.
  const __m256 firstMagnitudes =
      _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_setr_epi32(INT32_MIN, INT32_MIN, INT32_MIN,
                                                             INT32_MIN, 0, 0, 0, 0)),
                       first);
  const __m256 firstLimits = _mm256_blendv_ps(
      _mm256_setr_ps(999.5F, 999.5F, 999.5F, 999.5F, 9999.5F, 9999.5F, 9999.5F, 9999.5F),
      _mm256_setr_ps(99.9999F, 99.9999F, 99.9999F, 99.9999F, 9999.5F, 9999.5F, 9999.5F, 9999.5F),
      first);
  const __m256 below = _mm256_and_ps(
      _mm256_cmp_ps(firstMagnitudes, firstLimits, _CMP_LT_OQ),
      _mm256_cmp_ps(magnitudes,
                    _mm256_setr_ps(99999.5F, 99999.5F, 9999.5F, 9999.5F, 99.5F, 99.5F, 1.0F, 1.0F),
                    _CMP_LT_OQ));
  __m128i edges;
  if (_mm256_movemask_ps(below) != 0xFF ||
      _mm256_movemask_ps(_mm256_or_ps(firstMagnitudes, magnitudes)) != 0 ||
      !bandEdges(bands, edges))
    return false;
  putCoordinates(texts, _mm256_castps256_ps128(first));
  const __m256i rounded = _mm256_cvtps_epi32(magnitudes);
  putLooked(texts, 4, _mm256_extracti128_si256(_mm256_cvtps_epi32(first), 1));
  // The gain notes' indices: kSignedAt, the magnitude, and 100 for a sign.
  const __m128i notes = _mm_add_epi32(
      _mm256_extracti128_si256(rounded, 1),
      _mm_add_epi32(_mm_setr_epi32(kSignedAt, kSignedAt, 0, 0),
                    _mm_and_si128(_mm_srai_epi32(
                                      _mm256_extracti128_si256(_mm256_castps_si256(second), 1), 31),
                                  _mm_setr_epi32(100, 100, 0, 0))));
  putLooked(texts, 8,
            _mm_unpacklo_epi64(_mm_unpackhi_epi64(_mm256_castsi256_si128(rounded),
                                                  _mm256_castsi256_si128(rounded)),
                               notes));
  putSplitFrequencies(texts, _mm256_set_m128i(edges, _mm256_castsi256_si128(rounded)));
  return true;
}

// Whether this processor has AVX2; asked once.
static const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}();

bool usualWayAvailable() noexcept {
  return kAvx2;
}

#else

bool usualWayAvailable() noexcept {
  return false;
}

bool usualTexts(const Spoj&, UsualTexts&) noexcept {
  return false;
}

#endif

} // namespace kml
