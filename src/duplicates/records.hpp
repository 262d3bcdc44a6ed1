#pragma once
// The records in which duplicate detection hands its findings to the page, and their JSON forms:
// groups of a full check with the classes their files relate by, per-file relations, groups of the
// acoustic-id index, and the payload of the progress event.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_records/track.hpp"

namespace audiary::duplicates {

enum class DuplicateType { Certain, Possible };
// In this order: the first reason that holds for a pair of files is the one given.
enum class DuplicateReason { FileHash, AcoustId, Metadata, FileName, FingerprintSimilar };
enum class DuplicateCheckPhase { Scanning, Calculating, Complete };

std::string_view duplicate_type_text(DuplicateType type);
std::string_view duplicate_reason_text(DuplicateReason reason);
std::string_view duplicate_check_phase_text(DuplicateCheckPhase phase);
// The exact text of a reason ("fileHash", ...), case-sensitive.
std::optional<DuplicateReason> duplicate_reason_from_text(std::string_view text);

struct FilePairRelation {
  std::size_t other_file_index = 0;  // position of the other file in the group's tracks
  DuplicateReason reason = DuplicateReason::FileHash;
  std::optional<double> similarity;  // present exactly when both files have code lists

  bool operator==(const FilePairRelation&) const = default;
};

// A group position to the relations of that file, each list ordered by the other file's position.
// Only positions with relations are present.
using FileRelations = std::map<std::size_t, std::vector<FilePairRelation>>;

// How the members of a group relate, told once per member rather than once per pair: a thousand
// copies of one file would otherwise make a million records. Two members relate by the first of
// content hash, acoustic id, title and artist, file-name stem whose class they share, else by
// fingerprints more than 0.9 similar; their similarity is that of their code classes, present
// exactly when both have code lists.
struct RelationClasses {
  static constexpr std::int32_t kNone = -1;
  // Per member position, in group order: the class of its key under each test, numbered by first
  // appearance; kNone where it has no key or shares it with no other member.
  std::vector<std::int32_t> file_hash, acoust_id, metadata, file_name;
  // Per member position: its code class (members with equal, non-empty code lists share one, so
  // theirs is 1.0); kNone without codes.
  std::vector<std::int32_t> codes;
  std::size_t code_classes = 0;
  // Row c holds the similarities of code class c to classes c + 1, ..., code_classes - 1. Absent
  // when there are more than kInlineCodeClasses classes: the page then asks for the rows it shows.
  std::optional<std::vector<std::vector<double>>> code_similarity;

  bool operator==(const RelationClasses&) const = default;
};

// The most code classes whose similarities go out with the group.
inline constexpr std::size_t kInlineCodeClasses = 32;

struct DuplicateGroupV2 {
  std::string group_id;
  DuplicateType dup_type = DuplicateType::Certain;
  DuplicateReason reason = DuplicateReason::FileHash;
  std::optional<double> similarity;
  // Copies of the members' records, first member first. The fingerprint codes are left out: no answer
  // carries them, and a large library would otherwise hold them twice.
  std::vector<records::TrackV2> tracks;
  std::size_t best_quality_index = 0;
  std::optional<RelationClasses> relation_classes;
};

struct DuplicateCheckResult {
  std::vector<DuplicateGroupV2> certain_groups;
  std::vector<DuplicateGroupV2> possible_groups;
};

// Tracks listed under one acoustic id in the library cache's index.
struct DuplicateGroup {
  std::string acoust_id;
  std::vector<records::TrackV2> tracks;
  std::size_t best_quality_index = 0;
};

struct DuplicateCheckProgress {
  DuplicateCheckPhase phase = DuplicateCheckPhase::Scanning;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::optional<std::string> group_id;
  std::optional<std::string> message;
};

inline constexpr const char* kDuplicateProgressEvent = "duplicate_check_progress";

// Compact JSON forms, appended to `out`. They fail only on a text that is not valid UTF-8 (the
// writer's message), leaving `out` as it was.
std::expected<void, std::string> write_file_relations_json(const FileRelations& relations, std::string& out);
std::expected<void, std::string> write_duplicate_group_v2_json(const DuplicateGroupV2& group, std::string& out);
std::expected<void, std::string> write_duplicate_check_result_json(const DuplicateCheckResult& result,
                                                                   std::string& out);
std::expected<void, std::string> write_duplicate_group_json(const DuplicateGroup& group, std::string& out);
// A JSON array of track records.
std::expected<void, std::string> write_track_list_json(const std::vector<records::TrackV2>& tracks,
                                                       std::string& out);
// The event payload; empty when a text is not valid UTF-8.
std::string duplicate_progress_payload(const DuplicateCheckProgress& progress);

}  // namespace audiary::duplicates
