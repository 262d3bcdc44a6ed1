#pragma once
// The walk of a library folder for audio files, and the path rules that go with it.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace audiary::scan {

// mp3, wav, m4a, aac, ogg, flac, opus: the text after the last dot of the file name, ASCII letters
// lowered. A name without a dot, or whose only dot is its first character, has no extension.
bool is_audio_extension(const std::filesystem::path& path);

// The relative path of `file` under `root`: the components after the root's (compared whole, a
// trailing separator of the root ignored) joined by "/"; the whole of `file` when the root is not a
// leading run of its components. Lossy text.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& file);

// True when `dir` is the top folder of a mounted file system (its parent lies on another device, or
// it is its own parent), where the freedesktop trash of that mount lives.
bool is_mount_top(const std::filesystem::path& dir);

// ".Trash" and ".Trash-<digits>".
bool is_trash_folder_name(std::string_view name);

struct WalkError {
  std::filesystem::path path;  // the folder (or entry) that could not be read
  std::string message;         // the system's text
};

struct WalkOptions {
  // Leave out the trash folders directly below the root.
  bool skip_trash = false;
};

struct WalkResult {
  // Regular audio files (never links, FIFOs or devices): the root as given joined with the names
  // below it, depth first, entries in the order the file system lists them.
  std::vector<std::filesystem::path> files;
  // Folders that could not be opened or listed to the end. The walk goes on past each of them.
  std::vector<WalkError> errors;
};

// Walks `root` without following links. The folder `_data` directly below the root is never entered.
WalkResult walk_audio_files(const std::filesystem::path& root, const WalkOptions& options);

// The scan's walk: trash folders are left out when the root is the top of a mount. It removes nothing:
// a file named like a cut-off tag write's temporary may be the user's, and only the settle of the
// write's note can tell (library_edit::settle_pending_changes).
WalkResult collect_audio_files(const std::filesystem::path& root);

namespace walk_testing {
// Called with a folder's path right before the walker opens it (not for the root). Lets a test rename
// or remove the folder mid-walk. Set it only while no walk runs.
extern std::function<void(const std::filesystem::path&)> before_open_folder;
}  // namespace walk_testing

}  // namespace audiary::scan
