// The search for similar fingerprint pairs: every pair of tracks with non-empty acoustic ids that
// differ and non-empty code lists whose similarity is above 0.9, found exactly.
//
// Similarity above 0.9 means at least A(max) agreeing bits, A computed in the same double arithmetic
// as the similarity itself, so a pair matches exactly when the differing bits over the common length,
// D, stay within 32 x min - A(max). That budget gives three exact savings: lists of too different
// lengths are never compared (tracks sorted by length, each row stops at the first column too long),
// a comparison stops as soon as D exceeds the budget, and rows are compared in tiles so that their
// data stays in cache while the columns stream past.
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "duplicates/grouping.hpp"
#include "duplicates/hamming.hpp"
#include "duplicates/rules.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

// Rows per tile: the prefixes the comparisons reach of this many tracks stay in the core's L2 cache
// while the columns stream past, in blocks small enough for L1, each compared with every row.
constexpr std::size_t kTileRows = 256;
constexpr std::size_t kBlockColumns = 8;
constexpr std::size_t kStretchColumns = 1024;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHugePage = 2 << 20;

struct Item {
  std::uint32_t index;  // library position
  std::uint32_t id;     // interned acoustic id
  std::uint64_t len;    // codes
};

struct Found {
  std::uint32_t row;  // positions in the length order
  std::uint32_t col;
  std::uint64_t agree;
};

struct FreeDelete {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Large and touched once: in huge pages where the system allows, since faulting in hundreds of
// megabytes page by page costs more than the comparisons of a small library.
std::unique_ptr<std::uint8_t[], FreeDelete> allocate_arena(std::size_t bytes) {
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size));
  if (p == nullptr) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);
  return std::unique_ptr<std::uint8_t[], FreeDelete>(p);
}

}  // namespace

