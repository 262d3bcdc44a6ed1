#pragma once
// Operating-system services behind one small interface; linux/ implements them with freedesktop
// services, a Windows implementation would sit beside it.
#include <filesystem>
#include <optional>

namespace audiary::platform {

// The per-user roaming application data folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config. Resolved at every call (GLib caches its own answer). nullopt when neither is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The running executable's path, nullopt when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

}  // namespace audiary::platform
