#include "library_edit/playlist.hpp"

#include <cerrno>
#include <vector>

#include "common/fs.hpp"
#include "library_edit/track_files.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {
namespace {

// Lines split at line feeds, a carriage return before one dropped; no empty line after a final one.
std::vector<std::string_view> playlist_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool names_another_folder(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return true;
  // A drive prefix ("C:x") would leave the folder on the system the playlists were first kept on.
  const auto c = name.size() >= 2 ? name[0] : '\0';
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && name[1] == ':';
}

}  // namespace

std::expected<void, std::string> add_track_to_playlist(main::AppState& state, std::string_view abs_path,
                                                       const std::optional<std::string>& playlist_name) {
  auto held = main::hold_root_for_path(state, abs_path);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::filesystem::path& root = held->root.path();
  const std::filesystem::path folder = root / "_playlists";
  // Neither the folder nor the file is taken through a link: one planted there would send the write
  // out of the library.
  if (auto made = fs::open_folder_under(root, "_playlists", true); !made)
    return std::unexpected("create dir failed: " + made.error());

  const std::string name = scan::replace_control_chars(playlist_name.value_or(kDefaultPlaylist));
  if (names_another_folder(name)) return std::unexpected(std::string("file name should not contain path separators"));
  const std::filesystem::path file = folder / (name + ".m3u");
  const std::string entry = relative_library_path(root, held->path);

  auto lock = fs::lock_path(file);
  // Read as it is written: a link there is refused, not followed, or a playlist outside the library
  // that already lists the track would answer success with nothing written.
  std::string text;
  auto read = fs::read_text_file_under(root, std::filesystem::path("_playlists") / file.filename());
  if (read) {
    text = std::move(*read);
  } else if (read.error().err != ENOENT) {
    return std::unexpected("read playlist failed: " + read.error().text);
  }
  const auto lines = playlist_lines(text);
  for (const auto line : lines)
    if (line == entry) return {};
  std::string out;
  out.reserve(text.size() + entry.size() + 2);
  for (const auto line : lines) {
    out += line;
    out += '\n';
  }
  out += entry;
  out += '\n';
  if (auto w = fs::write_file_atomic_under(root, std::filesystem::path("_playlists") / file.filename(), out); !w)
    return std::unexpected("write playlist failed: " + w.error());
  return {};
}

void register_playlist_commands(main::CommandTable& table) {
  table.add({"add_track_to_playlist", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto path = ctx.args.text("absPath");
               if (!path) return std::unexpected(path.error());
               auto name = ctx.args.optional_text("playlistName");
               if (!name) return std::unexpected(name.error());
               if (auto added = add_track_to_playlist(ctx.state, *path, *name); !added)
                 return std::unexpected(added.error());
               return std::string("true");
             }});
}

}  // namespace audiary::library_edit
