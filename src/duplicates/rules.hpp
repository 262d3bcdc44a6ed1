#pragma once
// The small pure rules of duplicate detection: comparable titles and stems, fingerprint similarity,
// group ids, quality scores and the copy to keep, the classes the files of a group relate by and
// their per-pair form, and groups read from the acoustic-id index of the library cache.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates/records.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"

namespace audiary::duplicates {

using records::TrackV2;

// Full Unicode lower case, then every White_Space character, "-" and "_" removed. None reads as "".
std::string normalize_match_text(std::string_view text);
std::string normalize_match_text(const std::optional<std::string>& text);

// The text before the last "." of a file name; a name without one, or whose only "." is its first
// character, is its own stem.
std::string_view name_stem(std::string_view name);
// The lower-cased stem of the last component of a path ("" for a path without a file name).
std::string match_stem(std::string_view abs_path);

// Agreeing bits over the common length divided by 32 x the longer length; 0 when either is empty.
double fingerprint_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);
// Similar means above 0.9; 0.9 itself is not.
inline constexpr double kSimilarAbove = 0.9;

// The least number of agreeing bits that makes two lists, the longer of `longer_len` words, similar:
// the least A with A / (32.0 x longer_len) > 0.9 in double arithmetic.
std::uint64_t similar_agreement_threshold(std::uint64_t longer_len);

// SHA-256 of the byte-sorted paths joined by "|": the first 8 bytes in lower-case hex.
std::string duplicate_group_id(std::vector<std::string_view> paths);

unsigned track_quality_score(const TrackV2& t);
// The copy to keep: higher score, then larger size, then at least equal completeness wins; a later
// copy equal in all three takes over. 0 for fewer than two.
std::size_t best_quality_index(std::span<const TrackV2> tracks);

DuplicateGroup build_duplicate_group(std::span<const TrackV2* const> refs);

// The relation classes of a group whose members are `members`, in group order. The similarities of
// the code classes are worked out when there are at most `inline_classes` of them.
RelationClasses compute_relation_classes(std::span<const TrackV2* const> members,
                                         std::size_t inline_classes = kInlineCodeClasses);
RelationClasses compute_relation_classes(std::span<const std::size_t> members, std::span<const TrackV2> tracks,
                                         std::size_t inline_classes = kInlineCodeClasses);

// The pair records the classes stand for; the classes carry every similarity of their code classes.
FileRelations expand_relation_classes(const RelationClasses& classes);

// The relations of a group whose members are `members`, in group order, as one record per pair.
FileRelations compute_file_relations(std::span<const TrackV2* const> members);

std::vector<const TrackV2*> indices_to_track_refs(std::span<const std::uint64_t> indices,
                                                  std::span<const TrackV2> tracks);
std::vector<const TrackV2*> acoust_index_lookup(const records::LibraryCacheV2& cache,
                                                std::string_view acoust_id);
std::vector<std::vector<const TrackV2*>> duplicate_groups_from_index(const records::LibraryCacheV2& cache);

// The members' records, without their codes, in member order.
std::vector<TrackV2> collect_group_tracks(std::span<const std::size_t> members, std::span<const TrackV2> tracks);
std::vector<std::string_view> collect_group_paths(std::span<const TrackV2> tracks);

}  // namespace audiary::duplicates
