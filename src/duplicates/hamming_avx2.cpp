// Built with -mavx2: popcount by nibble table lookups (vpshufb), bytes summed with vpsadbw.
#include <immintrin.h>

#include "duplicates/hamming.hpp"

namespace audiary::duplicates {

namespace {

inline __m256i popcount_bytes(__m256i v) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                         2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i lo = _mm256_and_si256(v, low);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

inline std::uint64_t horizontal_sum(__m256i acc) {
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

}  // namespace

std::uint64_t hamming_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  // Each byte adds at most 8: before this many bytes the sum cannot exceed the limit.
  const std::size_t quiet = static_cast<std::size_t>(limit / 8);
  while (n - i >= 256) {
    // Eight vectors of byte counts (at most 8 each) summed as bytes cannot overflow before vpsadbw.
    __m256i bytes = _mm256_setzero_si256();
    for (std::size_t k = 0; k < 256; k += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + k));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + k));
      bytes = _mm256_add_epi8(bytes, popcount_bytes(_mm256_xor_si256(x, y)));
    }
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, _mm256_setzero_si256()));
    i += 256;
    if (i <= quiet) continue;
    const std::uint64_t sum = horizontal_sum(acc);
    if (sum > limit) return sum;
  }
  for (; n - i >= 32; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(popcount_bytes(_mm256_xor_si256(x, y)), _mm256_setzero_si256()));
  }
  std::uint64_t sum = horizontal_sum(acc);
  for (; i < n; ++i) sum += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return sum;
}

}  // namespace audiary::duplicates
