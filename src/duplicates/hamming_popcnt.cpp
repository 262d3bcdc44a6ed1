// Built with -mpopcnt: one popcount instruction per 64 bits.
#include <cstring>

#include "duplicates/hamming.hpp"

namespace audiary::duplicates {

std::uint64_t hamming_popcnt(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, std::uint64_t limit) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  // Each byte adds at most 8: before this many bytes the sum cannot exceed the limit.
  const std::size_t quiet = static_cast<std::size_t>(limit / 8);
  // Four independent sums per step, checked against the limit every 256 bytes.
  while (n - i >= 256) {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t k = 0; k < 256; k += 32) {
      std::uint64_t x[4], y[4];
      std::memcpy(x, a + i + k, 32);
      std::memcpy(y, b + i + k, 32);
      s0 += static_cast<std::uint64_t>(__builtin_popcountll(x[0] ^ y[0]));
      s1 += static_cast<std::uint64_t>(__builtin_popcountll(x[1] ^ y[1]));
      s2 += static_cast<std::uint64_t>(__builtin_popcountll(x[2] ^ y[2]));
      s3 += static_cast<std::uint64_t>(__builtin_popcountll(x[3] ^ y[3]));
    }
    sum += s0 + s1 + s2 + s3;
    i += 256;
    if (i > quiet && sum > limit) return sum;
  }
  for (; n - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    sum += static_cast<std::uint64_t>(__builtin_popcountll(x ^ y));
  }
  for (; i < n; ++i) sum += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return sum;
}

}  // namespace audiary::duplicates
