/*
 * Bridges the file system and the track records for the editing commands. A stat result becomes
 * FileFacts, whose timespec file_time_to_epoch_ms turns into the millisecond form that TrackV2 and
 * FileContent hold, and take_file_content then decides whether a cache entry changed. Lookups by
 * relPath are linear scans of the cache's track list.
 */
#include "library_edit/track_files.hpp"

#include "common/fs.hpp"

namespace audiary::library_edit {

std::uint64_t file_time_to_epoch_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  // Example: tv_sec 1 and tv_nsec 999'999'999 give 1000 + 999 = 1999; the nanoseconds are
  // truncated, not rounded.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

const records::TrackV2* find_track_by_rel_path(const std::vector<records::TrackV2>& tracks,
                                               std::string_view rel_path) {
  const auto i = find_track_index_by_rel_path(tracks, rel_path);
  // The pointer aims into `tracks` and stays good only until that vector reallocates or the
  // element is removed.
  return i ? &tracks[*i] : nullptr;
}

std::optional<std::size_t> find_track_index_by_rel_path(const std::vector<records::TrackV2>& tracks,
                                                        std::string_view rel_path) {
  // An empty list or no match gives nullopt; with duplicate paths the earliest one wins.
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (tracks[i].rel_path == rel_path) return i;
  return std::nullopt;
}

std::filesystem::path companion_file(const std::filesystem::path& audio, std::string_view extension) {
  std::filesystem::path out = audio.parent_path();
  // For audio "a/song.live.flac" and ".lrc" this yields "a/song.live.lrc"; the extension is
  // appended as given, so it must carry its own dot.
  out /= audio.filename().stem().native() + std::string(extension);
  return out;
}

bool entry_exists(const std::filesystem::path& p) { return fs::lstat_path(p).has_value(); }

std::expected<FileFacts, std::string> file_facts(const std::filesystem::path& p) {
  auto st = fs::stat_path(p);
  if (!st) return std::unexpected("metadata failed: " + st.error());
  return FileFacts{static_cast<std::uint64_t>(st->st_size), st->st_mtim};
}

bool take_file_content(records::TrackV2& entry, const FileContent& now, bool same_audio) {
  const bool other_content = entry.file_hash != now.file_hash;
  // Nothing is written when every compared field already matches, so false tells the caller the
  // entry is unchanged.
  if (!other_content && entry.size == now.size && entry.last_modified == now.modified &&
      entry.title == now.tags.title && entry.artist == now.tags.artist && entry.album == now.tags.album)
    return false;
  // A content change that the caller vouches for as the same audio keeps acoust_id and
  // fingerprint.
  if (other_content && !same_audio) {
    entry.acoust_id.clear();
    entry.fingerprint.reset();
  }
  entry.size = now.size;
  entry.last_modified = now.modified;
  entry.file_hash = now.file_hash;
  entry.title = now.tags.title;
  entry.artist = now.tags.artist;
  entry.album = now.tags.album;
  return true;
}

main::CommandResult track_reply(const records::TrackV2& track) {
  std::string out;
  // A text that is not valid UTF-8 turns the writer's error into the command's error.
  if (auto w = records::write_track_v2_json(track, out); !w) return std::unexpected(w.error());
  return out;
}

}  // namespace audiary::library_edit
