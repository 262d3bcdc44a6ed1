#include "duplicates/grouping.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "duplicates/pair_search.hpp"
#include "duplicates/rules.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

constexpr std::uint32_t kNoBucket = UINT32_MAX;
// Tracks whose similar partners are looked for at once: the first batch, the most, how far past the
// asking track the batch may reach (in batches), and how many batches before all are looked at.
constexpr std::size_t kFirstBatch = 64;
constexpr std::size_t kLastBatch = 2048;
constexpr std::size_t kLookAhead = 4;
constexpr std::size_t kMostBatches = 256;

// Tracks of equal key, in ascending index order, and each track's bucket; a key no other track
// shares makes none.
//
// A bucket is looked at by at most one track: the first one still unplaced whose test reaches it
// takes every unplaced later member, so afterwards no later member is unplaced. Scanning a bucket
// whole when it is looked at therefore costs its size once.
class Buckets {
 public:
  // key_of(i): track i's key (an optional of a type that `Hash` hashes), worked out cheaply more
  // than once. Keys are hashed on the pool and sorted by hash, equal keys then taken together.
  template <class KeyOf, class Hash>
  Buckets(std::size_t n, const KeyOf& key_of, const Hash& hash) : of_(n, kNoBucket), first_(1, 0) {
    struct Entry {
      std::uint64_t hash;
      std::uint32_t i;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i) {
      if (key_of(i)) entries.push_back({0, static_cast<std::uint32_t>(i)});
    }
    auto by_hash = [](const Entry& x, const Entry& y) { return x.hash != y.hash ? x.hash < y.hash : x.i < y.i; };
    scan::run_in_pool([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) entries[k].hash = hash(*key_of(entries[k].i));
      });
      tbb::parallel_sort(entries.begin(), entries.end(), by_hash);
    });
    // Within a run of equal hashes, the distinct keys in order of first appearance, each with its
    // tracks (ascending, as the run is).
    using Key = std::decay_t<decltype(*key_of(0))>;
    std::vector<std::pair<Key, std::vector<std::uint32_t>>> keys;
    for (std::size_t s = 0, e = 0; s < entries.size(); s = e) {
      e = s + 1;
      while (e < entries.size() && entries[e].hash == entries[s].hash) ++e;
      if (e - s < 2) continue;
      keys.clear();
      for (std::size_t k = s; k < e; ++k) {
        const Key key = *key_of(entries[k].i);
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& x) { return x.first == key; });
        if (it == keys.end()) it = keys.insert(keys.end(), {key, {}});
        it->second.push_back(entries[k].i);
      }
      for (const auto& [key, holders] : keys) {
        if (holders.size() < 2) continue;
        const auto id = static_cast<std::uint32_t>(first_.size() - 1);
        for (std::uint32_t i : holders) {
          of_[i] = id;
          members_.push_back(i);
        }
        first_.push_back(static_cast<std::uint32_t>(members_.size()));
      }
    }
  }
  // Whether i's bucket has a member after i.
  bool has_later(std::size_t i) const { return of_[i] != kNoBucket && members_[first_[of_[i] + 1] - 1] > i; }
  // Appends the unplaced members after i.
  void collect(std::size_t i, const std::vector<char>& placed, std::vector<std::size_t>& out) const {
    if (of_[i] == kNoBucket) return;
    for (std::uint32_t k = first_[of_[i]]; k < first_[of_[i] + 1]; ++k) {
      const std::uint32_t j = members_[k];
      if (j > i && !placed[j]) out.push_back(j);
    }
  }

 private:
  std::vector<std::uint32_t> of_;
  std::vector<std::uint32_t> first_;    // bucket b's members are members_[first_[b], first_[b + 1])
  std::vector<std::uint32_t> members_;
};

