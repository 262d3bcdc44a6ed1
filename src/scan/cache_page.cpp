/*
 * Reads and writes the cache in the form the page hands it over. Both readers run the field tables
 * below through json::read_record_of_length, and a whole-cache read hands each track to the
 * single-track reader. The writer appends compact JSON by hand, with keys in the tables' order,
 * and undoes its partial output on failure. save_library_cache makes `_data` and serialises the
 * cache before it hands a writer to library_store::replace_library_file, so nothing is replaced
 * unless the text is already complete.
 */
#include "scan/cache_page.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "library_store/library_store.hpp"

namespace audiary::scan {

namespace fields = json::fields;

namespace {

using json::Field;
using json::Reader;
using json::Status;

// The page's records: an array form must have every field, and a longer one has its own message.
template <class R, std::size_t N>
Status read_page_record(Reader& r, R& out, std::string_view name, const std::array<Field<R>, N>& fields) {
  // N is passed as the length, so an array form must have exactly as many elements as the table
  // has entries; LongerArray::Counted selects the counted message for a longer array.
  return json::read_record_of_length(r, out, name, fields, N, json::LongerArray::Counted);
}

// Keys and order match append_track's output, so a written track reads back through this table.
const std::array<Field<TrackInfo>, 10> kTrackInfoFields{{
    {"id", true, &fields::text<TrackInfo, &TrackInfo::id>},
    {"name", true, &fields::text<TrackInfo, &TrackInfo::name>},
    {"relPath", true, &fields::text<TrackInfo, &TrackInfo::rel_path>},
    {"absPath", true, &fields::text<TrackInfo, &TrackInfo::abs_path>},
    {"size", true, &fields::u64<TrackInfo, &TrackInfo::size>},
    {"lastModified", true, &fields::u64<TrackInfo, &TrackInfo::last_modified>},
    {"title", false, &fields::optional_text<TrackInfo, &TrackInfo::title>},
    {"artist", false, &fields::optional_text<TrackInfo, &TrackInfo::artist>},
    {"album", false, &fields::optional_text<TrackInfo, &TrackInfo::album>},
    {"source", true, &fields::text<TrackInfo, &TrackInfo::source>},
}};

// Each element goes through track_info_from_json, so a track inside a cache is read by the same
// rules as a lone one.
Status read_tracks(Reader& r, LibraryCache& c) {
  return json::read_list(r, c.tracks, [](Reader& r) { return track_info_from_json(r); });
}

const std::array<Field<LibraryCache>, 3> kCacheFields{{
    {"version", true, &fields::i32<LibraryCache, &LibraryCache::version>},
    {"lastScan", true, &fields::u64<LibraryCache, &LibraryCache::last_scan>},
    {"tracks", true, &read_tracks},
}};

// Returns false at the first text that cannot be encoded and leaves `out` partly written; the
// caller undoes that.
bool append_track(std::string& out, const TrackInfo& t) {
  out += "{\"id\":";
  if (!records::compact::append_text(out, t.id)) return false;
  out += ",\"name\":";
  if (!records::compact::append_text(out, t.name)) return false;
  out += ",\"relPath\":";
  if (!records::compact::append_text(out, t.rel_path)) return false;
  out += ",\"absPath\":";
  if (!records::compact::append_text(out, t.abs_path)) return false;
  out += ",\"size\":";
  // Numbers cannot fail to encode, so only the text fields are checked.
  records::compact::append_u64(out, t.size);
  out += ",\"lastModified\":";
  records::compact::append_u64(out, t.last_modified);
  out += ",\"title\":";
  // A none value is written as null, so the key is present in every record.
  if (!records::compact::append_optional_text(out, t.title)) return false;
  out += ",\"artist\":";
  if (!records::compact::append_optional_text(out, t.artist)) return false;
  out += ",\"album\":";
  if (!records::compact::append_optional_text(out, t.album)) return false;
  out += ",\"source\":";
  if (!records::compact::append_text(out, t.source)) return false;
  out += '}';
  return true;
}

}  // namespace

// The name string is what read_record_of_length gets for this record; its error is passed on
// unchanged.
json::Result<TrackInfo> track_info_from_json(json::Reader& r) {
  TrackInfo t;
  if (auto s = read_page_record(r, t, "struct TrackInfo", kTrackInfoFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return t;
}

json::Result<LibraryCache> library_cache_from_json(json::Reader& r) {
  LibraryCache c;
  if (auto s = read_page_record(r, c, "struct LibraryCache", kCacheFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return c;
}

std::expected<void, std::string> write_library_cache_page_json(const LibraryCache& cache, std::string& out) {
  // Only what this call appends is undone on failure: if `out` held 5 bytes before the call, a bad
  // track resizes it back to those 5.
  const std::size_t start = out.size();
  out += "{\"version\":";
  // The int32 version is widened for append_i64; its value is unchanged.
  records::compact::append_i64(out, cache.version);
  out += ",\"lastScan\":";
  records::compact::append_u64(out, cache.last_scan);
  out += ",\"tracks\":[";
  for (std::size_t i = 0; i < cache.tracks.size(); ++i) {
    // A comma goes before every element but the first, so an empty list gives "tracks":[].
    if (i != 0) out += ',';
    if (!append_track(out, cache.tracks[i])) {
      out.resize(start);
      // append_track fails only on text, hence the invalid-UTF-8 message.
      return std::unexpected(std::string(records::compact::kInvalidUtf8));
    }
  }
  out += "]}";
  return {};
}

std::expected<void, std::string> save_library_cache(std::string_view library_root, const LibraryCache& cache) {
  // A NUL cannot be part of a file name; the system would otherwise act on a shorter path.
  if (fs::holds_nul(library_root)) {
    // EINVAL's text keeps this error in the same form as a failed folder creation.
    return std::unexpected("create cache dir failed: " + fs::os_error_text(EINVAL));
  }
  // Only `_data` is made, inside a root that must exist: recreating a missing root would plant a
  // stray folder where an unplugged disk was mounted.
  const std::filesystem::path root(library_root);
  if (auto made = fs::open_folder_under(root, "_data", true); !made)
    return std::unexpected("create cache dir failed: " + made.error());

  std::string text;
  // Serialised before the replacement starts, so a failure here leaves the existing file and its
  // journal untouched.
  if (auto s = write_library_cache_page_json(cache, text); !s) {
    return std::unexpected("serialize library cache failed: " + s.error());
  }
  // Replaces the old cache whole or not at all, like every other writer of library.json.
  // The page's cache replaces the file and whatever journal it had.
  return library_store::replace_library_file(root, [&]() -> std::expected<void, std::string> {
    // Only this writer's failure gets the "write library cache failed" prefix;
    // replace_library_file's own result is returned unchanged.
    if (auto s = library_store::write_library_json(root, text); !s)
      return std::unexpected("write library cache failed: " + s.error());
    return {};
  });
}

}  // namespace audiary::scan
