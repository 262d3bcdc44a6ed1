/*
 * Carries out the page's file commands: opening folders, file properties and links, creating
 * folders, deleting, checking and reading files, writing text files and moving tracks to the
 * trash. Each path is checked against the stored library root before any file system work. Which
 * check is used depends on the command. Existing paths use the plain form, paths that may not
 * exist yet use the new-path form, and deletions use the entry forms, which keep a final name that
 * is a link. `register_file_commands` makes each of these a synchronous command whose answer is
 * null, true/false or the file's text.
 */
#include "library_edit/file_commands.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json/value.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_edit/track_files.hpp"
#include "library_store/library_store.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "platform/platform.hpp"

namespace audiary::library_edit {
namespace {

using Check = std::expected<std::filesystem::path, std::string> (*)(std::string_view, const std::filesystem::path&);

// The stored root, then the given form of the root check on `path`.
std::expected<std::filesystem::path, std::string> under_root(main::AppState& state, std::string_view path, Check check) {
  // A root that cannot be read, for example one not yet set, returns its error unchanged before
  // the check runs.
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  return check(path, *root);
}

std::expected<void, std::string> create_folders(const std::filesystem::path& p) {
  std::error_code ec;
  // An existing folder is not an error for create_directories; only a real failure is reported.
  std::filesystem::create_directories(p, ec);
  if (ec) return std::unexpected("create dir failed: " + fs::os_error_text(ec));
  return {};
}

// The schemes are compared exactly as uri_scheme returns them.
constexpr std::array<std::string_view, 4> kLinkSchemes = {"http", "https", "mailto", "tel"};

}  // namespace

std::expected<void, std::string> open_folder(main::AppState& state, std::string_view abs_path) {
  // Control characters are refused before the root is read, so such a path gets this error even
  // when no root is set.
  if (text::contains_control(abs_path)) return std::unexpected(std::string(kInvalidControlPath));
  auto path = under_root(state, abs_path, &main::check_path_under_root);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto shown = platform::show_in_file_manager(*path); !shown)
    return std::unexpected("failed to open folder: " + shown.error());
  return {};
}

std::expected<void, std::string> open_file_properties(main::AppState& state, std::string_view abs_path) {
  if (text::contains_control(abs_path)) return std::unexpected(std::string(kInvalidControlPath));
  const std::filesystem::path given{std::string(abs_path)};
  // Both tests run on the path as given and before the root check, so a folder gets "path is not a
  // file".
  if (!fs::exists(given) || fs::is_directory(given)) return std::unexpected(std::string("path is not a file"));
  auto path = under_root(state, abs_path, &main::check_path_under_root);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto shown = platform::show_file_properties(*path); !shown)
    return std::unexpected("failed to open properties: " + shown.error());
  return {};
}

std::expected<void, std::string> open_external_link(std::string_view url) {
  const auto scheme = platform::uri_scheme(url);
  bool allowed = false;
  // A URL with no scheme never matches, so it is refused.
  for (auto s : kLinkSchemes) allowed = allowed || (scheme && *scheme == s);
  // Other schemes (file:, a custom handler's) would let the page open or run things on this machine.
  if (!allowed) return std::unexpected(std::string("Failed to open URL: only http, https, mailto and tel links are opened"));
  if (auto opened = platform::open_uri(url); !opened) return std::unexpected("Failed to open URL: " + opened.error());
  return {};
}

std::expected<void, std::string> ensure_dir(main::AppState& state, std::string_view path) {
  // The new-path form, since the folder usually does not exist yet.
  auto target = under_root(state, path, &main::check_new_path_under_root);
  if (!target) return std::unexpected(std::move(target.error()));
  return create_folders(*target);
}

std::expected<void, std::string> delete_file(main::AppState& state, std::string_view path) {
  // A path that is already gone counts as deleted, and no root is needed for that answer.
  if (!fs::exists(std::filesystem::path{std::string(path)})) return {};
  auto entry = under_root(state, path, &main::check_entry_under_root);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // unlink, not remove: a folder is refused (EISDIR) rather than deleted when empty.
  if (::unlink(entry->c_str()) != 0) return std::unexpected("delete file failed: " + fs::os_error_text(errno));
  return {};
}

bool file_exists(main::AppState& state, std::string_view path) {
  // Every failure, whether the root is unset, the path is outside it or the file is missing,
  // answers false rather than an error.
  return under_root(state, path, &main::check_path_under_root).has_value();
}

std::expected<std::string, std::string> read_text_file(main::AppState& state, std::string_view path) {
  auto file = under_root(state, path, &main::check_path_under_root);
  if (!file) return std::unexpected(std::move(file.error()));
  auto text = fs::read_text_file(*file);
  if (!text) return std::unexpected("read file failed: " + text.error());
  return std::move(*text);
}