struct TextHash {
  std::uint64_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
struct PairHash {
  std::uint64_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::uint64_t h = std::hash<std::string_view>()(p.first);
    return h ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// A group as the pass forms it: its members are members[first, first + size) of the pass's list.
struct Formed {
  DuplicateType type;
  DuplicateReason reason;
  std::optional<double> similarity;
  std::size_t first, size;
};

// The four equality tests, in their order.
struct EqualityTest {
  Buckets buckets;
  DuplicateType type;
  DuplicateReason reason;
};

}  // namespace

GroupingOutcome group_duplicate_tracks(std::span<const records::TrackV2> tracks,
                                       const std::unordered_set<std::string>& ignored,
                                       PossibleRelations relations, const ProgressHook& hook) {
  const std::size_t n = tracks.size();
  // The keys that take work (case folding), worked out on the pool for the buckets to sort.
  std::vector<std::string> titles(n), artists(n), stems(n);
  scan::parallel_for_each(n, [&](std::size_t i) {
    const auto& t = tracks[i];
    titles[i] = normalize_match_text(t.title);
    // An artist without a title makes no key.
    if (!titles[i].empty()) artists[i] = normalize_match_text(t.artist);
    stems[i] = match_stem(t.abs_path);
  });
  using Text = std::optional<std::string_view>;
  auto text = [](const std::string& s) { return s.empty() ? Text() : Text(s); };
  std::array<EqualityTest, 4> tests{{
      {Buckets(n, [&](std::size_t i) { return text(tracks[i].file_hash); }, TextHash()), DuplicateType::Certain,
       DuplicateReason::FileHash},
      {Buckets(n, [&](std::size_t i) { return text(tracks[i].acoust_id); }, TextHash()), DuplicateType::Certain,
       DuplicateReason::AcoustId},
      // Kept as a pair: no joined text can make two different pairs equal.
      {Buckets(
           n,
           [&](std::size_t i) {
             using Pair = std::pair<std::string_view, std::string_view>;
             return titles[i].empty() || artists[i].empty() ? std::optional<Pair>() : Pair(titles[i], artists[i]);
           },
           PairHash()),
       DuplicateType::Possible, DuplicateReason::Metadata},
      {Buckets(n, [&](std::size_t i) { return text(stems[i]); }, TextHash()), DuplicateType::Possible,
       DuplicateReason::FileName},
  }};
  titles = {};
  artists = {};
  stems = {};

  // The similar partners of a track are looked for when it reaches the fingerprint test, together
  // with those of the next tracks likely to reach it too (not placed yet, no later member in any
  // bucket), in batches that grow while the guesses pay off.
  SimilarPairSearch search(tracks);
  std::vector<char> has_later(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& test : tests) has_later[i] |= test.buckets.has_later(i) ? 1 : 0;
  }
  std::size_t batch = kFirstBatch, batches = 0;
  bool asked = false;
  std::vector<std::uint32_t> rows;

  // The pass decides membership only; the groups' records, ids and relations depend on their own
  // members alone and are made afterwards on the pool. An ignored group places its tracks too.
  std::vector<char> placed(n, 0);
  std::vector<std::size_t> members;
  std::vector<std::size_t> all_members;
  std::vector<Formed> formed_groups;

  auto form = [&](DuplicateType type, DuplicateReason reason, std::optional<double> similarity) {
    for (std::size_t m : members) placed[m] = 1;
    formed_groups.push_back({type, reason, similarity, all_members.size(), members.size()});
    all_members.insert(all_members.end(), members.begin(), members.end());
  };

