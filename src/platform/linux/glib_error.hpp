#pragma once
// GLib's error texts as our error strings.
#include <glib.h>

#include <string>

namespace audiary::platform {

// The message of `err`, which is freed; "unknown error" when GLib gave none.
inline std::string take_error_text(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

}  // namespace audiary::platform
