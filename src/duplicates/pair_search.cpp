// The search for similar fingerprint pairs: every pair of tracks with non-empty acoustic ids that
// differ and non-empty code lists whose similarity is above 0.9, found exactly, for the tracks asked
// about.
//
// Similarity above 0.9 means at least A(max) agreeing bits, A computed in the same double arithmetic
// as the similarity itself, so a pair matches exactly when the differing bits over the common length,
// D, stay within 32 x min - A(max). That budget gives three exact savings: lists of too different
// lengths are never compared (tracks sorted by length, each row reaches only a window of columns of
// near lengths), a comparison stops as soon as D exceeds the budget, and rows are compared in tiles
// so that their data stays in cache while the columns stream past, each row against many columns at
// once.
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

#include "common/memory.hpp"
#include "duplicates/grouping.hpp"
#include "duplicates/hamming.hpp"
#include "duplicates/pair_search.hpp"
#include "duplicates/rules.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

// Rows per tile: the prefixes the comparisons reach of this many tracks stay in the core's L2 cache
// while the columns stream past, in blocks small enough for L1, each compared with every row.
constexpr std::size_t kTileRows = 256;
// Columns per block: one call's worth of the kernel's lanes when every row is asked about, since
// each row then takes only the longer columns and all of them. Rows asked about alone take columns on
// both sides and only those after them in library order, about half: their blocks are wider.
constexpr std::size_t kBlockColumns = 8;
constexpr std::size_t kWideBlockColumns = 16;
constexpr std::size_t kStretchColumns = 1024;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kHugePage = 2 << 20;

struct Item {
  std::uint32_t index;  // library position
  std::uint32_t id;     // interned acoustic id
  std::uint64_t len;    // codes
};

struct Found {
  std::uint32_t a;  // library indices, a < b
  std::uint32_t b;
  double similarity;
};

constexpr std::uint32_t kNone = UINT32_MAX;

struct FreeDelete {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Large and touched once: in huge pages where the system allows, since faulting in hundreds of
// megabytes page by page costs more than the comparisons of a small library.
std::unique_ptr<std::uint8_t[], FreeDelete> allocate_arena(std::size_t bytes) {
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, size));
  if (p == nullptr) throw std::bad_alloc();
  memory::advise_huge_pages(p, size);
  return std::unique_ptr<std::uint8_t[], FreeDelete>(p);
}

bool eligible(const records::TrackV2& t) {
  return !t.acoust_id.empty() && t.fingerprint && !t.fingerprint->empty();
}

}  // namespace

struct SimilarPairSearch::State {
  std::span<const records::TrackV2> tracks;
  std::vector<Item> items;              // the eligible tracks in length order
  std::vector<std::uint64_t> need;      // need[p]: agreeing bits that make p similar to a list no longer
  std::vector<std::size_t> start, end;  // the columns of near length each position reaches
  std::vector<char> known;              // per library index
  std::vector<std::vector<SimilarPartner>> partners;
  std::vector<std::uint32_t> position;  // per library index: its place in `items`, or kNone
  std::vector<std::size_t> offset;
  std::unique_ptr<std::uint8_t[], FreeDelete> arena;
  std::size_t word = 2;
  bool prepared = false;

  void prepare();
  std::size_t unknown = 0;  // eligible tracks not asked about yet

  void pack();
  void compare(const std::vector<std::uint32_t>& rows, bool every);
  // The codes' copy goes as soon as no question can come that needs it.
  void release_when_done(std::size_t answered) {
    unknown -= answered;
    if (unknown == 0) arena.reset();
  }
};

SimilarPairSearch::SimilarPairSearch(std::span<const records::TrackV2> tracks)
    : state_(std::make_unique<State>()) {
  state_->tracks = tracks;
}

// The length order and its windows, made at the first question.
void SimilarPairSearch::State::prepare() {
  prepared = true;
  known.assign(tracks.size(), 1);
  partners.resize(tracks.size());
  position.assign(tracks.size(), kNone);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    if (!eligible(t)) continue;
    const auto id = ids.try_emplace(t.acoust_id, static_cast<std::uint32_t>(ids.size())).first->second;
    items.push_back({static_cast<std::uint32_t>(i), id, t.fingerprint->size()});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.len < y.len; });
  const std::size_t n = items.size();
  unknown = n;
  need.resize(n);
  start.resize(n);
  end.resize(n);
  for (std::size_t p = 0; p < n; ++p) {
    need[p] = similar_agreement_threshold(items[p].len);
    position[items[p].index] = static_cast<std::uint32_t>(p);
    known[items[p].index] = 0;
  }
  // A shorter column q reaches p when its bits cover p's need; a longer one when p's bits cover q's.
  // Both bounds move forward with p.
  std::size_t q0 = 0, q1 = 0;
  for (std::size_t p = 0; p < n; ++p) {
    while (32 * items[q0].len < need[p]) ++q0;
    q1 = std::max(q1, p + 1);
    while (q1 < n && need[q1] <= 32 * items[p].len) ++q1;
    start[p] = q0;
    end[p] = q1;
  }
}

SimilarPairSearch::~SimilarPairSearch() = default;

bool SimilarPairSearch::known(std::size_t a) const {
  return state_->prepared ? state_->known[a] != 0 : !eligible(state_->tracks[a]);
}

std::span<const SimilarPartner> SimilarPairSearch::partners(std::size_t a) const {
  if (!state_->prepared) return {};
  return state_->partners[a];
}

