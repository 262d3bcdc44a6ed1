// Batch deletion of duplicate copies, their user tags carried over to the kept copies first.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/json/writer.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/rules.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "platform/platform.hpp"
#include "scan/walk.hpp"

namespace audiary::duplicates {

namespace duplicates_testing {
std::function<std::expected<void, std::string>(const std::filesystem::path&)> move_to_trash =
    [](const std::filesystem::path& p) { return platform::move_to_trash(p); };
std::function<void(BatchStep, std::size_t)> batch_step;
}  // namespace duplicates_testing

namespace {

namespace stdfs = std::filesystem;
using library_edit::LibraryStateV1;

// One entry of the merge: the tags of the removed copy's track go to the kept copy's.
struct Merge {
  std::string path;  // the merge key, as sent
  std::string removed_id, kept_id;
};

// The merge entries whose path has a record in the library file (the id of its first one); an entry
// without one changes nothing.
std::vector<Merge> merge_plan(const std::string& root, const std::vector<std::pair<std::string, std::string>>& merge_for) {
  std::vector<Merge> plan;
  library_store::with_library_file(stdfs::path(root), [&](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) return;
    std::unordered_map<std::string_view, const std::string*> first_id;
    for (const auto& t : v.cache.tracks) first_id.try_emplace(t.abs_path, &t.id);
    for (const auto& [path, kept_id] : merge_for) {
      if (auto it = first_id.find(path); it != first_id.end()) plan.push_back({path, *it->second, kept_id});
    }
  });
  return plan;
}

void reach(duplicates_testing::BatchStep step, std::size_t index) {
  if (duplicates_testing::batch_step) duplicates_testing::batch_step(step, index);
}

// True when the folder holds another audio file of this stem that stays: the lyric files then belong
// to it as much as to the file going.
bool lyrics_shared_with_kept_copy(const stdfs::path& entry, const std::string& stem,
                                  const std::set<std::string>& going) {
  std::error_code ec;
  stdfs::directory_iterator it(entry.parent_path(), ec);
  // A folder that cannot be listed keeps its lyric files: nothing is lost.
  if (ec) return true;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    const stdfs::path& other = it->path();
    if (other.filename() == entry.filename() || !scan::is_audio_extension(other)) continue;
    if (name_stem(text::path_to_text(other.filename())) != stem) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (!going.contains(other.native())) return true;
  }
  return false;
}

}  // namespace

