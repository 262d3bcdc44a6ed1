#pragma once
// The grouping pass: the library's tracks, in file order, turned into certain and possible duplicate
// groups by five ordered tests (equal content hash, equal acoustic id, equal title and artist, equal
// file-name stem, similar fingerprints). Each track not yet in a group may start one with the later
// tracks not yet in a group.
//
// Equality tests run over buckets of equal keys computed once per track, and the similar partners of
// the tracks that reach the last test are found, in parallel batches, by an exact bounded
// comparison, so the groups are exactly those of the straightforward quadratic pass at a fraction
// of its cost.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "duplicates/records.hpp"
#include "library_records/track.hpp"

namespace audiary::duplicates {

enum class PossibleRelations { AtFormation, Later };

struct GroupingOutcome {
  DuplicateCheckResult result;
  // The library indices of each group's members, in group order, beside the groups themselves.
  std::vector<std::vector<std::size_t>> certain_members;
  std::vector<std::vector<std::size_t>> possible_members;
};

using ProgressHook = std::function<void(std::size_t i, std::size_t n)>;

// Groups whose id is in `ignored` are dropped, their tracks still count as placed. Certain groups
// always carry their relations; possible ones as `relations` says. The hook, when given, is called
// with (i, N) for every track i that is not yet placed when its turn comes and is a multiple of 100.
GroupingOutcome group_duplicate_tracks(std::span<const records::TrackV2> tracks,
                                       const std::unordered_set<std::string>& ignored,
                                       PossibleRelations relations, const ProgressHook& hook = {});

// Two tracks whose fingerprints are similar: library indices a < b, both with a non-empty acoustic id
// and non-empty codes, the ids differing.
struct SimilarPair {
  std::uint32_t a;
  std::uint32_t b;
  double similarity;
};

// Every similar pair of the library, ordered by a, then b. Runs on the process-wide pool.
std::vector<SimilarPair> find_similar_pairs(std::span<const records::TrackV2> tracks);

}  // namespace audiary::duplicates
