#pragma once
// The version-1 form of library.json: read, migrated to version 2 in memory, never written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"

namespace audiary::records {

struct TrackInfoV1 {
  std::string id;  // becomes the migrated record's file_hash, uninterpreted
  std::string name;
  std::string rel_path;
  std::string abs_path;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::string source;

  bool operator==(const TrackInfoV1&) const = default;
};

struct LibraryCacheV1 {
  std::int32_t version = 1;  // read, then ignored
  std::uint64_t last_scan = 0;
  std::vector<TrackInfoV1> tracks;

  bool operator==(const LibraryCacheV1&) const = default;
};

// Object or array form (10 elements); reads one element of `tracks`.
json::Result<TrackInfoV1> track_info_v1_from_json(json::Reader& r);
// 0..9 in declaration order, nullopt for a key that names no field.
std::optional<std::size_t> track_info_v1_field_index(std::string_view key);
// Reads a whole text as exactly one LibraryCacheV1 (object or array form of 3 elements).
json::Result<LibraryCacheV1> library_cache_v1_from_json(std::string_view text);

// One TrackV2 per record, same order: the id recomputed from rel_path (as stored), the old id kept
// as file_hash, no acoustic id, duration, format or bitrate, version 1.
std::vector<TrackV2> migrate_tracks_to_v2(std::vector<TrackInfoV1>&& tracks);
// Version 2, the old last_scan, the migrated tracks, no acoustic index.
LibraryCacheV2 migrate_cache_to_v2(LibraryCacheV1&& cache);

}  // namespace audiary::records
