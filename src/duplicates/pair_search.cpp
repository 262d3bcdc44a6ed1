// The search for similar fingerprint pairs: every pair of tracks with non-empty acoustic ids that
// differ and non-empty code lists whose similarity is above 0.9, found exactly.
//
// Similarity above 0.9 means at least A(max) agreeing bits, A computed in the same double arithmetic
// as the similarity itself, so a pair matches exactly when the differing bits over the common length,
// D, stay within 32 x min - A(max). That budget gives three exact savings: lists of too different
// lengths are never compared (tracks sorted by length, each row stops at the first column too long),
// a comparison stops as soon as D exceeds the budget, and rows are compared in tiles so that their
// data stays in cache while the columns stream past.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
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

// Rows per tile: the prefixes the comparisons reach of this many tracks stay in the core's cache.
constexpr std::size_t kTileRows = 64;
constexpr std::size_t kAlign = 64;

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

struct AlignedDelete {
  void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(kAlign)); }
};

}  // namespace

std::vector<SimilarPair> find_similar_pairs(std::span<const scan::TrackV2> tracks) {
  std::vector<Item> items;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  bool narrow = true;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (t.acoust_id.empty() || !t.fingerprint || t.fingerprint->empty()) continue;
    const auto id = ids.try_emplace(t.acoust_id, static_cast<std::uint32_t>(ids.size())).first->second;
    items.push_back({static_cast<std::uint32_t>(i), id, t.fingerprint->size()});
    for (std::uint32_t code : *t.fingerprint) narrow = narrow && code <= 0xFFFF;
  }
  if (items.size() < 2) return {};
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.len < y.len; });
  const std::size_t n = items.size();

  // The codes of every eligible track in length order, each row aligned. Codes of the program's own
  // fingerprints fit in 16 bits: when all do, the differing bits of two lists are the same counted
  // over 16-bit words, at half the memory traffic.
  const std::size_t word = narrow ? 2 : 4;
  std::vector<std::size_t> offset(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    offset[k + 1] = offset[k] + (items[k].len * word + kAlign - 1) / kAlign * kAlign;
  }
  std::unique_ptr<std::uint8_t[], AlignedDelete> arena(
      static_cast<std::uint8_t*>(::operator new[](offset[n], std::align_val_t(kAlign))));
  scan::parallel_for_each(n, [&](std::size_t k) {
    const auto& codes = *tracks[items[k].index].fingerprint;
    std::uint8_t* row = arena.get() + offset[k];
    if (word == 4) {
      std::memcpy(row, codes.data(), codes.size() * 4);
    } else {
      auto* out = reinterpret_cast<std::uint16_t*>(row);
      for (std::size_t w = 0; w < codes.size(); ++w) out[w] = static_cast<std::uint16_t>(codes[w]);
    }
    std::memset(row + codes.size() * word, 0, offset[k + 1] - offset[k] - codes.size() * word);
  });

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

  const HammingKernel kernel = hamming_kernel();
  const std::size_t tiles = (n + kTileRows - 1) / kTileRows;
  std::mutex found_mutex;
  std::vector<Found> found;
  scan::run_in_pool([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, tiles, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          std::vector<Found> local;
          for (std::size_t tile = range.begin(); tile != range.end(); ++tile) {
            const std::size_t r0 = tile * kTileRows;
            const std::size_t r1 = std::min(n, r0 + kTileRows);
            std::size_t first_row = r0;
            for (std::size_t c = r0 + 1; c < end[r1 - 1]; ++c) {
              // Rows are sorted by length, so those too short for c form a leading run.
              while (first_row < r1 && end[first_row] <= c) ++first_row;
              const std::uint8_t* col = arena.get() + offset[c];
              const std::size_t last_row = std::min(r1, c);
              for (std::size_t r = first_row; r < last_row; ++r) {
                if (items[r].id == items[c].id) continue;
                const std::uint64_t budget = 32 * items[r].len - need[c];
                const std::uint64_t d = kernel(arena.get() + offset[r], col, items[r].len * word, budget);
                if (d <= budget) local.push_back({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c),
                                                  32 * items[r].len - d});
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
