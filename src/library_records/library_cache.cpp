/*
 * Reads and writes the version-2 library cache. Reading goes through a field table and
 * json::read_record, which hands the tracks to the track reader and the optional acoustic index to
 * a map reader; both entry points finish the reader, so trailing content fails. Writing appends
 * the compact form by hand into a buffer first reserved from an estimate. Every write failure
 * truncates the buffer back to where it started, so the caller never sees half a record.
 * library_cache_to_value builds the same members as a JSON value for command answers.
 */
#include "library_records/library_cache.hpp"

#include <array>

#include "common/json/record.hpp"
#include "common/memory.hpp"
#include "library_records/cache_v1.hpp"

namespace audiary::records {

namespace {

using json::Field;
using json::Kind;
using json::Reader;
using json::Status;

Status read_tracks(Reader& r, LibraryCacheV2& c) {
  return json::read_list(r, c.tracks, [](Reader& r) { return track_v2_from_json(r); });
}

Status read_positions(Reader& r, std::vector<std::uint64_t>& out) {
  return json::read_list(r, out, [](Reader& r) { return r.u64(); });
}

// A map whose repeated keys are allowed: the later list replaces the earlier one.
Status read_acoust_index(Reader& r, LibraryCacheV2& c) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // An explicit null leaves the cache without an index, the same as an absent member.
  if (*kind == Kind::Null) {
    c.acoust_index.reset();
    return r.null();
  }
  if (*kind != Kind::Object) return std::unexpected(r.type_error("a map"));
  // Built aside and moved in only after the whole map reads, so a failure partway leaves
  // acoust_index untouched.
  AcoustIndex index;
  auto s = json::read_map(r, [&](std::string key, Reader& r) -> Status {
    std::vector<std::uint64_t> positions;
    if (auto s = read_positions(r, positions); !s) return s;
    // For {"a":[1],"a":[2]} the index ends up holding a → [2].
    index.insert_or_assign(std::move(key), std::move(positions));
    return {};
  });
  if (!s) return s;
  c.acoust_index = std::move(index);
  return {};
}

const std::array<Field<LibraryCacheV2>, 4> kCacheFields{{
    {"version", true, &fields::i32<LibraryCacheV2, &LibraryCacheV2::version>},
    {"lastScan", true, &fields::u64<LibraryCacheV2, &LibraryCacheV2::last_scan>},
    {"tracks", true, &read_tracks},
    {"acoustIndex", false, &read_acoust_index},
}};

}  // namespace

json::Result<LibraryCacheV2> library_cache_v2_from_json(std::string_view text) {
  Reader r(text);
  // The reader overload does the parse and the trailing-content check.
  return library_cache_v2_from_json(r);
}

json::Result<LibraryCacheV2> library_cache_v2_from_json(json::Reader& r) {
  LibraryCacheV2 cache;
  if (auto s = json::read_record(r, cache, "struct LibraryCacheV2", kCacheFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return cache;
}

std::expected<void, std::string> write_acoust_index_field(const AcoustIndex& index, std::string& out) {
  const std::size_t start = out.size();
  out += "\"acoustIndex\":{";
  bool first = true;
  // Keys come out in the unordered map's iteration order, so two writes of equal indices need not
  // list them in the same order.
  for (const auto& [id, positions] : index) {
    if (!first) out += ',';
    first = false;
    if (!compact::append_text(out, id)) {
      // Truncates to before the member's key as well, so `out` is left exactly as it was on entry.
      out.resize(start);
      return std::unexpected(std::string(compact::kInvalidUtf8));
    }
    out += ":[";
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i != 0) out += ',';
      compact::append_u64(out, positions[i]);
    }
    out += ']';
  }
  out += '}';
  return {};
}

std::size_t estimated_track_json_length(const TrackV2& t) {
  // The 240 bytes cover the fixed keys, the punctuation and the numbers; escapes can make the real
  // form longer, which only costs a regrowth.
  std::size_t n = 240 + t.id.size() + t.name.size() + t.rel_path.size() + t.abs_path.size() +
                  t.file_hash.size() + t.acoust_id.size() + t.source.size();
  for (const auto* o : {&t.format, &t.title, &t.artist, &t.album}) {
    // Each present optional text adds its length plus about 12 bytes for its comma, quoted key and
    // colon, e.g. ,"artist": and the value's two quotes.
    if (*o) n += (*o)->size() + 12;
  }
  return n;
}

namespace {

// Close to the final length, so that a large cache is built without regrowing (and briefly
// doubling) the buffer.
std::size_t estimated_length(const LibraryCacheV2& cache) {
  std::size_t n = 64;
  for (const auto& t : cache.tracks) n += estimated_track_json_length(t);
  if (cache.acoust_index) {
    // Per entry, the key's two quotes, the colon, two brackets and a comma make 6, plus about 8
    // bytes per position.
    for (const auto& [id, positions] : *cache.acoust_index) n += id.size() + 6 + 8 * positions.size();
  }
  return n;
}

}  // namespace

std::expected<void, std::string> write_library_cache_json(const LibraryCacheV2& cache, std::string& out) {
  const std::size_t start = out.size();
  out.reserve(start + estimated_length(cache));
  // Megabytes written once, front to back: faulted in page by page they cost as much as the writing.
  memory::advise_huge_pages(out.data() + start, out.capacity() - start);
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    out.resize(start);
    return std::unexpected(std::move(error));
  };
  out += "{\"version\":";
  compact::append_i64(out, cache.version);
  out += ",\"lastScan\":";
  compact::append_u64(out, cache.last_scan);
  out += ",\"tracks\":[";
  for (std::size_t i = 0; i < cache.tracks.size(); ++i) {
    if (i != 0) out += ',';
    // When one track fails, fail() drops everything appended so far, earlier tracks included.
    if (auto s = write_track_v2_json(cache.tracks[i], out); !s) return fail(std::move(s.error()));
  }
  out += ']';
  // A present but empty index is still written, as "acoustIndex":{}; none writes no member at all.
  if (cache.acoust_index) {
    out += ',';
    if (auto s = write_acoust_index_field(*cache.acoust_index, out); !s) return fail(std::move(s.error()));
  }
  out += '}';
  return {};
}

json::Value library_cache_to_value(const LibraryCacheV2& cache) {
  json::Value v = json::Value::object();
  v["version"] = cache.version;
  v["lastScan"] = cache.last_scan;
  json::Value tracks = json::Value::array();
  tracks.get_ref<json::Value::array_t&>().reserve(cache.tracks.size());
  for (const auto& t : cache.tracks) tracks.push_back(track_v2_to_value(t));
  v["tracks"] = std::move(tracks);
  if (cache.acoust_index) {
    json::Value index = json::Value::object();
    // Each acoustic id maps to a JSON array of its positions.
    for (const auto& [id, positions] : *cache.acoust_index) index[id] = positions;
    v["acoustIndex"] = std::move(index);
  }
  return v;
}

std::string cache_parse_error_text(json::Error error) { return "parse cache failed: " + error.text(); }

std::filesystem::path library_cache_file(std::string_view library_root) {
  // Example: root "/music" gives "/music/_data/library.json".
  return std::filesystem::path(library_root) / "_data" / "library.json";
}

}  // namespace audiary::records
