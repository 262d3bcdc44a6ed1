// Built with -mavx512f -mavx512bw -mavx512vpopcntdq: 512 bits per popcount instruction.
#include <immintrin.h>

#include <algorithm>
#include <utility>

#include "duplicates/hamming.hpp"

namespace audiary::duplicates {

namespace {

inline __m512i xor_count(const std::uint8_t* a, const std::uint8_t* b) {
  return _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(a), _mm512_loadu_si512(b)));
}

// Lane k: the sum of the lanes of acc[k]. Pairs of accumulators are interleaved and added, then
// their 128-bit halves, so that eight sums take 21 instructions.
inline __m512i pair_sums(__m512i a, __m512i b) {
  return _mm512_add_epi64(_mm512_unpacklo_epi64(a, b), _mm512_unpackhi_epi64(a, b));
}
inline __m512i half_sums(__m512i a, __m512i b) {
  constexpr int kEven = _MM_SHUFFLE(2, 0, 2, 0), kOdd = _MM_SHUFFLE(3, 1, 3, 1);
  return _mm512_add_epi64(_mm512_shuffle_i64x2(a, b, kEven), _mm512_shuffle_i64x2(a, b, kOdd));
}
inline __m512i lane_sums(const __m512i (&acc)[8]) {
  return half_sums(half_sums(pair_sums(acc[0], acc[1]), pair_sums(acc[2], acc[3])),
                   half_sums(pair_sums(acc[4], acc[5]), pair_sums(acc[6], acc[7])));
}

constexpr std::size_t kLanes = 8;
using Lanes = std::make_index_sequence<kLanes>;

// acc[k] += the counts of r ^ the 64 bytes of column k at `at`, masked or whole; spelt out per lane so
// that the accumulators stay in registers.
template <std::size_t... K>
inline void add_counts(__m512i (&acc)[kLanes], __m512i r, const std::uint8_t* const (&c)[kLanes], std::size_t at,
                       std::index_sequence<K...>) {
  ((acc[K] = _mm512_add_epi64(acc[K], _mm512_popcnt_epi64(_mm512_xor_si512(r, _mm512_loadu_si512(c[K] + at))))), ...);
}
template <std::size_t... K>
inline void add_counts_masked(__m512i (&acc)[kLanes], __m512i r, const std::uint8_t* const (&c)[kLanes],
                              std::size_t at, __mmask64 mask, std::index_sequence<K...>) {
  ((acc[K] = _mm512_add_epi64(
        acc[K], _mm512_popcnt_epi64(_mm512_xor_si512(r, _mm512_maskz_loadu_epi8(mask, c[K] + at))))),
   ...);
}

// Up to eight columns in step over their common length. Columns that pass their limit keep being
// counted (their sum only grows) until all but two have: lists of near lengths part at about the same
// point, and the last ones finish alone, as do the bytes of columns longer than the shortest.
void many_in_step(const std::uint8_t* row, const std::uint8_t* const* cols, std::size_t count,
                  const std::size_t* lengths, const std::uint64_t* limits, std::uint64_t* out) {
  const std::uint8_t* c[kLanes];
  alignas(64) std::uint64_t lim[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) {
    // Spare lanes repeat the first column; their sums are never looked at.
    c[k] = cols[k < count ? k : 0];
    lim[k] = limits[k < count ? k : 0];
  }
  const std::size_t n = *std::min_element(lengths, lengths + count);
  const __mmask8 real = static_cast<__mmask8>((1u << count) - 1);
  // Before this many bytes at most two columns can have passed their limits (each byte adds at most 8).
  std::uint64_t sorted[kLanes];
  std::copy(lim, lim + count, sorted);
  std::nth_element(sorted, sorted + (count - 3), sorted + count);
  const std::size_t quiet = static_cast<std::size_t>(sorted[count - 3] / 8);
  const __m512i limv = _mm512_load_si512(lim);

  __m512i acc[kLanes] = {};
  alignas(64) std::uint64_t sums[kLanes];
  std::size_t i = 0;
  while (n - i >= 256) {
    add_counts(acc, _mm512_loadu_si512(row + i), c, i, Lanes{});
    add_counts(acc, _mm512_loadu_si512(row + i + 64), c, i + 64, Lanes{});
    add_counts(acc, _mm512_loadu_si512(row + i + 128), c, i + 128, Lanes{});
    add_counts(acc, _mm512_loadu_si512(row + i + 192), c, i + 192, Lanes{});
    i += 256;
    if (i <= quiet) continue;
    const __m512i s = lane_sums(acc);
    const unsigned live = real & ~static_cast<unsigned>(_mm512_cmpgt_epu64_mask(s, limv));
    if (__builtin_popcount(live) > 2) continue;
    _mm512_store_si512(sums, s);
    for (std::size_t k = 0; k < count; ++k) {
      out[k] = (live >> k & 1u) != 0 ? sums[k] + hamming_avx512(row + i, c[k] + i, lengths[k] - i, lim[k] - sums[k])
                                     : sums[k];
    }
    return;
  }
  for (; n - i >= 64; i += 64) add_counts(acc, _mm512_loadu_si512(row + i), c, i, Lanes{});
  if (i < n) {
    const __mmask64 mask = (~0ULL) >> (64 - (n - i));
    add_counts_masked(acc, _mm512_maskz_loadu_epi8(mask, row + i), c, i, mask, Lanes{});
  }
  _mm512_store_si512(sums, lane_sums(acc));
  for (std::size_t k = 0; k < count; ++k) {
    out[k] = lengths[k] > n && sums[k] <= lim[k]
                 ? sums[k] + hamming_avx512(row + n, c[k] + n, lengths[k] - n, lim[k] - sums[k])
                 : sums[k];
  }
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

void hamming_many_avx512(const std::uint8_t* row, const std::uint8_t* const* cols, std::size_t count,
                         const std::size_t* n, const std::uint64_t* limits, std::uint64_t* out) {
  for (std::size_t k = 0; k < count; k += kLanes) {
    const std::size_t m = std::min(kLanes, count - k);
    if (m >= 3) {
      many_in_step(row, cols + k, m, n + k, limits + k, out + k);
    } else {
      for (std::size_t j = k; j < k + m; ++j) out[j] = hamming_avx512(row, cols[j], n[j], limits[j]);
    }
  }
}

}  // namespace audiary::duplicates
