#pragma once
// Operating-system services behind one small interface; linux/ implements them with freedesktop
// services, a Windows implementation would sit beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace audiary::platform {

// The per-user roaming application data folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Resolved at every call (GLib caches its own answer). nullopt when neither is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The running executable's path, nullopt when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

// Moves one file (or link, or folder) to the user's trash so that it can be restored from the file
// manager. The named entry itself goes: the path is not canonicalised and a link is trashed, never its
// target. Never falls back to deleting. The error is the system's own text.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& p);

}  // namespace audiary::platform
