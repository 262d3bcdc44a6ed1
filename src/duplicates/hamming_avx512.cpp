// Built with -mavx512f -mavx512bw -mavx512vpopcntdq: 512 bits per popcount instruction.
#include <immintrin.h>

#include "duplicates/hamming.hpp"

namespace audiary::duplicates {

namespace {

inline __m512i xor_count(const std::uint8_t* a, const std::uint8_t* b) {
  return _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b)));
}

}  // namespace

std::uint64_t hamming_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  std::size_t i = 0;
  // Each byte adds at most 8: before this many bytes the sum cannot exceed the limit.
  const std::size_t quiet = static_cast<std::size_t>(limit / 8);
  while (n - i >= 256) {
    acc0 = _mm512_add_epi64(acc0, xor_count(a + i, b + i));
    acc1 = _mm512_add_epi64(acc1, xor_count(a + i + 64, b + i + 64));
    acc0 = _mm512_add_epi64(acc0, xor_count(a + i + 128, b + i + 128));
    acc1 = _mm512_add_epi64(acc1, xor_count(a + i + 192, b + i + 192));
    i += 256;
    if (i <= quiet) continue;
    const auto sum = static_cast<std::uint64_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1)));
    if (sum > limit) return sum;
  }
  for (; n - i >= 64; i += 64) acc0 = _mm512_add_epi64(acc0, xor_count(a + i, b + i));
  if (i < n) {
    // The tail through masked loads: bytes past n are read as zero on both sides.
    const __mmask64 mask = (~0ULL) >> (64 - (n - i));
    const __m512i x = _mm512_maskz_loadu_epi8(mask, a + i);
    const __m512i y = _mm512_maskz_loadu_epi8(mask, b + i);
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_xor_si512(x, y)));
  }
  return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(_mm512_add_epi64(acc0, acc1)));
}

}  // namespace audiary::duplicates
