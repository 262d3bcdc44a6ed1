#pragma once
// `move_track_to_directory`: a track's file (with the lyric file of the same stem) moved to another
// folder of the library, and its entry in library.json brought up to date in place.
#include <expected>
#include <string>
#include <string_view>

#include "library_records/track.hpp"
#include "main/app_state.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

// The answer is sparse (no duration, format or bitrate; version 1): the page merges it into its own
// record. The cache entry keeps its id, content hash and acoustic id. Once the file has moved, trouble
// with library.json is logged and the answer is built as for a track the cache does not hold.
std::expected<records::TrackV2, std::string> move_track_to_directory(main::AppState& state,
                                                                     std::string_view abs_path,
                                                                     std::string_view target_dir);

void register_move_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