std::expected<void, std::string> write_text_file(main::AppState& state, std::string_view path,
                                                 std::string_view content) {
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  // The new-path check must pass. The entry check may fail for a file that does not exist yet, and
  // the target is then used.
  auto target = main::check_new_path_under_root(path, *root);
  if (!target) return std::unexpected(std::move(target.error()));
  // Written as the page named it, not where a link there leads: the entry form keeps a final name that
  // is a link, and the writer refuses any link on the way (also one planted after the check).
  auto entry = main::check_entry_under_root(path, *root);
  // With root /music and path /music/a/b.txt, rel is a/b.txt and the parent folder a is opened
  // under the root.
  const auto rel = (entry ? *entry : *target).lexically_relative(*root);
  if (auto made = fs::open_folder_under(*root, rel.parent_path(), true); !made)
    return std::unexpected("create dir failed: " + made.error());
  // The text goes to the root-relative name in one atomic write, so a reader sees either the old
  // content or the new content.
  if (auto w = fs::write_file_atomic_under(*root, rel, content); !w)
    return std::unexpected("write file failed: " + w.error());
  return {};
}

std::expected<void, std::string> delete_track_to_trash(main::AppState& state, std::string_view abs_path,
                                                       bool delete_lyric) {
  // Unlike delete_file, a missing track is an error here.
  if (!fs::exists(std::filesystem::path{std::string(abs_path)})) return std::unexpected(std::string("file does not exist"));
  auto root = main::library_root_copy(state);
  if (!root) return std::unexpected(std::move(root.error()));
  // The entry itself, so that "link/../x" trashes the file that was checked and a link goes, not its target.
  auto entry = main::check_file_entry_under_root(abs_path, *root);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Lyrics are looked for only when the entry has a folder and a non-empty stem. Their paths come
  // from companion_file with .lrc and .txt beside the track.
  if (delete_lyric && entry->has_parent_path() && !entry->filename().stem().empty()) {
    for (std::string_view ext : {".lrc", ".txt"}) {
      const auto lyric = companion_file(*entry, ext);
      // A lyric file that cannot go stays; the track still goes.
      if (fs::exists(lyric)) (void)platform::move_to_trash(lyric);
    }
  }
  // Lyrics go first. If the track cannot be trashed, the error returns and the store is left as it
  // was.
  if (auto trashed = platform::move_to_trash(*entry); !trashed)
    return std::unexpected("failed to move to trash: " + trashed.error());
  // The next start must not list a file that is gone. The file went; where that cannot be recorded,
  // the answer says so.
  if (auto dropped = library_store::drop_library_entries(*root, {relative_library_path(*root, *entry)}); !dropped)
    return std::unexpected("保存缓存失败: " + dropped.error());
  return {};
}

void register_file_commands(main::CommandTable& table) {
  using main::CommandContext;
  using main::CommandResult;
  // Turns an empty success into a null answer and passes any error through.
  auto null_or_error = [](std::expected<void, std::string> r) -> CommandResult {
    if (!r) return std::unexpected(std::move(r.error()));
    return main::reply_null();
  };
  // Commands taking one path argument and answering null.
  struct PathCommand {
    const char* name;
    const char* key;
    std::expected<void, std::string> (*run)(main::AppState&, std::string_view);
  };
  // Each entry holds only literals and a function pointer, so the lambda captures its copy by
  // value.
  for (const PathCommand c : {PathCommand{"open_folder", "absPath", &open_folder},
                              PathCommand{"open_file_properties", "absPath", &open_file_properties},
                              PathCommand{"ensure_dir", "path", &ensure_dir},
                              PathCommand{"delete_file", "path", &delete_file}}) {
    table.add({c.name, main::Mode::Sync, [c, null_or_error](CommandContext& ctx) -> CommandResult {
                 auto path = ctx.args.text(c.key);
                 if (!path) return std::unexpected(path.error());
                 return null_or_error(c.run(ctx.state, *path));
               }});
  }
  table.add({"open_external_link", main::Mode::Sync, [null_or_error](CommandContext& ctx) -> CommandResult {
               auto url = ctx.args.text("url");
               if (!url) return std::unexpected(url.error());
               return null_or_error(open_external_link(*url));
             }});
  table.add({"file_exists", main::Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto path = ctx.args.text("path");
               if (!path) return std::unexpected(path.error());
               // The answer is raw JSON text, the bare literal true or false.
               return std::string(file_exists(ctx.state, *path) ? "true" : "false");
             }});
  table.add({"read_text_file", main::Mode::Sync, [](CommandContext& ctx) -> CommandResult {
               auto path = ctx.args.text("path");
               if (!path) return std::unexpected(path.error());
               auto text = read_text_file(ctx.state, *path);
               if (!text) return std::unexpected(text.error());
               // reply_value wraps the file text as a JSON string value, so the page receives it
               // as a string rather than raw JSON.
               return main::reply_value(json::Value(std::move(*text)));
             }});
  table.add({"write_text_file", main::Mode::Sync, [null_or_error](CommandContext& ctx) -> CommandResult {
               auto path = ctx.args.text("path");
               if (!path) return std::unexpected(path.error());
               auto content = ctx.args.text("content");
               if (!content) return std::unexpected(content.error());
               return null_or_error(write_text_file(ctx.state, *path, *content));
             }});
  table.add({"delete_track_to_trash", main::Mode::Sync, [null_or_error](CommandContext& ctx) -> CommandResult {
               auto path = ctx.args.text("absPath");
               if (!path) return std::unexpected(path.error());
               // deleteLyric must be present and boolean; anything else is an error before any
               // file is touched.
               auto lyric = ctx.args.boolean("deleteLyric");
               if (!lyric) return std::unexpected(lyric.error());
               return null_or_error(delete_track_to_trash(ctx.state, *path, *lyric));
             }});
}

}  // namespace audiary::library_edit
