#include "duplicates/grouping.hpp"

#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "duplicates/pair_search.hpp"
#include "duplicates/rules.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

constexpr std::uint32_t kNoBucket = UINT32_MAX;
// Tracks whose similar partners are looked for at once: the first batch, the most, and how far past
// the asking track the batch may reach (in batches).
constexpr std::size_t kFirstBatch = 64;
constexpr std::size_t kLastBatch = 2048;
constexpr std::size_t kLookAhead = 4;

// Tracks of equal key, in ascending index order, and each track's bucket.
//
// A bucket is looked at by at most one track: the first one still unplaced whose test reaches it
// takes every unplaced later member, so afterwards no later member is unplaced. Scanning a bucket
// whole when it is looked at therefore costs its size once.
class Buckets {
 public:
  explicit Buckets(std::size_t n) : of_(n, kNoBucket) {}
  // Puts track i into the bucket of `key`, a key of any kind with a hash.
  template <class Key, class Hash = std::hash<Key>>
  void add(std::size_t i, Key key, std::unordered_map<Key, std::uint32_t, Hash>& ids) {
    auto [it, fresh] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(members_.size()));
    if (fresh) members_.emplace_back();
    members_[it->second].push_back(static_cast<std::uint32_t>(i));
    of_[i] = it->second;
  }
  // Whether i's bucket has a member after i.
  bool has_later(std::size_t i) const { return of_[i] != kNoBucket && members_[of_[i]].back() > i; }
  // Appends the unplaced members after i.
  void collect(std::size_t i, const std::vector<char>& placed, std::vector<std::size_t>& out) const {
    if (of_[i] == kNoBucket) return;
    for (std::uint32_t j : members_[of_[i]]) {
      if (j > i && !placed[j]) out.push_back(j);
    }
  }

 private:
  std::vector<std::uint32_t> of_;
  std::vector<std::vector<std::uint32_t>> members_;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const std::size_t h = std::hash<std::string_view>()(p.first);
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

GroupingOutcome group_duplicate_tracks(std::span<const scan::TrackV2> tracks,
                                       const std::unordered_set<std::string>& ignored, PossibleRelations relations,
                                       const ProgressHook& hook) {
  const std::size_t n = tracks.size();
  std::array<EqualityTest, 4> tests{{
      {Buckets(n), DuplicateType::Certain, DuplicateReason::FileHash},
      {Buckets(n), DuplicateType::Certain, DuplicateReason::AcoustId},
      {Buckets(n), DuplicateType::Possible, DuplicateReason::Metadata},
      {Buckets(n), DuplicateType::Possible, DuplicateReason::FileName},
  }};
  // The keys that take work (case folding), worked out on the pool; the maps point into them.
  std::vector<std::string> titles(n), artists(n), stems(n);
  scan::parallel_for_each(n, [&](std::size_t i) {
    const auto& t = tracks[i];
    titles[i] = normalize_match_text(t.title);
    // An artist without a title makes no key.
    if (!titles[i].empty()) artists[i] = normalize_match_text(t.artist);
    stems[i] = match_stem(t.abs_path);
  });
  {
    std::unordered_map<std::string_view, std::uint32_t> hash_ids, acoust_ids, stem_ids;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::uint32_t, PairHash> metadata;
    for (auto* m : {&hash_ids, &acoust_ids, &stem_ids}) m->reserve(n);
    metadata.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = tracks[i];
      if (!t.file_hash.empty()) tests[0].buckets.add(i, std::string_view(t.file_hash), hash_ids);
      if (!t.acoust_id.empty()) tests[1].buckets.add(i, std::string_view(t.acoust_id), acoust_ids);
      // Kept as a pair: no joined text can make two different pairs equal.
      if (!titles[i].empty() && !artists[i].empty()) {
        tests[2].buckets.add(i, std::pair<std::string_view, std::string_view>(titles[i], artists[i]), metadata);
      }
      if (!stems[i].empty()) tests[3].buckets.add(i, std::string_view(stems[i]), stem_ids);
    }
  }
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
  std::size_t batch = kFirstBatch;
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
      search.find(rows);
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

  std::vector<DuplicateGroupV2> groups(formed_groups.size());
  std::mutex failure_mutex;
  std::exception_ptr failure;
  scan::parallel_for_each(formed_groups.size(), [&](std::size_t k) {
    try {
      const Formed& f = formed_groups[k];
      const std::span<const std::size_t> of(all_members.data() + f.first, f.size);
      DuplicateGroupV2& g = groups[k];
      g.tracks = collect_group_tracks(of, tracks);
      g.group_id = duplicate_group_id(collect_group_paths(g.tracks));
      if (ignored.contains(g.group_id)) return;
      g.dup_type = f.type;
      g.reason = f.reason;
      g.similarity = f.similarity;
      g.best_quality_index = best_quality_index(g.tracks);
      if (f.type == DuplicateType::Certain || relations == PossibleRelations::AtFormation) {
        g.file_relations = compute_file_relations(of, tracks);
      }
    } catch (...) {
      std::lock_guard<std::mutex> l(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);

  GroupingOutcome out;
  for (std::size_t k = 0; k < formed_groups.size(); ++k) {
    const Formed& f = formed_groups[k];
    if (ignored.contains(groups[k].group_id)) continue;
    const auto first = all_members.begin() + static_cast<std::ptrdiff_t>(f.first);
    std::vector<std::size_t> of(first, first + static_cast<std::ptrdiff_t>(f.size));
    if (f.type == DuplicateType::Certain) {
      out.result.certain_groups.push_back(std::move(groups[k]));
      out.certain_members.push_back(std::move(of));
    } else {
      out.result.possible_groups.push_back(std::move(groups[k]));
      out.possible_members.push_back(std::move(of));
    }
  }
  return out;
}

}  // namespace audiary::duplicates
