/*
 * Finds the per-user config folder, the home folder and the running executable from the
 * environment and /proc, each answering nullopt when its source is unset, empty or unreadable.
 */
#include <cstdlib>
#include <system_error>

#include "platform/platform.hpp"

namespace audiary::platform {

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // A relative or empty XDG_CONFIG_HOME is ignored and the $HOME fallback is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return std::filesystem::path(home);
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The error_code overload reports failure through `ec` instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace audiary::platform
