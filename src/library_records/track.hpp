#pragma once
// The record of one audio file of the library, its compact JSON form (an element of `tracks` in
// library.json), its value form (for command answers), its strict reader and its deep copy.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"

namespace audiary::records {

struct TrackV2 {
  // 32 lower-case hex digits: the MD5 of the relPath the track was first listed under (of that path, a
  // NUL and a counter when another track already held that one); a renamed or moved track keeps it.
  std::string id;
  std::string name;      // file name with extension
  std::string rel_path;  // relative to the library root, "/" between components
  std::string abs_path;
  std::uint64_t size = 0;           // bytes
  std::uint64_t last_modified = 0;  // ms since the Unix epoch
  std::string file_hash;            // content hash; a migrated record holds its version-1 id here
  std::string acoust_id;            // empty while the file has none
  // Fingerprint codes, one per frame. Memory only: no JSON form carries them.
  std::optional<std::vector<std::uint32_t>> fingerprint;
  std::optional<double> duration;  // seconds
  std::optional<std::string> format;
  std::optional<std::uint32_t> bitrate;  // kbit/s
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::string source;  // "scanned", or the text of a migrated record
  std::int32_t version = 2;

  bool operator==(const TrackV2&) const = default;
};

// The record is moved around freely; copies are taken explicitly.
TrackV2 clone_track(const TrackV2& t);
// The same without the in-memory codes, for copies that are only ever written out.
TrackV2 clone_track_record(const TrackV2& t);

// Appends the compact form ({"id":...} with no white space) to `out`. Optional members that are none
// are left out; a non-finite duration is written as null. Fails only when a text is not valid UTF-8
// (the writer's message); `out` is then left as it was.
std::expected<void, std::string> write_track_v2_json(const TrackV2& t, std::string& out);

// The same members, in the same order, as an order-keeping JSON object.
json::Value track_v2_to_value(const TrackV2& t);

// Reads one record at the reader's position, object or array form (16 elements).
json::Result<TrackV2> track_v2_from_json(json::Reader& r);

// Position of a JSON key in the record's member order (0..15), or nullopt for a key that names no
// field (`fingerprint` included).
std::optional<std::size_t> track_v2_field_index(std::string_view key);

// A diagnostic rendering of every field by its in-memory name; nothing parses it.
std::string track_v2_debug_text(const TrackV2& t);

// The record tables of the library cache files read their fields with the shared readers.
namespace fields = json::fields;

// Compact-form helpers shared by the cache writers.
namespace compact {
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// A text as a JSON string; false (nothing appended) when it is not valid UTF-8.
bool append_text(std::string& out, std::string_view s);
// "null" for none.
bool append_optional_text(std::string& out, const std::optional<std::string>& s);
inline constexpr const char* kInvalidUtf8 = "invalid UTF-8 in string";
}  // namespace compact

}  // namespace audiary::records
