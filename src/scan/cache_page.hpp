#pragma once
// The cache in the form the page hands it to `save_library_cache`, written unchanged as library.json.
// It has the keys and types of the version-1 form, so with tracks it reads back through the migration.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace audiary::scan {

struct TrackInfo {
  std::string id;
  std::string name;
  std::string rel_path;
  std::string abs_path;
  std::uint64_t size = 0;
  std::uint64_t last_modified = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::string source;

  bool operator==(const TrackInfo&) const = default;
};

struct LibraryCache {
  std::int32_t version = 0;
  std::uint64_t last_scan = 0;
  std::vector<TrackInfo> tracks;

  bool operator==(const LibraryCache&) const = default;
};

// Object form, or an array of exactly 10 (TrackInfo) or 3 (LibraryCache) elements; a longer array
// fails with "invalid length {n}, expected fewer elements in array".
json::Result<TrackInfo> track_info_from_json(json::Reader& r);
json::Result<LibraryCache> library_cache_from_json(json::Reader& r);

// Compact form: every member always written, a none text as null.
std::expected<void, std::string> write_library_cache_page_json(const LibraryCache& cache, std::string& out);

// Writes `cache` to <libraryRoot>/_data/library.json, creating `_data` first; the root itself must
// exist (a missing one fails the creation with the system's text). Errors: "create cache dir failed: {}", "serialize library cache failed: {}",
// "write library cache failed: {}".
std::expected<void, std::string> save_library_cache(std::string_view library_root, const LibraryCache& cache);

}  // namespace audiary::scan
