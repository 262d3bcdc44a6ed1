#include <gio/gio.h>

#include <cerrno>

#include "common/fs.hpp"
#include "platform/linux/glib_error.hpp"
#include "platform/platform.hpp"

namespace audiary::platform {

std::expected<void, std::string> open_uri(std::string_view uri) {
  // GLib takes a C string: a text holding NUL would be cut short and another URI opened.
  if (fs::holds_nul(uri)) return std::unexpected(fs::os_error_text(EINVAL));
  const std::string text(uri);
  GError* err = nullptr;
  // The handler's Exec line gets the URI as one argument; no shell is involved.
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) return {};
  return std::unexpected(take_error_text(err));
}

std::optional<std::string> uri_scheme(std::string_view uri) {
  if (fs::holds_nul(uri)) return std::nullopt;
  const std::string text(uri);
  char* scheme = g_uri_parse_scheme(text.c_str());
  if (scheme == nullptr) return std::nullopt;
  char* lower = g_ascii_strdown(scheme, -1);
  std::string out(lower);
  g_free(lower);
  g_free(scheme);
  return out;
}

}  // namespace audiary::platform