main::CommandResult batch_delete_tracks(main::AppState& state, const BatchDeleteRequest& request) {
  // Only the stored library: any script in the page could otherwise send any file of the user's to
  // the trash.
  auto root = main::require_stored_root(state, request.library_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string root_text = root->native();
  std::vector<std::string> errors;
  std::vector<std::string> moved;

  std::optional<std::unique_lock<std::mutex>> tags_lock;
  std::optional<LibraryStateV1> tags;
  std::vector<Merge> merges;
  if (request.merge_tags_for && !request.merge_tags_for->empty()) {
    tags_lock.emplace(fs::lock_path(library_edit::tag_state_file(root_text)));
    auto read = library_edit::read_tag_state_file(root_text);
    // A tag file that is there but unusable stops the command before anything moves: deleting the
    // copies anyway would lose the tags that were to be carried over.
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      tags = std::move(**read);
      merges = merge_plan(root_text, *request.merge_tags_for);
    }
  }

  // The entries that go, as the root check names them, to tell a kept copy's lyric files.
  std::set<std::string> going;
  std::unordered_map<std::string_view, const Merge*> merge_of;
  for (const auto& m : merges) merge_of.try_emplace(m.path, &m);
  std::vector<library_edit::PendingPath> noted;
  for (const auto& path : request.abs_paths) {
    if (auto entry = main::check_entry_under_root(path, *root)) going.insert(entry->native());
    auto file = main::check_file_entry_under_root(path, *root);
    if (!file) continue;
    library_edit::PendingPath p{scan::relative_path(*root, *file), false, std::nullopt, std::nullopt};
    if (auto it = merge_of.find(path); it != merge_of.end() && it->second->removed_id != it->second->kept_id) {
      p.tags_from = it->second->removed_id;
      p.tags_to = it->second->kept_id;
    }
    noted.push_back(std::move(p));
  }
  // The note, made before the first file moves, makes each file's move the moment its records
  // change: after a kill at any point the next open of the library drops the entries of the files
  // that went and hands their tags over, and nothing else. The records themselves are written once
  // for the whole batch (a flush for each file would cost more than its move).
  auto noted_change = library_edit::PendingChange::note(*root, std::move(noted));
  if (!noted_change) return std::unexpected(std::move(noted_change.error()));
  library_edit::PendingChange pending = std::move(*noted_change);
  bool recorded = true;
  reach(duplicates_testing::BatchStep::noted, 0);
  std::set<std::string> moved_paths;
  std::vector<std::string> gone_rel_paths;
  for (std::size_t i = 0; i < request.abs_paths.size(); ++i) {
    const std::string& path = request.abs_paths[i];
    if (!fs::exists(stdfs::path(path))) {
      errors.push_back(fmt::format("{}: 文件不存在", path));
      continue;
    }
    auto entry = main::check_file_entry_under_root(path, *root);
    if (!entry) {
      errors.push_back(fmt::format("{}: {}", path, entry.error()));
      continue;
    }
    const stdfs::path given(path);
    const std::string stem(name_stem(text::path_to_text(given.filename())));
    // Told before the file moves: whether another copy of the stem stays is a question of the folder
    // as it was.
    const bool lyrics_go = request.delete_lyrics && !stem.empty() && !lyrics_shared_with_kept_copy(*entry, stem, going);
    // The file first, then its lyric files: a kill between the two leaves a lyric file without its
    // file, never a file that stays without its lyric file.
    if (auto m = duplicates_testing::move_to_trash(*entry); !m) {
      errors.push_back(fmt::format("{}: 删除失败 - {}", path, m.error()));
      continue;
    }
    if (lyrics_go) {
      for (const char* ext : {".lrc", ".txt"}) {
        const stdfs::path lyric = entry->parent_path() / (stem + ext);
        if (!fs::exists(lyric)) continue;
        const std::string shown = text::path_to_text(given.parent_path() / (stem + ext));
        if (auto m = duplicates_testing::move_to_trash(lyric); m) {
          moved.push_back(fmt::format("{} (歌词)", shown));
        } else {
          errors.push_back(fmt::format("{}: 删除失败 - {}", shown, m.error()));
        }
      }
    }
    moved.push_back(path);
    moved_paths.insert(path);
    gone_rel_paths.push_back(scan::relative_path(*root, *entry));
    reach(duplicates_testing::BatchStep::trashed, i);
  }

  // The kept copies get the tags of every merged copy, in the order sent; a copy that went gives
  // its own up, one that is still there keeps them. This comes before the entries go: the note hands
  // tags over only from an entry still listed at the path, so a kill between the two steps leaves the
  // next open both to do, and doing the first again changes nothing.
  bool tags_kept = true;
  if (tags) {
    for (const auto& m : merges)
      library_edit::carry_track_tags(tags->assignments, m.removed_id, m.kept_id, moved_paths.contains(m.path));
    if (auto w = library_edit::write_tag_state_file(root_text, *tags, *tags_lock); !w) {
      errors.push_back(fmt::format("标签合并保存失败: {}", w.error()));
      tags_kept = false;
      recorded = false;
    }
    reach(duplicates_testing::BatchStep::tags_written, 0);
  }

  // The next start must not list the files that went. They went whatever happens here: where that
  // cannot be recorded the answer says so, and the note stays for the next open. Where the tags
  // could not be handed over the entries stay too, so that the next open finds whose tags they were.
  if (tags_kept) {
    if (auto dropped = library_store::drop_library_entries(*root, gone_rel_paths); !dropped) {
      log_line(fmt::format("保存缓存失败: {}", dropped.error()));
      errors.push_back(fmt::format("保存缓存失败: {}", dropped.error()));
      recorded = false;
    }
  }
  reach(duplicates_testing::BatchStep::dropped, 0);

  if (recorded) pending.finish();

  if (!errors.empty()) {
    std::string message = "部分文件删除失败:";
    for (const auto& e : errors) message += "\n" + e;
    return std::unexpected(std::move(message));
  }
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& m : moved) w.string(m);
  w.end_array();
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

}  // namespace audiary::duplicates
