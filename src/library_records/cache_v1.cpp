/*
 * Reads the version-1 library cache and turns it into version-2 records. Both readers are driven
 * by field tables handed to json::read_record, which accepts either the object or the array form.
 * The table order is the array order and also the index that track_info_v1_field_index reports.
 * Migration consumes the parsed cache: each TrackInfoV1 is moved field by field into a TrackV2,
 * and the source list is emptied.
 */
#include "library_records/cache_v1.hpp"

#include <array>

#include "common/json/record.hpp"
#include "library_records/content_hash.hpp"

namespace audiary::records {

namespace {

using json::Field;
using json::Reader;
using json::Status;

// The table order fixes array-form positions and field indices; only the three tag texts may be
// absent.
const std::array<Field<TrackInfoV1>, 10> kTrackInfoFields{{
    {"id", true, &fields::text<TrackInfoV1, &TrackInfoV1::id>},
    {"name", true, &fields::text<TrackInfoV1, &TrackInfoV1::name>},
    {"relPath", true, &fields::text<TrackInfoV1, &TrackInfoV1::rel_path>},
    {"absPath", true, &fields::text<TrackInfoV1, &TrackInfoV1::abs_path>},
    {"size", true, &fields::u64<TrackInfoV1, &TrackInfoV1::size>},
    {"lastModified", true, &fields::u64<TrackInfoV1, &TrackInfoV1::last_modified>},
    {"title", false, &fields::optional_text<TrackInfoV1, &TrackInfoV1::title>},
    {"artist", false, &fields::optional_text<TrackInfoV1, &TrackInfoV1::artist>},
    {"album", false, &fields::optional_text<TrackInfoV1, &TrackInfoV1::album>},
    {"source", true, &fields::text<TrackInfoV1, &TrackInfoV1::source>},
}};

Status read_tracks(Reader& r, LibraryCacheV1& c) {
  // Any element that fails to read fails the whole list.
  return json::read_list(r, c.tracks, [](Reader& r) { return track_info_v1_from_json(r); });
}

const std::array<Field<LibraryCacheV1>, 3> kCacheFields{{
    {"version", true, &fields::i32<LibraryCacheV1, &LibraryCacheV1::version>},
    {"lastScan", true, &fields::u64<LibraryCacheV1, &LibraryCacheV1::last_scan>},
    {"tracks", true, &read_tracks},
}};

}  // namespace

json::Result<TrackInfoV1> track_info_v1_from_json(json::Reader& r) {
  TrackInfoV1 t;
  if (auto s = json::read_record(r, t, "struct TrackInfoV1", kTrackInfoFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return t;
}

std::optional<std::size_t> track_info_v1_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kTrackInfoFields.size(); ++i) {
    if (kTrackInfoFields[i].key == key) return i;
  }
  return std::nullopt;
}

json::Result<LibraryCacheV1> library_cache_v1_from_json(std::string_view text) {
  Reader r(text);
  LibraryCacheV1 cache;
  if (auto s = json::read_record(r, cache, "struct LibraryCacheV1", kCacheFields); !s) {
    return std::unexpected(std::move(s.error()));
  }
  // Rejects anything but white space after the one value.
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return cache;
}

std::vector<TrackV2> migrate_tracks_to_v2(std::vector<TrackInfoV1>&& tracks) {
  std::vector<TrackV2> out;
  out.reserve(tracks.size());
  for (auto& old : tracks) {
    TrackV2 t;
    // The id of a scanned file with the same relative path, separators and all, as stored.
    t.id = compute_track_id(old.rel_path);
    t.name = std::move(old.name);
    t.rel_path = std::move(old.rel_path);
    t.abs_path = std::move(old.abs_path);
    t.size = old.size;
    t.last_modified = old.last_modified;
    // The old id moves into file_hash; acoust_id stays empty, and fingerprint, duration, format
    // and bitrate stay none.
    t.file_hash = std::move(old.id);
    t.title = std::move(old.title);
    t.artist = std::move(old.artist);
    t.album = std::move(old.album);
    t.source = std::move(old.source);
    // Version 1 marks a record as migrated, unlike the default 2 that a TrackV2 starts with.
    t.version = 1;
    out.push_back(std::move(t));
  }
  // Releases the moved-from elements and the list's storage, since the caller handed over the
  // whole list.
  tracks.clear();
  tracks.shrink_to_fit();
  return out;
}

LibraryCacheV2 migrate_cache_to_v2(LibraryCacheV1&& cache) {
  LibraryCacheV2 out;
  // Set outright: the version read from the old file is not consulted.
  out.version = 2;
  out.last_scan = cache.last_scan;
  out.tracks = migrate_tracks_to_v2(std::move(cache.tracks));
  return out;
}

}  // namespace audiary::records
