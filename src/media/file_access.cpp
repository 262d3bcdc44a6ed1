/*
 * Copies the library root out of shared state with either a waiting or a non-waiting lock. It also
 * canonicalizes request paths and compares header names without regard to ASCII case.
 */
#include "media/file_access.hpp"

#include "common/fs.hpp"

namespace audiary::media {

namespace {

// Works with the guard from either lock() or try_lock(); a failed guard and an empty stored path
// both give none.
template <class Lock>
std::optional<std::filesystem::path> root_in(const Lock& lock) {
  if (!lock) return std::nullopt;
  std::optional<std::filesystem::path> root = **lock;
  if (root && root->empty()) return std::nullopt;
  return root;
}

}  // namespace

std::optional<std::filesystem::path> copy_library_root(main::AppState& state) {
  return root_in(state.library_root.lock());
}

std::optional<std::optional<std::filesystem::path>> try_copy_library_root(main::AppState& state) {
  auto lock = state.library_root.try_lock();
  // The outer none means the lock is busy; the inner none means there is no usable root.
  if (!lock) return std::nullopt;
  return root_in(*lock);
}

std::expected<std::filesystem::path, std::string> canonicalize_request_path(std::string_view path) {
  return fs::canonicalize(std::filesystem::path(std::string(path)));
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace audiary::media
