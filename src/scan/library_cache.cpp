/*
 * Turns library.json into a LibraryCacheV2 and back. Reading goes through a field table with
 * json::read_record; load_library_cache tries v2 first and migrates a v1 cache when v2 fails.
 * Writing builds compact JSON by hand, and each writer cuts `out` back to its starting size on
 * failure, so the caller's buffer never keeps half a cache. library_cache_to_value builds the same
 * shape as a json::Value tree instead.
 */
#include "scan/library_cache.hpp"

#include <sys/stat.h>

#include <array>

#include "common/fs.hpp"
#include "common/json/record.hpp"
#include "scan/cache_v1.hpp"

namespace audiary::scan {

namespace {

using json::Field;
using json::Kind;
using json::Reader;
using json::Status;

// Reads elements until next_element answers false; the first bad track stops reading with that
// track's error.
Status read_tracks(Reader& r, LibraryCacheV2& c) {
  if (auto s = r.begin_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto t = track_v2_from_json(r);
    if (!t) return std::unexpected(std::move(t.error()));
    c.tracks.push_back(std::move(*t));
  }
}

Status read_positions(Reader& r, std::vector<std::uint64_t>& out) {
  if (auto s = r.begin_array(); !s) return s;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    auto v = r.u64();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
}

// A map whose repeated keys are allowed: the later list replaces the earlier one.
Status read_acoust_index(Reader& r, LibraryCacheV2& c) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // An explicit null clears the index; a missing field leaves it as the cache was made.
  if (*kind == Kind::Null) {
    c.acoust_index.reset();
    return r.null();
  }
  if (*kind != Kind::Object) return std::unexpected(r.type_error("a map"));
  AcoustIndex index;
  if (auto s = r.begin_object(); !s) return s;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::vector<std::uint64_t> positions;
    if (auto s = read_positions(r, positions); !s) return s;
    index.insert_or_assign(std::move(**key), std::move(positions));
  }
  // Stored only once every key has been read, so a failure partway leaves c.acoust_index
  // untouched.
  c.acoust_index = std::move(index);
  return {};
}

// Each entry is the key, whether it is required, and its reader; only acoustIndex may be absent.
const std::array<Field<LibraryCacheV2>, 4> kCacheFields{{
    {"version", true, &fields::i32<LibraryCacheV2, &LibraryCacheV2::version>},
    {"lastScan", true, &fields::u64<LibraryCacheV2, &LibraryCacheV2::last_scan>},
    {"tracks", true, &read_tracks},
    {"acoustIndex", false, &read_acoust_index},
}};

}  // namespace

json::Result<LibraryCacheV2> library_cache_v2_from_json(std::string_view text) {
  Reader r(text);
  LibraryCacheV2 cache;
  if (auto s = json::read_record(r, cache, "struct LibraryCacheV2", kCacheFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // The reader must also finish without error after the record.
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return cache;
}

std::expected<void, std::string> write_acoust_index_field(const AcoustIndex& index, std::string& out) {
  const std::size_t start = out.size();
  out += "\"acoustIndex\":{";
  bool first = true;
  for (const auto& [id, positions] : index) {
    if (!first) out += ',';
    first = false;
    // Ids are checked as UTF-8 while they are written; positions are plain numbers and cannot
    // fail.
    if (!compact::append_text(out, id)) {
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

std::expected<void, std::string> write_library_cache_json(const LibraryCacheV2& cache, std::string& out) {
  const std::size_t start = out.size();
  out += "{\"version\":";
  compact::append_i64(out, cache.version);
  out += ",\"lastScan\":";
  compact::append_u64(out, cache.last_scan);
  out += ",\"tracks\":[";
  for (std::size_t i = 0; i < cache.tracks.size(); ++i) {
    if (i != 0) out += ',';
    if (auto s = write_track_v2_json(cache.tracks[i], out); !s) {
      out.resize(start);
      return s;
    }
  }
  out += ']';
  // An absent index writes no field at all, rather than null.
  if (cache.acoust_index) {
    out += ',';
    if (auto s = write_acoust_index_field(*cache.acoust_index, out); !s) {
      out.resize(start);
      return s;
    }
  }
  out += '}';
  return {};
}

// Unlike write_library_cache_json this answers no error, since nothing here checks the text as
// UTF-8.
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
    for (const auto& [id, positions] : *cache.acoust_index) index[id] = positions;
    v["acoustIndex"] = std::move(index);
  }
  return v;
}

// `held` is never read: it only makes the caller show that it holds the lock on `path`.
std::expected<void, std::string> write_library_cache(const std::filesystem::path& path,
                                                     const LibraryCacheV2& cache,
                                                     const std::unique_lock<std::mutex>& held) {
  (void)held;
  std::string text;
  if (auto s = write_library_cache_json(cache, text); !s) return std::unexpected("serialize failed: " + s.error());
  // A temporary file renamed over the old one: a reader, or a program ended mid-write, only ever
  // sees a complete old or a complete new cache.
  if (auto s = fs::write_file_atomic(path, text); !s) return std::unexpected("write failed: " + s.error());
  return {};
}

std::expected<void, std::string> write_library_cache(const std::filesystem::path& path,
                                                     const LibraryCacheV2& cache) {
  // For callers that hold no lock: this takes it for the length of the write.
  auto lock = fs::lock_path(path);
  return write_library_cache(path, cache, lock);
}

std::string cache_parse_error_text(json::Error error) { return "parse cache failed: " + error.text(); }

std::filesystem::path library_cache_file(std::string_view library_root) {
  return std::filesystem::path(library_root) / "_data" / "library.json";
}

std::expected<std::optional<LibraryCacheV2>, std::string> load_library_cache(std::string_view library_root) {
  // A NUL cannot be part of any file name; the system would otherwise see a shorter path.
  if (library_root.find('\0') != std::string_view::npos) return std::nullopt;
  const auto path = library_cache_file(library_root);
  struct stat st;
  // Any stat failure, not only a missing file, is answered as no cache rather than as an error.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;

  auto text = fs::read_text_file(path);
  if (!text) return std::unexpected("read library cache failed: " + text.error());

  // When both formats fail, the single unreadable message is answered and both parse errors are
  // dropped.
  if (auto v2 = library_cache_v2_from_json(*text)) return std::move(*v2);
  if (auto v1 = library_cache_v1_from_json(*text)) return migrate_cache_to_v2(std::move(*v1));
  return std::unexpected(std::string(kCacheUnreadable));
}

}  // namespace audiary::scan
