#include "library_edit/pending_change.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "library_edit/tag_state.hpp"
#include "library_edit/track_files.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "scan/content_hash.hpp"
#include "scan/scan_log.hpp"
#include "scan/tags/deferred_stream.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPrefix = "pending-";
constexpr std::string_view kSuffix = ".json";
// A note names the files of one command; anything larger was never written by one.
constexpr std::size_t kMaxNoteBytes = 64u << 20;

bool is_note_name(std::string_view name) {
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// [["relPath", reread, "tagsFrom" or null, "tagsTo" or null], ...]
std::expected<std::string, std::string> note_text(const std::vector<PendingPath>& paths) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& p : paths) {
    w.begin_array();
    w.string(p.rel_path);
    w.boolean(p.reread);
    w.optional_string(p.tags_from);
    w.optional_string(p.tags_to);
    w.end_array();
  }
  w.end_array();
  if (!w.ok()) return std::unexpected(w.error());
  return out;
}

json::Result<std::optional<std::string>> optional_text(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::Kind::Null) {
    if (auto n = r.null(); !n) return std::unexpected(std::move(n.error()));
    return std::optional<std::string>();
  }
  auto s = r.string();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// None for a note that is not whole: its command was still writing it and had touched nothing.
std::optional<std::vector<PendingPath>> parse_note(std::string_view text) {
  json::Reader r(text);
  std::vector<PendingPath> out;
  if (!r.begin_array()) return std::nullopt;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    PendingPath p;
    if (!r.begin_array()) return std::nullopt;
    auto step = [&]() { return r.next_element().value_or(false); };
    if (!step()) return std::nullopt;
    auto rel = r.string();
    if (!rel || !step()) return std::nullopt;
    auto reread = r.boolean();
    if (!reread || !step()) return std::nullopt;
    auto from = optional_text(r);
    if (!from || !step()) return std::nullopt;
    auto to = optional_text(r);
    if (!to) return std::nullopt;
    if (auto end = r.next_element(); !end || *end) return std::nullopt;
    p.rel_path = std::move(*rel);
    p.reread = *reread;
    p.tags_from = std::move(*from);
    p.tags_to = std::move(*to);
    // A path that is no relPath of the library (outside the root, in its data folder) names no file
    // of it: it is left out, as a journal record naming it is.
    if (library_store::is_library_rel_path(p.rel_path)) out.push_back(std::move(p));
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// The entry of `rel` made to say what its file now holds; true when it does (or there is none).
bool reread_entry(const stdfs::path& root, const std::string& rel, const stdfs::path& file, const struct stat& st) {
  const stdfs::path rel_path(rel);
  // What a write of this file cut off lies beside it, as large as the file.
  if (auto folder = fs::open_folder_under(root, rel_path.parent_path(), false))
    scan::remove_dead_tag_write_temps(folder->get(), rel_path.filename().native());
  auto hash = scan::compute_file_hash(file);
  if (!hash) {
    scan::log_line(fmt::format("[ERROR] {}: {}", rel, hash.error()));
    return false;
  }
  const scan::TrackTags tags = scan::read_track_tags(file);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t modified = file_time_to_epoch_ms(st.st_mtim);
  auto same = [&](const scan::TrackV2& e) {
    return e.size == size && e.last_modified == modified && e.file_hash == *hash && e.title == tags.title &&
           e.artist == tags.artist && e.album == tags.album;
  };
  bool stale = false;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) return;
    if (const scan::TrackV2* e = find_track_by_rel_path(v.cache.tracks, rel)) stale = !same(*e);
  });
  if (!stale) return true;
  auto updated = library_store::update_library_entry(root, rel, file, [&](scan::TrackV2& e) {
    e.size = size;
    e.last_modified = modified;
    e.file_hash = *hash;
    e.title = tags.title;
    e.artist = tags.artist;
    e.album = tags.album;
  });
  if (!updated) {
    scan::log_line(fmt::format("[ERROR] 保存缓存失败: {}", updated.error()));
    return false;
  }
  return true;
}

// What the disk holds at a noted path.
enum class Found { file, gone, unknown };

Found look(const stdfs::path& root, const PendingPath& p, struct stat& st) {
  // Reached as the scan reaches it: a link on the way leads to no file of the library.
  auto status = fs::status_under(root, p.rel_path);
  if (status && S_ISREG(status->st_mode)) {
    st = *status;
    return Found::file;
  }
  // A failure other than "not there" says nothing of the file: left for the next open.
  if (!status && status.error().err != 0 && status.error().err != ENOENT && status.error().err != ENOTDIR)
    return Found::unknown;
  // Not there, behind a link, or no regular file: the scan does not list it either.
  return Found::gone;
}

bool carry_tags(const stdfs::path& root, const std::vector<std::pair<std::string, std::string>>& carry) {
  if (carry.empty()) return true;
  const std::string root_text = root.native();
  auto held = fs::lock_path(tag_state_file(root_text));
  auto read = read_tag_state_file(root_text);
  if (!read) {
    scan::log_line(fmt::format("[ERROR] {}", read.error()));
    return false;
  }
  if (!*read) return true;
  LibraryStateV1 state = std::move(**read);
  for (const auto& [from, to] : carry) carry_track_tags(state.assignments, from, to, true);
  if (auto w = write_tag_state_file(root_text, state, held); !w) {
    scan::log_line(fmt::format("[ERROR] 标签合并保存失败: {}", w.error()));
    return false;
  }
  return true;
}

