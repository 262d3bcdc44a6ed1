#pragma once
// Folders for tests that move files to the freedesktop trash through GIO. They live in the build
// tree: GIO refuses to trash on a tmpfs, and the system's temporary folder may be one.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "support/temp_dir.hpp"

namespace audiary::test_support {

// A fresh folder "<prefix>-XXXXXX" in the build tree; the caller removes it.
inline std::filesystem::path make_build_tree_dir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::path(AUDIARY_BINARY_DIR) / (std::string(prefix) + "-XXXXXX")).native();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The user data folder whose Trash the process uses. GLib reads XDG_DATA_HOME once, at its first
// use: take trash_home() in a static initialiser, before any test runs.
class TrashHome {
 public:
  TrashHome() : data_(make_build_tree_dir("trash-home")) { ::setenv("XDG_DATA_HOME", data_.c_str(), 1); }
  ~TrashHome() {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
  TrashHome(const TrashHome&) = delete;
  TrashHome& operator=(const TrashHome&) = delete;
  const std::filesystem::path& data() const { return data_; }
  std::filesystem::path trashed(std::string_view name) const { return data_ / "Trash" / "files" / name; }

 private:
  std::filesystem::path data_;
};

inline TrashHome& trash_home() {
  static TrashHome h;
  return h;
}

}  // namespace audiary::test_support
