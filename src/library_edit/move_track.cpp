#include "library_edit/move_track.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_store/library_store.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {

std::expected<records::TrackV2, std::string> move_track_to_directory(main::AppState& state,
                                                                     std::string_view abs_path,
                                                                     std::string_view target_dir) {
  auto held = main::hold_root_for_path(state, abs_path);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::filesystem::path& root = held->root.path();
  const std::filesystem::path& source = held->path;

  auto target = fs::canonicalize(std::filesystem::path{std::string(target_dir)});
  if (!target) return std::unexpected("canonicalize target failed: " + target.error());
  if (!main::path_under_root(*target, root)) return std::unexpected(std::string("target directory not under library root"));
  if (!fs::is_directory(*target)) return std::unexpected(std::string("target path is not a directory"));
  if (!source.has_filename()) return std::unexpected(std::string("invalid file name"));
  const std::filesystem::path moved = *target / source.filename();

  // Rename keeps the size, time and content: the answer and the entry are made from the file as it
  // lies now, so the entry's change can be in the journal before the file moves.
  auto facts = file_facts(source);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const std::string rel_path = relative_library_path(root, moved);
  const scan::TrackTags tags = scan::read_track_tags(source);

  records::TrackV2 t;
  t.id = records::compute_track_id(rel_path);
  t.name = scan::display_name(moved);
  t.rel_path = rel_path;
  t.abs_path = text::path_to_text(moved);
  t.size = facts->size;
  t.last_modified = file_time_to_epoch_ms(facts->modified);
  t.title = tags.title;
  t.artist = tags.artist;
  t.album = tags.album;
  t.source = "scanned";
  t.version = 1;

  // The entry keeps its id, content hash and acoustic data; it learns where the file is now. A file
  // changed outside the program since its entry was made (a rare case, so hashed under the owner's
  // lock) is read again: taking only its new size and time would make every later scan take the old
  // hash and texts as current. Should that read fail, the entry keeps its old size and time, and the
  // next scan reads the file.
  const std::string old_rel_path = relative_library_path(root, source);
  auto updated = library_store::update_library_entry(
      root, old_rel_path, source,
      [&](records::TrackV2& entry) {
        const std::uint64_t size = entry.size, modified = entry.last_modified;
        bool unread = false;
        if (entry.size != t.size || entry.last_modified != t.last_modified) {
          // Changed outside the program: other content may be other audio.
          auto hash = records::compute_file_hash(source);
          unread = !hash;
          if (hash) take_file_content(entry, {t.size, t.last_modified, std::move(*hash), tags}, false);
        }
        t.acoust_id = entry.acoust_id;
        t.file_hash = entry.file_hash;
        take_file_place(entry, t);
        if (unread) {
          entry.size = size;
          entry.last_modified = modified;
        }
      },
      [&]() -> std::expected<void, std::string> {
        // Into the folder it already lies in, the file simply stays.
        if (auto r = fs::rename_noreplace(source, moved); !r)
          return std::unexpected("move file failed: " + r.error());
        const auto lyric = companion_file(source, ".lrc");
        if (entry_exists(lyric)) (void)fs::rename_noreplace(lyric, companion_file(moved, ".lrc"));
        return {};
      });
  if (!updated) return std::unexpected(std::move(updated.error()));
  bool from_cache = false;
  if (updated->cache_error) log_line(fmt::format("[ERROR] {}", *updated->cache_error));
  if (updated->has_file) {
    log_line(
        fmt::format("[DEBUG] 查找缓存: old_rel_path='{}', cache中有{}条记录", old_rel_path, updated->tracks));
    if (updated->index) {
      log_line(fmt::format("[DEBUG] 找到缓存记录，索引: {}", *updated->index));
      from_cache = true;
    } else {
      log_line("[DEBUG] 缓存中未找到记录，需要计算 file_hash");
    }
  }
  if (!from_cache) {
    auto hash = records::compute_file_hash(moved);
    if (!hash) return std::unexpected(std::move(hash.error()));
    t.file_hash = std::move(*hash);
  }
  return t;
}

void register_move_commands(main::CommandTable& table) {
  table.add({"move_track_to_directory", main::Mode::Sync, [](main::CommandContext& ctx) -> main::CommandResult {
               auto abs_path = ctx.args.text("absPath");
               if (!abs_path) return std::unexpected(abs_path.error());
               auto target_dir = ctx.args.text("targetDir");
               if (!target_dir) return std::unexpected(target_dir.error());
               auto track = move_track_to_directory(ctx.state, *abs_path, *target_dir);
               if (!track) return std::unexpected(track.error());
               return track_reply(*track);
             }});
}

}  // namespace audiary::library_edit