void SimilarPairSearch::find(std::span<const std::uint32_t> rows) {
  State& s = *state_;
  if (!s.prepared) s.prepare();
  std::vector<std::uint32_t> positions;
  for (std::uint32_t a : rows) {
    if (s.known[a]) continue;
    s.known[a] = 1;
    positions.push_back(s.position[a]);
  }
  if (positions.empty() || s.items.size() < 2) return;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (!s.arena) s.pack();
  s.compare(positions, false);
  s.release_when_done(positions.size());
}

void SimilarPairSearch::find_all() {
  State& s = *state_;
  if (!s.prepared) s.prepare();
  std::vector<std::uint32_t> positions;
  for (std::size_t p = 0; p < s.items.size(); ++p) {
    if (!s.known[s.items[p].index]) positions.push_back(static_cast<std::uint32_t>(p));
    s.known[s.items[p].index] = 1;
  }
  if (positions.empty() || s.items.size() < 2) return;
  if (!s.arena) s.pack();
  // Every pair once, from its shorter side, unless some rows were asked about already.
  s.compare(positions, positions.size() == s.items.size());
  s.release_when_done(positions.size());
}

// The codes of every eligible track in length order, each row aligned. Codes of the program's own
// fingerprints fit in 16 bits: when all do, the differing bits of two lists are the same counted
// over 16-bit words, at half the memory traffic. Packed narrow at first; one code that does not fit
// makes the whole arena wide. Built at the first question only: a library whose tracks all fall
// into earlier groups never needs it.
void SimilarPairSearch::State::pack() {
  const std::size_t n = items.size();
  offset.assign(n + 1, 0);
  word = 2;
  auto fill = [&] {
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
  if (!fill()) {
    arena.reset();
    word = 4;
    fill();
  }
}

// Every pair of a row (positions, ascending) with a column of near length after it in library
// order; when `every` row is asked about, every pair of near lengths once instead, each row against
// the longer columns only.
void SimilarPairSearch::State::compare(const std::vector<std::uint32_t>& rows, bool every) {
  auto lo = [&](std::size_t p) { return every ? p + 1 : start[p]; };
  const std::size_t block = every ? kBlockColumns : kWideBlockColumns;
  // Work items: a tile of rows against one stretch of the columns they reach, many more items than
  // threads, so that the dense middle of the length order does not leave threads idle at the end.
  struct Work {
    std::size_t r0, r1, c0, c1;
  };
  std::vector<Work> work;
  for (std::size_t r0 = 0; r0 < rows.size(); r0 += kTileRows) {
    const std::size_t r1 = std::min(rows.size(), r0 + kTileRows);
    // Windows move forward with the length, so the tile reaches from its first row's start to its
    // last row's end.
    for (std::size_t c0 = lo(rows[r0]); c0 < end[rows[r1 - 1]]; c0 += kStretchColumns) {
      work.push_back({r0, r1, c0, std::min(end[rows[r1 - 1]], c0 + kStretchColumns)});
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
          const std::uint8_t* cols[kWideBlockColumns];
          std::size_t lengths[kWideBlockColumns];
          std::uint64_t limits[kWideBlockColumns], sums[kWideBlockColumns];
          std::uint32_t at[kWideBlockColumns];
          for (std::size_t w = range.begin(); w != range.end(); ++w) {
            const auto [r0, r1, s0, s1] = work[w];
            std::size_t first = r0, last = r0;
            for (std::size_t c0 = s0; c0 < s1; c0 += block) {
              const std::size_t c1 = std::min(s1, c0 + block);
              // The rows whose windows meet this block form a run that moves forward with it.
              while (first < r1 && end[rows[first]] <= c0) ++first;
              while (last < r1 && lo(rows[last]) < c1) ++last;
              for (std::size_t r = first; r < last; ++r) {
                const std::size_t p = rows[r];
                const Item& row = items[p];
                std::size_t count = 0;
                for (std::size_t q = std::max(c0, lo(p)); q < std::min(c1, end[p]); ++q) {
                  const Item& col = items[q];
                  if ((!every && col.index <= row.index) || col.id == row.id) continue;
                  // Sorted by length: the earlier position is the shorter list, the later one's need counts.
                  const std::uint64_t common = std::min(row.len, col.len);
                  cols[count] = arena.get() + offset[q];
                  lengths[count] = common * word;
                  limits[count] = 32 * common - need[std::max(p, q)];
                  at[count++] = static_cast<std::uint32_t>(q);
                }
                if (count == 0) continue;
                kernel(arena.get() + offset[p], cols, count, lengths, limits, sums);
                for (std::size_t k = 0; k < count; ++k) {
                  if (sums[k] > limits[k]) continue;
                  const Item& col = items[at[k]];
                  const double agree = static_cast<double>(32 * std::min(row.len, col.len) - sums[k]);
                  local.push_back({std::min(row.index, col.index), std::max(row.index, col.index),
                                   agree / static_cast<double>(32 * std::max(row.len, col.len))});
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
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
  for (const Found& f : found) partners[f.a].push_back({f.b, f.similarity});
}

std::vector<SimilarPair> find_similar_pairs(std::span<const records::TrackV2> tracks) {
  SimilarPairSearch search(tracks);
  search.find_all();
  std::vector<SimilarPair> pairs;
  for (std::size_t a = 0; a < tracks.size(); ++a) {
    for (const SimilarPartner& p : search.partners(a)) pairs.push_back({static_cast<std::uint32_t>(a), p.b, p.similarity});
  }
  return pairs;
}

}  // namespace audiary::duplicates
