#pragma once
// Operating-system services behind one small interface; linux/ implements them with freedesktop
// services, a Windows implementation would sit beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace audiary::platform {

// The per-user roaming application data folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Resolved at every call (GLib caches its own answer). nullopt when neither is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The user's home folder ($HOME), nullopt when it is not known.
std::optional<std::filesystem::path> home_dir();

// The running executable's path, nullopt when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

// Moves one file (or link, or folder) to the user's trash so that it can be restored from the file
// manager. The named entry itself goes: the path is not canonicalised and a link is trashed, never its
// target. Never falls back to deleting. The error is the system's own text.
std::expected<void, std::string> move_to_trash(const std::filesystem::path& p);

// Shows the file or folder selected in the user's file manager. The request is sent without waiting
// for the file manager, so a slow or stuck one never holds the caller up; its failure is only logged.
// When no file manager can be reached, the folder holding the path is opened with the system's default
// handler instead (nothing selected). The error is the system's own text.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& p);

// Opens the file manager's properties dialog of the file, without waiting for it. The error is the
// system's own text (no session bus, or no file manager on it).
std::expected<void, std::string> show_file_properties(const std::filesystem::path& p);

// Hands a URI unchanged to the system's default handler for its scheme, as one argument and never
// through a command interpreter. The error is the system's own text.
std::expected<void, std::string> open_uri(std::string_view uri);

// The scheme of a URI in lower-case ASCII; none when the text does not begin with one.
std::optional<std::string> uri_scheme(std::string_view uri);

}  // namespace audiary::platform
