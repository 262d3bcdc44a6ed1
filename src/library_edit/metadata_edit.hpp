#pragma once
// `update_track_metadata`: title, artist and album written into a track's own tag, and its file (with
// the lyric file of the same stem) renamed inside its folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library_edit/tag_write.hpp"
#include "library_records/track.hpp"
#include "main/app_state.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

struct MetadataEdit {
  std::string abs_path;
  TagEdits tags;
  std::optional<std::string> file_name;  // none, empty or white space: no rename
};

// The path a rename to `file_name` gives the file at `current`, or none when there is nothing to
// rename. A name whose text after the last dot is not an audio extension gets the current extension
// appended ("Vol. 2" -> "Vol. 2.mp3"). Errors: "file name should not contain path separators",
// "file name contains invalid control characters", "file name should not change the file extension".
std::expected<std::optional<std::filesystem::path>, std::string> renamed_path(
    const std::filesystem::path& current, const std::optional<std::string>& file_name);

// Checks the new names first (nothing changes when one is taken), writes the tag on the current path,
// renames the file and its lyric file, and answers the track as the file now is, with the id, the
// acoustic id and the duration that library.json holds under the old relative path (without an entry
// the id is the digest of the new one). Holds the library root's lock throughout. The library file's
// entry of the old path (when there is one) is brought up to date and keeps its id, so that the
// user's tags still find a renamed track; what the command is about to change is noted first
// (PendingChange), so that a kill at any point leaves the entry to be read again from the file.
std::expected<records::TrackV2, std::string> update_track_metadata(main::AppState& state,
                                                                   const MetadataEdit& edit);

void register_metadata_commands(main::CommandTable& table);

namespace metadata_testing {
// Called after the tag is written and before the renames; lets a test take a name in between. Set it
// only while no edit runs.
extern std::function<void()> before_renames;
enum class Step {
  noted,           // the change is noted; nothing is touched yet
  tag_written,     // the tag is in the file
  entry_recorded,  // the entry's change is in the journal; no rename yet
  audio_renamed,   // the audio file has its new name, its lyric file not yet
  applied,         // the renames are done and the entry changed; the note is still there
};
// Called at each step of an edit. Set it only while no edit runs.
extern std::function<void(Step)> at;
}  // namespace metadata_testing

}  // namespace audiary::library_edit
