// The comparison kernels against their byte-wise reference, and the integer similarity threshold
// against the double formula it replaces.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "duplicates/hamming.hpp"
#include "duplicates/rules.hpp"

namespace audiary::duplicates {
namespace {

TEST(Hamming, EveryKernelMatchesTheReference) {
  std::mt19937_64 gen(7);
  std::vector<std::uint8_t> a(1200), b(1200);
  for (auto& x : a) x = static_cast<std::uint8_t>(gen());
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  const auto kernels = available_hamming_kernels();
  EXPECT_EQ(kernels.front().name, "reference");
  for (const auto& k : kernels) {
    SCOPED_TRACE(std::string(k.name));
    // Every length, with offsets that leave the data unaligned.
    for (std::size_t n = 0; n <= 1100; n += (n < 300 ? 1 : 37)) {
      for (std::size_t off : {0, 3}) {
        const std::uint64_t exact = hamming_reference(a.data() + off, b.data() + off, n, UINT64_MAX);
        ASSERT_EQ(k.kernel(a.data() + off, b.data() + off, n, UINT64_MAX), exact) << n;
        // Below the limit the sum is exact; above it, anything above the limit.
        for (std::uint64_t limit : {exact, exact + 1, exact / 2, exact > 0 ? exact - 1 : 0}) {
          const std::uint64_t got = k.kernel(a.data() + off, b.data() + off, n, limit);
          if (exact <= limit) {
            ASSERT_EQ(got, exact) << n << " " << limit;
          } else {
            ASSERT_GT(got, limit) << n;
          }
        }
      }
    }
  }
}

// One row against many columns: each answer as the single kernel's rule says, whatever the mix of
// limits (some columns passing theirs early, others never), the count and the lengths (equal, or
// differing from column to column).
TEST(Hamming, ManyColumnsMatchTheReference) {
  std::mt19937_64 gen(9);
  constexpr std::size_t kCols = 11, kMax = 1300;
  std::vector<std::uint8_t> row(kMax);
  std::vector<std::vector<std::uint8_t>> cols(kCols, std::vector<std::uint8_t>(kMax));
  for (auto& x : row) x = static_cast<std::uint8_t>(gen());
  for (std::size_t k = 0; k < kCols; ++k) {
    // Some columns near the row, so that their sums stay within small limits for long.
    for (std::size_t i = 0; i < kMax; ++i) {
      cols[k][i] = k % 3 == 0 ? static_cast<std::uint8_t>(row[i] ^ (gen() % 17 == 0 ? 1u << (gen() % 8) : 0u))
                              : static_cast<std::uint8_t>(gen());
    }
  }
  for (const auto& kernel : available_hamming_kernels()) {
    SCOPED_TRACE(std::string(kernel.name));
    for (std::size_t n : {0, 1, 63, 64, 65, 255, 256, 257, 700, 1024, 1299}) {
      for (std::size_t count = 0; count <= 2 * kCols; ++count) {
        std::vector<const std::uint8_t*> ptrs;
        std::vector<std::size_t> lengths;
        std::vector<std::uint64_t> exact, limits, out(count, 0);
        for (std::size_t k = 0; k < count; ++k) {
          ptrs.push_back(cols[k % kCols].data());
          // Past kCols columns the lengths differ: some shorter than n by up to 300 bytes.
          lengths.push_back(count <= kCols ? n : n - std::min<std::size_t>(n, (k * 37 + count) % 301));
          exact.push_back(hamming_reference(row.data(), ptrs.back(), lengths.back(), UINT64_MAX));
          // Limits at, just under and far under the exact sum, and unbounded.
          const std::uint64_t e = exact.back();
          const std::uint64_t choices[] = {e, e > 0 ? e - 1 : 0, e / 3, UINT64_MAX, e + 5};
          limits.push_back(choices[(k + n + count) % 5]);
        }
        kernel.many(row.data(), ptrs.data(), count, lengths.data(), limits.data(), out.data());
        for (std::size_t k = 0; k < count; ++k) {
          if (exact[k] <= limits[k]) {
            ASSERT_EQ(out[k], exact[k]) << "n=" << n << " count=" << count << " k=" << k;
          } else {
            ASSERT_GT(out[k], limits[k]) << "n=" << n << " count=" << count << " k=" << k;
          }
        }
      }
    }
  }
}

// A pair of lists, `shorter` and `longer` words long, that differ in d bits over the common length, is
// similar by the double formula exactly when d is within the integer budget.
TEST(Threshold, IntegerBudgetAgreesWithTheDoubleFormula) {
  std::size_t cases = 0;
  for (std::uint64_t longer = 1; longer <= 4000; ++longer) {
    const std::uint64_t need = similar_agreement_threshold(longer);
    const double bits = 32.0 * static_cast<double>(longer);
    ASSERT_TRUE(static_cast<double>(need) / bits > 0.9);
    ASSERT_FALSE(need > 0 && static_cast<double>(need - 1) / bits > 0.9);
    for (std::uint64_t shorter = longer; shorter + 12 > longer && shorter >= 1; --shorter) {
      if (32 * shorter < need) break;
      const std::int64_t budget = static_cast<std::int64_t>(32 * shorter - need);
      for (std::int64_t d = budget - 3; d <= budget + 3; ++d) {
        if (d < 0 || d > static_cast<std::int64_t>(32 * shorter)) continue;
        const double similarity = static_cast<double>(32 * shorter - static_cast<std::uint64_t>(d)) / bits;
        ASSERT_EQ(similarity > 0.9, d <= budget) << shorter << "/" << longer << " d=" << d;
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 30000u);
}

}  // namespace
}  // namespace audiary::duplicates
