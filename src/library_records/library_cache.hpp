#pragma once
// library.json: the track cache of one library, in <libraryRoot>/_data. Its compact file form, its
// value form (command answers) and the strict version-2 reader; the file itself is read and written by
// its owner (library_store/library_store.hpp). The loader used by the page (which falls back to the
// version-1 form) and the page's commands are the scan's, above that owner.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "library_records/track.hpp"

namespace audiary::records {

// Acoustic id to positions in `tracks` (not checked against the list's length).
using AcoustIndex = std::unordered_map<std::string, std::vector<std::uint64_t>>;

struct LibraryCacheV2 {
  std::int32_t version = 2;
  std::uint64_t last_scan = 0;  // ms since the Unix epoch
  std::vector<TrackV2> tracks;
  // Written only by the duplicate check; never written as null.
  std::optional<AcoustIndex> acoust_index;

  bool operator==(const LibraryCacheV2&) const = default;
};

inline constexpr const char* kCacheUnreadable = "无法解析缓存文件格式";

// Reads a whole text as exactly one LibraryCacheV2 (object or array form); one bad track fails all.
json::Result<LibraryCacheV2> library_cache_v2_from_json(std::string_view text);
// The same from a reader (for instance one streaming a file): one value, then only white space.
json::Result<LibraryCacheV2> library_cache_v2_from_json(json::Reader& reader);

// A little over the length of one record's compact form, for sizing a buffer before writing.
std::size_t estimated_track_json_length(const TrackV2& t);

// Appends the compact file form. Fails only when a text is not valid UTF-8 (the writer's message).
std::expected<void, std::string> write_library_cache_json(const LibraryCacheV2& cache, std::string& out);
// Appends the `acoustIndex` member: key, colon and object (the caller writes the comma before it).
std::expected<void, std::string> write_acoust_index_field(const AcoustIndex& index, std::string& out);

json::Value library_cache_to_value(const LibraryCacheV2& cache);

// "parse cache failed: {}" with the reader's description and position.
std::string cache_parse_error_text(json::Error error);

// <libraryRoot>/_data/library.json, the root taken as given.
std::filesystem::path library_cache_file(std::string_view library_root);

}  // namespace audiary::records
