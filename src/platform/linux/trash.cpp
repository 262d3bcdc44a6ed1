#include <gio/gio.h>

#include "platform/linux/glib_error.hpp"
#include "platform/platform.hpp"

namespace audiary::platform {

std::expected<void, std::string> move_to_trash(const std::filesystem::path& p) {
  // The freedesktop trash through GIO: a .trashinfo beside the file in the trash of the file's own
  // mount (or $XDG_DATA_HOME/Trash), with no D-Bus round trip.
  GFile* file = g_file_new_for_path(p.c_str());
  GError* err = nullptr;
  const bool ok = g_file_trash(file, nullptr, &err);
  g_object_unref(file);
  if (ok) return {};
  return std::unexpected(take_error_text(err));
}

}  // namespace audiary::platform
