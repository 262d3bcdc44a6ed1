#pragma once
// Helpers shared by the commands that edit, move and list a library's tracks.
#include <ctime>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "main/commands.hpp"
#include "scan/tags/read_tags.hpp"
#include "scan/walk.hpp"

namespace audiary::library_edit {

// The key of a track in library.json and in playlists, built exactly as the scan builds it, so that
// track ids agree.
inline std::string relative_library_path(const std::filesystem::path& root, const std::filesystem::path& p) {
  return scan::relative_path(root, p);
}

// Whole seconds × 1000 plus the truncated milliseconds; 0 for a time before the Unix epoch.
std::uint64_t file_time_to_epoch_ms(const struct timespec& t);

// The first track, in list order, whose relPath is byte for byte `rel_path`.
const records::TrackV2* find_track_by_rel_path(const std::vector<records::TrackV2>& tracks,
                                               std::string_view rel_path);
std::optional<std::size_t> find_track_index_by_rel_path(const std::vector<records::TrackV2>& tracks,
                                                        std::string_view rel_path);

// <folder of audio>/<stem of audio><extension>, the stem being the name without its last extension.
std::filesystem::path companion_file(const std::filesystem::path& audio, std::string_view extension);

// True when the entry itself is there (lstat: a link counts, wherever it leads).
bool entry_exists(const std::filesystem::path& p);

// Size and last-write time of a file, links followed. Error: "metadata failed: {}".
struct FileFacts {
  std::uint64_t size = 0;
  struct timespec modified {};
};
std::expected<FileFacts, std::string> file_facts(const std::filesystem::path& p);

// What a file holds now, as its entry records it.
struct FileContent {
  std::uint64_t size = 0, modified = 0;
  std::string file_hash;
  scan::TrackTags tags;
};
// The one rule for an entry read again from its file (the settle of a note, a move of a file changed
// since): size, time, content hash and the three texts become the file's; true when any differed.
// Where the content differs and `same_audio` is false (the file may have been changed outside the
// program), the acoustic data may be the old audio's: it goes, for the next scan to make anew.
// The scan reads a changed file by a rule of its own (scan/content_pass.cpp): it makes the record
// anew, and takes acoustic data only from a record of the same content.
bool take_file_content(records::TrackV2& entry, const FileContent& now, bool same_audio);

// A track as a command's answer.
main::CommandResult track_reply(const records::TrackV2& track);

// A cache entry learns where its file is now and what it is there: path, name, size and time from
// `now` (a record made from the file as it lies).
inline void take_file_place(records::TrackV2& entry, const records::TrackV2& now) {
  entry.rel_path = now.rel_path;
  entry.abs_path = now.abs_path;
  entry.name = now.name;
  entry.size = now.size;
  entry.last_modified = now.last_modified;
}

}  // namespace audiary::library_edit