bool settle_all(const stdfs::path& root, const std::vector<PendingPath>& paths) {
  bool whole = true;
  std::vector<const PendingPath*> gone;
  for (const auto& p : paths) {
    struct stat st;
    switch (look(root, p, st)) {
      case Found::file:
        if (p.reread) whole = reread_entry(root, p.rel_path, root / p.rel_path, st) && whole;
        break;
      case Found::gone:
        gone.push_back(&p);
        break;
      case Found::unknown:
        whole = false;
        break;
    }
  }
  if (gone.empty()) return whole;
  // A file that went hands its user tags over only from the entry it had: a note naming a path no
  // entry had, or another track's id, takes no track's tags.
  std::vector<std::pair<std::string, std::string>> carry;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) return;
    std::unordered_map<std::string_view, std::vector<std::string_view>> ids_at;
    for (const auto* p : gone)
      if (p->tags_from && p->tags_to) ids_at.try_emplace(p->rel_path);
    if (ids_at.empty()) return;
    for (const auto& t : v.cache.tracks)
      if (auto it = ids_at.find(t.rel_path); it != ids_at.end()) it->second.push_back(t.id);
    for (const auto* p : gone) {
      if (!p->tags_from || !p->tags_to) continue;
      const auto& ids = ids_at.at(p->rel_path);
      if (std::find(ids.begin(), ids.end(), *p->tags_from) != ids.end()) carry.emplace_back(*p->tags_from, *p->tags_to);
    }
  });
  // The tags go over before the entries go: a kill between the two leaves the entries, whose ids the
  // next open finds again, and handing over tags a second time changes nothing.
  if (!carry_tags(root, carry)) return false;
  std::vector<std::string> rels;
  for (const auto* p : gone) rels.push_back(p->rel_path);
  if (auto dropped = library_store::drop_library_entries(root, rels); !dropped) {
    scan::log_line(fmt::format("[ERROR] 保存缓存失败: {}", dropped.error()));
    return false;
  }
  return whole;
}

std::optional<std::string> read_note(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > kMaxNoteBytes) return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace

PendingChange PendingChange::note(const stdfs::path& root, std::vector<PendingPath> paths) {
  // The library's journal is replayed before the command touches a file: a replay judges the last
  // records by the files they name (their inode), and a tag write about to run may replace the file,
  // which would make a move or rename that a kill left in the journal look undone.
  library_store::with_library_file(root, [](const library_store::LibraryFileView&) {});
  PendingChange c;
  auto folder = fs::open_folder_under(root, "_data", false);
  struct stat st;
  if (!folder || ::fstatat(folder->get(), "library.json", &st, AT_SYMLINK_NOFOLLOW) != 0) return c;
  c.root_ = root;
  c.paths_ = std::move(paths);
  auto text = note_text(c.paths_);
  if (!text) {
    scan::log_line(fmt::format("[ERROR] 记录待定修改失败: {}", text.error()));
    return c;
  }
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}{}-{}{}", kPrefix, ::getpid(), counter.fetch_add(1), kSuffix);
    auto created = fs::create_held_file(folder->get(), name, 0644);
    if (!created) {
      if (created.error() == EEXIST) continue;
      scan::log_line(fmt::format("[ERROR] 记录待定修改失败: {}", fs::os_error_text(created.error())));
      return c;
    }
    std::string_view left = *text;
    while (!left.empty()) {
      const ssize_t n = ::write(created->get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        scan::log_line(fmt::format("[ERROR] 记录待定修改失败: {}", fs::os_error_text(errno)));
        ::unlinkat(folder->get(), name.c_str(), 0);
        return c;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    c.folder_ = std::move(*folder);
    c.file_ = std::move(*created);
    c.name_ = std::move(name);
    return c;
  }
  return c;
}

void PendingChange::finish() {
  if (file_) ::unlinkat(folder_.get(), name_.c_str(), 0);
  file_ = fs::UniqueFd();
  folder_ = fs::UniqueFd();
  paths_.clear();
  root_.clear();
}

void PendingChange::settle_now() {
  if (root_.empty()) return;  // no library.json: no records
  if (settle_all(root_, paths_)) {
    finish();
  } else {
    // Left for the next open; no longer held, so that one can take it.
    file_ = fs::UniqueFd();
  }
}

void settle_pending_changes(const stdfs::path& root) {
  auto folder = fs::open_folder_under(root, "_data", false);
  if (!folder) return;
  std::vector<std::string> names;
  {
    const int fd = ::dup(folder->get());
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      if (is_note_name(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  for (const auto& name : names) {
    // A note its command still holds is that command's to finish.
    auto taken = fs::take_unheld_file(folder->get(), name);
    if (!taken) continue;
    const auto text = read_note(taken->get());
    const auto paths = text ? parse_note(*text) : std::nullopt;
    if (!paths || settle_all(root, *paths)) fs::remove_taken_file(folder->get(), name, *taken);
  }
}

}  // namespace audiary::library_edit
