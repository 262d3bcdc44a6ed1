#pragma once
// The library root held in AppState: the one writer, the lookup and the path check shared by every
// command that works on library files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "main/commands.hpp"

namespace audiary::main {

inline constexpr const char* kRootNotSet = "library root not set";
inline constexpr const char* kPathNotUnderRoot = "path not under library root";

// Stores the canonical form of an existing folder ("library root is not a directory",
// "canonicalize failed: {}", "state poisoned"), then runs the library's open steps on it.
std::expected<void, std::string> set_library_root(AppState& state, std::string_view root);

// A step run each time a library root is stored, before the commands use that library: a module
// whose commands note what they are about to change settles there what a killed run left. Steps run
// in the order added, outside the root's lock, and report their own trouble; a step added twice
// runs once.
using LibraryOpenStep = void (*)(const std::filesystem::path& canonical_root);
void add_library_open_step(LibraryOpenStep step);

// A copy of the stored root ("state poisoned", "library root not set"); the lock is released at once.
std::expected<std::filesystem::path, std::string> library_root_copy(AppState& state);

// The root with its lock held, for commands that work on the file they tested while no other
// command may change the root.
class HeldRoot {
 public:
  const std::filesystem::path& path() const { return **lock_; }

 private:
  friend std::expected<HeldRoot, std::string> hold_library_root(AppState& state);
  explicit HeldRoot(Guarded<std::optional<std::filesystem::path>>::Lock lock) : lock_(std::move(lock)) {}
  Guarded<std::optional<std::filesystem::path>>::Lock lock_;
};
std::expected<HeldRoot, std::string> hold_library_root(AppState& state);

// True when `canonical` lies inside `root`, whole components compared (the root itself included).
bool path_under_root(const std::filesystem::path& canonical, const std::filesystem::path& root);

// Canonicalises `path` and requires it inside `root`. Failures: "canonicalize failed: {}",
// "path not under library root".
std::expected<std::filesystem::path, std::string> check_path_under_root(std::string_view path,
                                                                         const std::filesystem::path& root);

// The entry form of the check, for commands that act on a directory entry itself (deleting, trashing):
// the parent folder's canonical path plus the entry's own name, so that a link is judged where it
// stands and never by its target, and "a/link/../b" cannot name one file to the check and another to
// the system. Refuses a name that is empty, "." or "..". Failures: "canonicalize failed: {}" (also for
// a text holding NUL), "path not under library root".
std::expected<std::filesystem::path, std::string> check_entry_under_root(std::string_view path,
                                                                          const std::filesystem::path& root);

// The entry form for commands that send a file away: a folder entry is refused too ("path is not a
// file"), since the root itself lies under the root and would take the whole library along.
std::expected<std::filesystem::path, std::string> check_file_entry_under_root(std::string_view path,
                                                                               const std::filesystem::path& root);

// The maybe-missing form, for commands that create what the path names (a file to write, folders to
// make): an existing entry is checked as check_path_under_root checks it; otherwise the deepest
// existing folder on the path is canonicalised and the missing names are appended as they stand, each
// a plain name (not "." or ".."), so that what gets created is what was checked. Failures:
// "canonicalize failed: {}" (also for a text holding NUL, and for a link that leads nowhere),
// "path not under library root".
std::expected<std::filesystem::path, std::string> check_new_path_under_root(std::string_view path,
                                                                             const std::filesystem::path& root);

// A canonical path inside the root, with the root's lock held for as long as the answer lives.
struct RootedPath {
  HeldRoot root;
  std::filesystem::path path;
};
// The check of commands that change a track's file, in this order: canonicalise the path
// ("canonicalize failed: {}"), require it to be UTF-8 text ("file path contains invalid UTF-8
// characters"), take the root's lock ("state poisoned", "library root not set"), require the path
// inside the root ("path not under library root").
std::expected<RootedPath, std::string> hold_root_for_path(AppState& state, std::string_view path);

// For commands whose `libraryRoot` argument comes from the page: the text, canonicalised, must be the
// stored root itself, so that a page cannot make them read or write another folder's files. Answers
// the stored root. Failures: "state poisoned", "library root not set", "canonicalize failed: {}" (a
// missing folder), "path not under library root" (another folder, or a text holding NUL).
std::expected<std::filesystem::path, std::string> require_stored_root(AppState& state, std::string_view library_root);

void register_library_root_commands(CommandTable& table);

}  // namespace audiary::main
