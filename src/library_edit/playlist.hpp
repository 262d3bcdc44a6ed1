#pragma once
// `add_track_to_playlist`: one track appended to <libraryRoot>/_playlists/<name>.m3u, one relative
// path a line, unless the playlist already holds it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

inline constexpr const char* kDefaultPlaylist = "默认播放列表";

// Errors: those of the library-root check, "create dir failed: {}", "file name should not contain
// path separators", "read playlist failed: {}", "write playlist failed: {}". The file is replaced whole,
// so a failed write keeps the playlist as it was.
std::expected<void, std::string> add_track_to_playlist(main::AppState& state, std::string_view abs_path,
                                                       const std::optional<std::string>& playlist_name);

void register_playlist_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
