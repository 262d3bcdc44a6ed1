#pragma once
// The shell openers (file manager, properties, web links), the small file commands and the deletion
// of one track to the trash. Every path from the page must lie inside the library root: a page that
// can name any file could otherwise write the user's start-up files or trash their documents.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "main/app_state.hpp"

namespace audiary::main {
class CommandTable;
}

namespace audiary::library_edit {

inline constexpr const char* kInvalidControlPath = "path contains invalid control characters";

std::expected<void, std::string> open_folder(main::AppState& state, std::string_view abs_path);
std::expected<void, std::string> open_file_properties(main::AppState& state, std::string_view abs_path);
// Only http, https, mailto and tel links are handed to the system.
std::expected<void, std::string> open_external_link(std::string_view url);

std::expected<void, std::string> ensure_dir(main::AppState& state, std::string_view path);
// A missing path is no error; a folder is not deleted.
std::expected<void, std::string> delete_file(main::AppState& state, std::string_view path);
// False for a missing path and for one the root check refuses.
bool file_exists(main::AppState& state, std::string_view path);
std::expected<std::string, std::string> read_text_file(main::AppState& state, std::string_view path);
// Replaced whole through a sibling file, so a failed write keeps the earlier content.
std::expected<void, std::string> write_text_file(main::AppState& state, std::string_view path, std::string_view content);

// The audio file to the trash, its .lrc and .txt companions first when `delete_lyric`.
std::expected<void, std::string> delete_track_to_trash(main::AppState& state, std::string_view abs_path,
                                                       bool delete_lyric);

void register_file_commands(main::CommandTable& table);

}  // namespace audiary::library_edit
