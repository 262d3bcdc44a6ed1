/*
 * Keeps the library root in AppState and checks paths from the page against it. set_library_root
 * is the only writer: it stores the canonical folder under the state's lock, then copies the
 * registered open steps under their own mutex and runs them with neither lock held. Readers either
 * copy the root and release the lock at once, or keep the lock for as long as a HeldRoot or
 * RootedPath lives, so the root cannot change between a check and the work on that path. The
 * checks canonicalise in three ways: the whole path, the parent plus the entry's own name, or the
 * deepest existing folder plus the missing names.
 */
#include "main/library_root.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"

namespace audiary::main {

namespace {

// Steps are plain function pointers, so equality below compares addresses.
struct OpenSteps {
  std::mutex m;
  std::vector<LibraryOpenStep> steps;
};

OpenSteps& open_steps() {
  static auto* s = new OpenSteps;  // never destroyed: a step may still run while the process exits
  return *s;
}

}  // namespace

void add_library_open_step(LibraryOpenStep step) {
  OpenSteps& s = open_steps();
  std::lock_guard l(s.m);
  // A step added again is dropped, keeping its first position in the run order.
  if (std::find(s.steps.begin(), s.steps.end(), step) == s.steps.end()) s.steps.push_back(step);
}

std::expected<void, std::string> set_library_root(AppState& state, std::string_view root) {
  std::filesystem::path p{std::string(root)};
  // An empty text, a missing path or a file are all "no folder".
  if (root.empty() || !fs::is_directory(p)) return std::unexpected(std::string("library root is not a directory"));
  auto canonical = fs::canonicalize(p);
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  // Copied before the move below empties `canonical`, because the steps need the path after the
  // root's lock is released.
  const std::filesystem::path stored = *canonical;
  {
    auto lock = state.library_root.lock();
    if (!lock) return std::unexpected(lock.error());
    **lock = std::move(*canonical);
  }
  // Steps are copied under the mutex and run after both locks are gone, so a step may read the
  // root or register another step without blocking on a lock this thread already holds.
  std::vector<LibraryOpenStep> steps;
  {
    OpenSteps& s = open_steps();
    std::lock_guard l(s.m);
    steps = s.steps;
  }
  // Steps return nothing, so the root counts as set whatever a step runs into.
  for (LibraryOpenStep step : steps) step(stored);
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
  // The lock moves into the HeldRoot, so the root stays locked until that HeldRoot is destroyed.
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
  // A bare name such as "song.mp3" has no parent path, so the working folder stands in as its
  // parent.
  auto parent = fs::canonicalize(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
  if (!parent) return std::unexpected(fmt::format("canonicalize failed: {}", parent.error()));
  const std::filesystem::path name = p.filename();
  // "music/" has an empty filename and "music/.." has "..", so neither names a single entry inside
  // the canonical parent.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string(kPathNotUnderRoot));
  std::filesystem::path entry = *parent / name;
  if (!path_under_root(entry, root)) return std::unexpected(std::string(kPathNotUnderRoot));
  return entry;
}

std::expected<std::filesystem::path, std::string> check_file_entry_under_root(std::string_view path,
                                                                               const std::filesystem::path& root) {
  auto entry = check_entry_under_root(path, root);
  if (!entry) return entry;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder passes as an entry; a missing
  // entry reports not_found through `ec` and also passes.
  if (std::filesystem::symlink_status(*entry, ec).type() == std::filesystem::file_type::directory)
    return std::unexpected(std::string("path is not a file"));
  return entry;
}

std::expected<std::filesystem::path, std::string> check_new_path_under_root(std::string_view path,
                                                                             const std::filesystem::path& root) {
  if (fs::holds_nul(path)) return std::unexpected(fmt::format("canonicalize failed: {}", fs::os_error_text(EINVAL)));
  std::filesystem::path existing{std::string(path)};
  std::vector<std::filesystem::path> missing;  // innermost first
  for (;;) {
    // A trailing separator leaves an empty filename, so the path is shortened to the folder it
    // names before it is tested.
    if (!existing.has_filename() && existing.has_relative_path()) {
      existing = existing.parent_path();  // "a/b/" names a/b
      continue;
    }
    struct stat st;
    // lstat counts a dangling link as existing, so the loop stops there and the full check then
    // fails to canonicalise it.
    if (::lstat(existing.c_str(), &st) == 0) break;
    // Anything but a missing entry (a file on the way, a loop) fails as the full check words it.
    if (errno != ENOENT) return check_path_under_root(existing.native(), root);
    missing.push_back(existing.filename());
    // An absolute path that has climbed to its root has nothing left to strip.
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
    // A relative path whose first name is missing is based on the working folder.
    if (existing.empty()) {
      existing = ".";
      break;
    }
  }
  // The whole path exists, so links in it are resolved by the full check.
  if (missing.empty()) return check_path_under_root(path, root);
  auto base = fs::canonicalize(existing);
  if (!base) return std::unexpected(fmt::format("canonicalize failed: {}", base.error()));
  // For "lib/new/sub/f.txt" with only "lib" existing, `missing` holds f.txt, sub, new; walking it
  // backwards appends new, sub, then f.txt to the canonical "lib".
  std::filesystem::path out = std::move(*base);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // "new/../x" would be created somewhere else than it reads.
    if (*it == "." || *it == "..") return std::unexpected(std::string(kPathNotUnderRoot));
    out /= *it;
  }
  if (!path_under_root(out, root)) return std::unexpected(std::string(kPathNotUnderRoot));
  return out;
}

std::expected<RootedPath, std::string> hold_root_for_path(AppState& state, std::string_view path) {
  auto canonical = fs::canonicalize(std::filesystem::path{std::string(path)});
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  // Tested before the root's lock is taken, so a bad path never holds the lock.
  if (!text::is_valid_utf8(canonical->native()))
    return std::unexpected(std::string("file path contains invalid UTF-8 characters"));
  auto held = hold_library_root(state);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!path_under_root(*canonical, held->path())) return std::unexpected(std::string(kPathNotUnderRoot));
  return RootedPath{std::move(*held), std::move(*canonical)};
}

std::expected<std::filesystem::path, std::string> require_stored_root(AppState& state, std::string_view library_root) {
  auto stored = library_root_copy(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (fs::holds_nul(library_root)) return std::unexpected(std::string(kPathNotUnderRoot));
  auto canonical = fs::canonicalize(std::filesystem::path{std::string(library_root)});
  if (!canonical) return std::unexpected(fmt::format("canonicalize failed: {}", canonical.error()));
  // Exact equality: a subfolder of the stored root is refused just like an unrelated folder.
  if (*canonical != *stored) return std::unexpected(std::string(kPathNotUnderRoot));
  return std::move(*stored);
}

std::filesystem::path folder_picker_start(AppState& state) {
  if (auto root = library_root_copy(state); root && fs::is_directory(*root)) return std::move(*root);
  // Used when no root is set, the state is poisoned, or the stored folder is gone; the path is
  // empty when no home folder is known.
  return platform::home_dir().value_or(std::filesystem::path());
}

void register_library_root_commands(CommandTable& table) {
  table.add({"pick_library_dir", Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto chosen =
                   ctx.app.pick_folder("Choose Music Library Folder", folder_picker_start(ctx.state));
               // A cancelled picker answers JSON null rather than an error.
               return reply_value(chosen ? json::Value(*chosen) : json::Value(nullptr));
             }});
}

}  // namespace audiary::main
