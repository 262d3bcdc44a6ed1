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
#include "common/text.hpp"
#include "duplicates/commands.hpp"
#include "duplicates/rules.hpp"
#include "library_edit/tag_state.hpp"
#include "main/library_root.hpp"
#include "platform/platform.hpp"
#include "scan/library_cache.hpp"
#include "scan/library_file.hpp"
#include "scan/scan_log.hpp"
#include "scan/walk.hpp"

namespace audiary::duplicates {

namespace duplicates_testing {
std::function<std::expected<void, std::string>(const std::filesystem::path&)> move_to_trash =
    [](const std::filesystem::path& p) { return platform::move_to_trash(p); };
}  // namespace duplicates_testing

namespace {

namespace stdfs = std::filesystem;
using library_edit::LibraryStateV1;

// The tags a removed file's entry held when the merge took them away.
struct TakenTags {
  std::string path;  // the merge key, as sent
  std::string track_id;
  std::vector<std::string> tags;
};

void append_missing(std::vector<std::string>& into, const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    if (std::find(into.begin(), into.end(), tag) == into.end()) into.push_back(tag);
  }
}

// Carries each removed file's tags over to its kept copy. The library file is read once; without it
// (or without a record of the path) an entry changes nothing.
std::vector<TakenTags> merge_tags(LibraryStateV1& state, const std::string& root,
                                  const std::vector<std::pair<std::string, std::string>>& merge_for) {
  std::vector<TakenTags> taken;
  // The id of each path's first record, as the library file holds it now.
  std::vector<std::optional<std::string>> ids(merge_for.size());
  scan::with_library_file(stdfs::path(root), [&](const scan::LibraryFileView& v) {
    if (v.kind != scan::LibraryFileView::Kind::v2) return;
    std::unordered_map<std::string_view, const std::string*> first_id;
    for (const auto& t : v.cache.tracks) first_id.try_emplace(t.abs_path, &t.id);
    for (std::size_t i = 0; i < merge_for.size(); ++i) {
      if (auto it = first_id.find(merge_for[i].first); it != first_id.end()) ids[i] = *it->second;
    }
  });
  auto& assignments = state.assignments;
  for (std::size_t i = 0; i < merge_for.size(); ++i) {
    const auto& [path, kept_id] = merge_for[i];
    if (!ids[i]) continue;
    const std::string& removed_id = *ids[i];
    std::vector<std::string> removed;
    if (auto it = assignments.find(removed_id); it != assignments.end()) removed = it->second;
    std::vector<std::string> merged;
    if (auto it = assignments.find(kept_id); it != assignments.end()) merged = it->second;
    append_missing(merged, removed);
    if (merged.empty()) {
      assignments.erase(kept_id);
    } else {
      assignments[kept_id] = std::move(merged);
    }
    if (removed_id != kept_id && assignments.erase(removed_id) > 0) {
      taken.push_back({path, removed_id, std::move(removed)});
    }
  }
  return taken;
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
  std::vector<TakenTags> taken;
  if (request.merge_tags_for && !request.merge_tags_for->empty()) {
    tags_lock.emplace(fs::lock_path(library_edit::tag_state_file(root_text)));
    auto read = library_edit::read_tag_state_file(root_text);
    // A tag file that is there but unusable stops the command before anything moves: deleting the
    // copies anyway would lose the tags that were to be carried over.
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
      tags = std::move(**read);
      taken = merge_tags(*tags, root_text, *request.merge_tags_for);
      if (auto w = library_edit::write_tag_state_file(root_text, *tags, *tags_lock); !w) {
        errors.push_back(fmt::format("标签合并保存失败: {}", w.error()));
      }
    }
  }

  // The entries that go, as the root check names them, to tell a kept copy's lyric files.
  std::set<std::string> going;
  for (const auto& path : request.abs_paths) {
    if (auto entry = main::check_entry_under_root(path, *root)) going.insert(entry->native());
  }
  std::set<std::string> moved_paths;
  std::vector<std::string> gone_rel_paths;  // of the files that really went
  for (const auto& path : request.abs_paths) {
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
    if (request.delete_lyrics && !stem.empty() && !lyrics_shared_with_kept_copy(*entry, stem, going)) {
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
    if (auto m = duplicates_testing::move_to_trash(*entry); m) {
      moved.push_back(path);
      moved_paths.insert(path);
      gone_rel_paths.push_back(scan::relative_path(*root, *entry));
    } else {
      errors.push_back(fmt::format("{}: 删除失败 - {}", path, m.error()));
    }
  }

  // The next start must not list the files that went; the others keep their entries.
  // The files went whatever happens here: trouble is only logged.
  if (auto dropped = scan::drop_library_entries(*root, gone_rel_paths); !dropped) {
    scan::log_line(fmt::format("保存缓存失败: {}", dropped.error()));
  }

  // A merged file that is still there gets its own tags back; the kept copy keeps them too.
  if (tags) {
    bool given_back = false;
    for (auto& t : taken) {
      if (moved_paths.contains(t.path)) continue;
      append_missing(tags->assignments[t.track_id], t.tags);
      given_back = true;
    }
    if (given_back) {
      if (auto w = library_edit::write_tag_state_file(root_text, *tags, *tags_lock); !w) {
        errors.push_back(fmt::format("标签合并保存失败: {}", w.error()));
      }
    }
  }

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
