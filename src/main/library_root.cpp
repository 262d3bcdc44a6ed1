#include "main/library_root.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json/value.hpp"

namespace audiary::main {

std::expected<void, std::string> set_library_root(AppState& state, std::string_view root) {
  std::filesystem::path p{std::string(root)};
  // An empty text, a missing path or a file are all "no folder".
  if (root.empty() || !fs::is_directory(p)) return std::unexpected(std::string("library root is not a directory"));
  auto canonical = fs::canonicalize(p);
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  auto lock = state.library_root.lock();
  if (!lock) return std::unexpected(lock.error());
  **lock = std::move(*canonical);
  return {};
}

std::expected<std::filesystem::path, std::string> library_root_copy(AppState& state) {
  auto lock = state.library_root.lock();
  if (!lock) return std::unexpected(lock.error());
  const std::optional<std::filesystem::path>& root = **lock;
  if (!root) return std::unexpected(std::string(kRootNotSet));
  return *root;
}

std::expected<HeldRoot, std::string> hold_library_root(AppState& state) {
  auto lock = state.library_root.lock();
  if (!lock) return std::unexpected(lock.error());
  if (!(**lock).has_value()) return std::unexpected(std::string(kRootNotSet));
  return HeldRoot(std::move(*lock));
}

bool path_under_root(const std::filesystem::path& canonical, const std::filesystem::path& root) {
  return fs::is_under(canonical, root);
}

std::expected<std::filesystem::path, std::string> check_path_under_root(std::string_view path,
                                                                         const std::filesystem::path& root) {
  auto canonical = fs::canonicalize(std::filesystem::path{std::string(path)});
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  if (!path_under_root(*canonical, root)) return std::unexpected(std::string(kPathNotUnderRoot));
  return std::move(*canonical);
}

std::expected<std::filesystem::path, std::string> check_entry_under_root(std::string_view path,
                                                                          const std::filesystem::path& root) {
  if (fs::holds_nul(path)) return std::unexpected(fmt::format("canonicalize failed: {}", fs::os_error_text(EINVAL)));
  const std::filesystem::path p{std::string(path)};
  auto parent = fs::canonicalize(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
  if (!parent) return std::unexpected(fmt::format("canonicalize failed: {}", parent.error()));
  const std::filesystem::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string(kPathNotUnderRoot));
  std::filesystem::path entry = *parent / name;
  if (!path_under_root(entry, root)) return std::unexpected(std::string(kPathNotUnderRoot));
  return entry;
}

std::expected<std::filesystem::path, std::string> require_stored_root(AppState& state, std::string_view library_root) {
  auto stored = library_root_copy(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (fs::holds_nul(library_root)) return std::unexpected(std::string(kPathNotUnderRoot));
  auto canonical = fs::canonicalize(std::filesystem::path{std::string(library_root)});
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  if (*canonical != *stored) return std::unexpected(std::string(kPathNotUnderRoot));
  return std::move(*stored);
}

void register_library_root_commands(CommandTable& table) {
  table.add({"pick_library_dir", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto chosen = ctx.app.pick_folder("Choose Music Library Folder");
               return reply_value(chosen ? json::Value(*chosen) : json::Value(nullptr));
             }});
}

}  // namespace audiary::main