  for (std::size_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    if (hook && i % 100 == 0) hook(i, n);
    const auto& t = tracks[i];
    members.assign(1, i);

    bool formed = false;
    for (const auto& test : tests) {
      test.buckets.collect(i, placed, members);
      if (members.size() >= 2) {
        form(test.type, test.reason, std::nullopt);
        formed = true;
        break;
      }
    }
    if (formed) continue;
    if (t.acoust_id.empty() || !t.fingerprint) continue;
    if (!search.known(i) && !asked) {
      // When most tracks look bound for this test, all are looked at in one go.
      asked = true;
      std::size_t likely = 0, coded = 0;
      for (std::size_t j = i; j < n; ++j) {
        if (search.known(j)) continue;
        ++coded;
        if (!placed[j] && !has_later[j]) ++likely;
      }
      if (2 * likely > coded) search.find_all();
    }
    if (!search.known(i)) {
      rows.assign(1, static_cast<std::uint32_t>(i));
      for (std::size_t j = i + 1; j < n && j - i <= kLookAhead * batch && rows.size() < batch; ++j) {
        if (!placed[j] && !has_later[j] && !search.known(j)) rows.push_back(static_cast<std::uint32_t>(j));
      }
      // Many small batches mean the guesses keep missing: the rest are then looked at in one go.
      if (++batches > kMostBatches) {
        search.find_all();
      } else {
        search.find(rows);
      }
      batch = std::min(2 * batch, kLastBatch);
    }
    // The mean counts the starting track as 1.0 and adds the others in index order.
    double sum = 1.0;
    for (const SimilarPartner& p : search.partners(i)) {
      if (placed[p.b]) continue;
      members.push_back(p.b);
      sum += p.similarity;
    }
    if (members.size() >= 2) {
      form(DuplicateType::Possible, DuplicateReason::FingerprintSimilar, sum / static_cast<double>(members.size()));
    }
  }

  // Ids first, from the paths alone: they decide which groups are kept and where each goes.
  auto members_of = [&](const Formed& f) { return std::span<const std::size_t>(all_members.data() + f.first, f.size); };
  std::vector<std::string> ids(formed_groups.size());
  scan::run_in_pool([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, formed_groups.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<std::string_view> paths;
      for (std::size_t k = r.begin(); k != r.end(); ++k) {
        paths.clear();
        for (std::size_t m : members_of(formed_groups[k])) paths.push_back(tracks[m].abs_path);
        ids[k] = duplicate_group_id(paths);
      }
    });
  });
  GroupingOutcome out;
  std::vector<DuplicateGroupV2*> slot(formed_groups.size(), nullptr);
  {
    std::size_t certain = 0, possible = 0;
    for (std::size_t k = 0; k < formed_groups.size(); ++k) {
      if (ignored.contains(ids[k])) continue;
      ++(formed_groups[k].type == DuplicateType::Certain ? certain : possible);
    }
    auto& result = out.result;
    result.certain_groups.resize(certain);
    result.possible_groups.resize(possible);
    out.certain_members.resize(certain);
    out.possible_members.resize(possible);
    certain = possible = 0;
    for (std::size_t k = 0; k < formed_groups.size(); ++k) {
      if (ignored.contains(ids[k])) continue;
      const Formed& f = formed_groups[k];
      const auto of = members_of(f);
      if (f.type == DuplicateType::Certain) {
        out.certain_members[certain].assign(of.begin(), of.end());
        slot[k] = &result.certain_groups[certain++];
      } else {
        out.possible_members[possible].assign(of.begin(), of.end());
        slot[k] = &result.possible_groups[possible++];
      }
    }
  }
  std::mutex failure_mutex;
  std::exception_ptr failure;
  scan::parallel_for_each(formed_groups.size(), [&](std::size_t k) {
    if (slot[k] == nullptr) return;
    try {
      const Formed& f = formed_groups[k];
      const auto of = members_of(f);
      DuplicateGroupV2& g = *slot[k];
      g.group_id = std::move(ids[k]);
      g.dup_type = f.type;
      g.reason = f.reason;
      g.similarity = f.similarity;
      g.tracks = collect_group_tracks(of, tracks);
      g.best_quality_index = best_quality_index(g.tracks);
      if (f.type == DuplicateType::Certain || relations == PossibleRelations::AtFormation) {
        g.relation_classes = compute_relation_classes(of, tracks);
      }
    } catch (...) {
      std::lock_guard<std::mutex> l(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace audiary::duplicates