std::vector<SimilarPair> find_similar_pairs(std::span<const scan::TrackV2> tracks) {
  std::vector<Item> items;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (t.acoust_id.empty() || !t.fingerprint || t.fingerprint->empty()) continue;
    const auto id = ids.try_emplace(t.acoust_id, static_cast<std::uint32_t>(ids.size())).first->second;
    items.push_back({static_cast<std::uint32_t>(i), id, t.fingerprint->size()});
  }
  if (items.size() < 2) return {};
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.len < y.len; });
  const std::size_t n = items.size();

  // The codes of every eligible track in length order, each row aligned. Codes of the program's own
  // fingerprints fit in 16 bits: when all do, the differing bits of two lists are the same counted
  // over 16-bit words, at half the memory traffic. Packed narrow at first; one code that does not fit
  // makes the whole arena wide.
  std::vector<std::size_t> offset(n + 1, 0);
  std::unique_ptr<std::uint8_t[], FreeDelete> arena;
  std::size_t word = 2;
  auto pack = [&] {
    for (std::size_t k = 0; k < n; ++k) {
      offset[k + 1] = offset[k] + (items[k].len * word + kAlign - 1) / kAlign * kAlign;
    }
    arena = allocate_arena(offset[n]);
    std::atomic<bool> fits{true};
    scan::parallel_for_each(n, [&](std::size_t k) {
      const auto& codes = *tracks[items[k].index].fingerprint;
      std::uint8_t* row = arena.get() + offset[k];
      if (word == 4) {
        std::memcpy(row, codes.data(), codes.size() * 4);
      } else {
        auto* out = reinterpret_cast<std::uint16_t*>(row);
        std::uint32_t high = 0;
        for (std::size_t w = 0; w < codes.size(); ++w) {
          high |= codes[w];
          out[w] = static_cast<std::uint16_t>(codes[w]);
        }
        if (high > 0xFFFF) fits.store(false, std::memory_order_relaxed);
      }
      std::memset(row + codes.size() * word, 0, offset[k + 1] - offset[k] - codes.size() * word);
    });
    return fits.load();
  };
  if (!pack()) {
    arena.reset();
    word = 4;
    pack();
  }

  // need[c]: agreeing bits that make column c similar to any shorter row; a row r reaches the columns
  // before end[r], the first whose need exceeds every bit r has.
  std::vector<std::uint64_t> need(n);
  for (std::size_t k = 0; k < n; ++k) need[k] = similar_agreement_threshold(items[k].len);
  std::vector<std::size_t> end(n);
  for (std::size_t k = 0; k < n; ++k) {
    end[k] = static_cast<std::size_t>(std::upper_bound(need.begin() + static_cast<std::ptrdiff_t>(k) + 1, need.end(),
                                                       32 * items[k].len) -
                                      need.begin());
  }

  // Work items: a tile of rows against one stretch of its columns, many more items than threads, so
  // that the dense middle of the length order does not leave threads idle at the end.
  struct Work {
    std::size_t r0, r1, c0, c1;
  };
  std::vector<Work> work;
  for (std::size_t r0 = 0; r0 < n; r0 += kTileRows) {
    const std::size_t r1 = std::min(n, r0 + kTileRows);
    for (std::size_t c0 = r0 + 1; c0 < end[r1 - 1]; c0 += kStretchColumns) {
      work.push_back({r0, r1, c0, std::min(end[r1 - 1], c0 + kStretchColumns)});
    }
  }
  const HammingManyKernel kernel = hamming_many_kernel();
  std::mutex found_mutex;
  std::vector<Found> found;
  scan::run_in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, work.size(), 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          std::vector<Found> local;
          const std::uint8_t* cols[kBlockColumns];
          std::uint64_t limits[kBlockColumns], sums[kBlockColumns];
          std::uint32_t at[kBlockColumns];
          for (std::size_t w = range.begin(); w != range.end(); ++w) {
            const auto [r0, r1, s0, s1] = work[w];
            std::size_t first_row = r0;
            for (std::size_t c0 = s0; c0 < s1; c0 += kBlockColumns) {
              const std::size_t c1 = std::min(s1, c0 + kBlockColumns);
              // Rows are sorted by length, so those too short for any column here form a leading run.
              while (first_row < r1 && end[first_row] <= c0) ++first_row;
              for (std::size_t r = first_row; r < std::min(r1, c1 - 1); ++r) {
                const std::uint64_t bits = 32 * items[r].len;
                std::size_t count = 0;
                for (std::size_t c = std::max(c0, r + 1); c < std::min(c1, end[r]); ++c) {
                  if (items[r].id == items[c].id) continue;
                  cols[count] = arena.get() + offset[c];
                  limits[count] = bits - need[c];
                  at[count++] = static_cast<std::uint32_t>(c);
                }
                if (count == 0) continue;
                // The row is the shorter list (or as long): the common length is its own.
                kernel(arena.get() + offset[r], cols, count, items[r].len * word, limits, sums);
                for (std::size_t k = 0; k < count; ++k) {
                  if (sums[k] <= limits[k]) local.push_back({static_cast<std::uint32_t>(r), at[k], bits - sums[k]});
                }
              }
            }
          }
          if (local.empty()) return;
          std::lock_guard<std::mutex> l(found_mutex);
          found.insert(found.end(), local.begin(), local.end());
        },
        tbb::simple_partitioner());
  });
  arena.reset();

  std::vector<SimilarPair> pairs;
  pairs.reserve(found.size());
  for (const Found& f : found) {
    const std::uint32_t x = items[f.row].index, y = items[f.col].index;
    // The column is the longer list (or as long): the similarity's divisor.
    const double similarity = static_cast<double>(f.agree) / static_cast<double>(32 * items[f.col].len);
    pairs.push_back({std::min(x, y), std::max(x, y), similarity});
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const SimilarPair& p, const SimilarPair& q) { return p.a != q.a ? p.a < q.a : p.b < q.b; });
  return pairs;
}

}  // namespace audiary::duplicates
