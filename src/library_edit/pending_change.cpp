#include "library_edit/pending_change.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_edit/tag_state.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "scan/scan_paths.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPrefix = "pending-";
constexpr std::string_view kSuffix = ".json";
const std::string kNoteFailed = "write pending note failed: ";
// A note names the files of one command: at most the files of one batch deletion, the largest change
// the page sends, which holds the copies chosen among the tracks of a library (a library of 100,000
// tracks is the largest the program is measured with). A note beyond either bound is refused when
// written and set aside when read: no command of this program wrote it.
constexpr std::size_t kMaxNotePaths = 100'000;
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
// `entries` counts the paths read; past kMaxNotePaths the reading stops.
std::optional<std::vector<PendingPath>> parse_note(std::string_view text, std::size_t& entries) {
  json::Reader r(text);
  std::vector<PendingPath> out;
  entries = 0;
  if (!r.begin_array()) return std::nullopt;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::nullopt;
    if (!*more) break;
    if (++entries > kMaxNotePaths) return std::nullopt;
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

// What the disk holds at a noted path.
enum class Found { file, gone, unknown };

Found look(const stdfs::path& root, const std::string& rel, struct stat& st) {
  // Reached as the scan reaches it: a link on the way leads to no file of the library.
  auto status = fs::status_under(root, rel);
  if (status && S_ISREG(status->st_mode)) {
    st = *status;
    return Found::file;
  }
  // A failure other than "not there" says nothing of the file: left for the next open.
  const int err = status ? 0 : status.error().err;
  if (err != 0 && err != ENOENT && err != ENOTDIR && err != ENAMETOOLONG) return Found::unknown;
  // Not there (or a name no file can have), behind a link, or no regular file: the scan does not
  // list it either.
  return Found::gone;
}

// The entry of a file that is there, made to say what the file now holds: its change, or none when
// the file cannot be read (then the path stays unsettled).
std::optional<library_store::EntryReread> reread_of(const stdfs::path& root, const std::string& rel,
                                                     const struct stat& st) {
  const stdfs::path file = root / rel;
  auto hash = records::compute_file_hash(file);
  if (!hash) {
    log_line(fmt::format("[ERROR] {}: {}", rel, hash.error()));
    return std::nullopt;
  }
  auto now = std::make_shared<const FileContent>(FileContent{static_cast<std::uint64_t>(st.st_size),
                                                             file_time_to_epoch_ms(st.st_mtim), std::move(*hash),
                                                             scan::read_track_tags(file)});
  // A note's file changed through a tag write of the program's: its audio is the same.
  return library_store::EntryReread{rel, static_cast<std::uint64_t>(st.st_dev),
                                    static_cast<std::uint64_t>(st.st_ino),
                                    [now](records::TrackV2& e) { return take_file_content(e, *now, true); }};
}

bool carry_tags(const stdfs::path& root, const std::vector<std::pair<std::string, std::string>>& carry) {
  if (carry.empty()) return true;
  const std::string root_text = root.native();
  auto held = fs::lock_path(tag_state_file(root_text));
  auto read = read_tag_state_file(root_text);
  if (!read) {
    log_line(fmt::format("[ERROR] {}", read.error()));
    return false;
  }
  if (!*read) return true;
  LibraryStateV1 state = std::move(**read);
  for (const auto& [from, to] : carry) carry_track_tags(state.assignments, from, to, true);
  if (auto w = write_tag_state_file(root_text, state, held); !w) {
    log_line(fmt::format("[ERROR] 标签合并保存失败: {}", w.error()));
    return false;
  }
  return true;
}

// The paths of every note settled at once: each path looked at once, the tags of the files that went
// handed over in one write of the tag state and every entry brought in line in one journal append.
// Answers the paths left for the next open (their notes stay), or none when nothing could be
// recorded (every note stays).
std::optional<std::unordered_set<std::string>> settle_paths(const stdfs::path& root,
                                                            const std::vector<const std::vector<PendingPath>*>& notes) {
  struct PathState {
    bool reread = false;
    std::vector<const PendingPath*> carries;
  };
  std::unordered_map<std::string, PathState> paths;
  std::vector<const std::string*> order;  // as the notes name them, each once
  for (const auto* note : notes) {
    for (const auto& p : *note) {
      auto [it, fresh] = paths.try_emplace(p.rel_path);
      if (fresh) order.push_back(&it->first);
      it->second.reread |= p.reread;
      if (p.tags_from && p.tags_to) it->second.carries.push_back(&p);
    }
  }
  std::unordered_set<std::string> unsettled;
  std::vector<library_store::EntryReread> rereads;
  std::vector<std::string> gone;
  for (const std::string* rel : order) {
    struct stat st;
    switch (look(root, *rel, st)) {
      case Found::file:
        if (paths.at(*rel).reread) {
          if (auto r = reread_of(root, *rel, st)) {
            rereads.push_back(std::move(*r));
          } else {
            unsettled.insert(*rel);
          }
        }
        break;
      case Found::gone:
        gone.push_back(*rel);
        break;
      case Found::unknown:
        unsettled.insert(*rel);
        break;
    }
  }
  // A file that went hands its user tags over only from the entry it had: a note naming a path no
  // entry had, or another track's id, takes no track's tags.
  std::vector<std::pair<std::string, std::string>> carry;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    if (v.kind != library_store::LibraryFileView::Kind::v2) return;
    std::unordered_map<std::string_view, std::vector<std::string_view>> ids_at;
    for (const auto& rel : gone)
      if (!paths.at(rel).carries.empty()) ids_at.try_emplace(rel);
    if (ids_at.empty()) return;
    for (const auto& t : v.cache.tracks)
      if (auto it = ids_at.find(t.rel_path); it != ids_at.end()) it->second.push_back(t.id);
    for (const auto& [rel, ids] : ids_at) {
      for (const PendingPath* p : paths.at(std::string(rel)).carries)
        if (std::find(ids.begin(), ids.end(), *p->tags_from) != ids.end()) carry.emplace_back(*p->tags_from, *p->tags_to);
    }
  });
  // The tags go over before the entries go: a kill between the two leaves the entries, whose ids the
  // next open finds again, and handing tags over a second time changes nothing.
  if (!carry_tags(root, carry)) return std::nullopt;
  auto settled = library_store::settle_library_entries(root, rereads, gone);
  if (!settled) {
    log_line(fmt::format("[ERROR] 保存缓存失败: {}", settled.error()));
    return std::nullopt;
  }
  // An entry that cannot take what its file holds stays as it was: its size and time no longer
  // match the file, so the next scan reads the file again.
  for (const auto& rel : settled->too_large)
    log_line(fmt::format("[ERROR] 保存缓存失败: {}: write journal failed: record too large", rel));
  return unsettled;
}

// A temporary file a tag write of the note's command made, as the note names it.
struct NotedTemp {
  std::string rel_path;
  std::uint64_t dev = 0, ino = 0;
};

// ["relPath", dev, ino]; none for a line that is not whole.
std::optional<NotedTemp> parse_temp_line(std::string_view line) {
  json::Reader r(line);
  NotedTemp t;
  auto step = [&]() { return r.next_element().value_or(false); };
  if (!r.begin_array() || !step()) return std::nullopt;
  auto rel = r.string();
  if (!rel || !step()) return std::nullopt;
  auto dev = r.u64();
  if (!dev || !step()) return std::nullopt;
  auto ino = r.u64();
  if (!ino) return std::nullopt;
  if (auto end = r.next_element(); !end || *end || !r.finish()) return std::nullopt;
  t.rel_path = std::move(*rel);
  t.dev = *dev;
  t.ino = *ino;
  return t;
}

// A note as its command wrote it, or why it is not one.
struct ReadNote {
  enum class Kind { whole, torn, damaged } kind = Kind::torn;
  std::vector<PendingPath> paths;
  std::vector<NotedTemp> temps;
};

ReadNote read_note(int fd) {
  ReadNote out;
  auto st = fs::stat_fd(fd);
  if (!st) return out;
  // Larger than any command writes: not a note of this program's.
  if (static_cast<std::uint64_t>(st->st_size) > kMaxNoteBytes) {
    out.kind = ReadNote::Kind::damaged;
    return out;
  }
  std::string text(static_cast<std::size_t>(st->st_size), '\0');
  if (!fs::read_exact_at(fd, text.data(), text.size(), 0)) return out;
  // The paths' line, then a line for each temporary made; the writer escapes every line break.
  std::string_view rest(text);
  const std::size_t end = rest.find('\n');
  std::size_t entries = 0;
  auto paths = parse_note(rest.substr(0, end), entries);
  if (entries > kMaxNotePaths) {
    out.kind = ReadNote::Kind::damaged;
    return out;
  }
  if (!paths) return out;
  out.kind = ReadNote::Kind::whole;
  out.paths = std::move(*paths);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  while (!rest.empty()) {
    const std::size_t at = rest.find('\n');
    // A line cut short was being written when the command was killed: its temporary, just made,
    // is still empty, and stays unproven.
    auto temp = parse_temp_line(rest.substr(0, at));
    if (!temp) break;
    out.temps.push_back(std::move(*temp));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  return out;
}

// Removes the temporary files the note names that are still there as they were made: the same file
// (device and inode, one link), named as a tag write names its temporary beside a file the note names,
// and held by no live writer. Anything else under such a name is left alone.
void remove_noted_temps(const stdfs::path& root, const ReadNote& note) {
  for (const auto& t : note.temps) {
    if (!library_store::is_library_rel_path(t.rel_path)) continue;
    const stdfs::path rel(t.rel_path);
    const std::string name = rel.filename().native();
    const auto mark = name.rfind(".audiary.tmp.");
    if (!scan::is_tag_write_temp(name) || mark == std::string::npos) continue;
    const std::string beside = (rel.parent_path() / name.substr(0, mark)).native();
    if (std::none_of(note.paths.begin(), note.paths.end(), [&](const PendingPath& p) { return p.rel_path == beside; }))
      continue;
    auto folder = fs::open_folder_under(root, rel.parent_path(), false);
    if (!folder) continue;
    auto taken = fs::take_unheld_file(folder->get(), name);
    if (!taken) continue;
    auto st = fs::stat_fd(taken->get());
    if (!st || static_cast<std::uint64_t>(st->st_dev) != t.dev || static_cast<std::uint64_t>(st->st_ino) != t.ino ||
        st->st_nlink != 1)
      continue;
    fs::remove_taken_file(folder->get(), name, *taken);
  }
}

}  // namespace

std::expected<PendingChange, std::string> PendingChange::note(const stdfs::path& root, std::vector<PendingPath> paths) {
  // The library's journal is replayed before the command touches a file: a replay judges the last
  // records by the files they name (their inode), and a tag write about to run may replace the file,
  // which would make a move or rename that a kill left in the journal look undone.
  std::optional<std::string> unrecordable;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    // The library file is reached only through a link: no change can be recorded, and the store
    // refuses every one with this text.
    if (v.kind == library_store::LibraryFileView::Kind::read_failed && v.read_error == fs::kNotUnderRoot)
      unrecordable = "write journal failed: " + v.read_error;
  });
  if (unrecordable) return std::unexpected(std::move(*unrecordable));
  PendingChange c;
  auto folder = fs::open_folder_under(root, "_data", false);
  if (!folder) {
    // No data folder: no records to keep true. One that cannot be reached says nothing of them.
    if (auto data = fs::lstat_path(root / "_data"); !data && data.error() == ENOENT) return c;
    return std::unexpected(kNoteFailed + folder.error());
  }
  if (auto file = fs::lstat_at(folder->get(), "library.json"); !file) {
    if (file.error() == ENOENT) return c;
    return std::unexpected(kNoteFailed + fs::os_error_text(file.error()));
  }
  // A note the next open would not read is never written.
  if (paths.size() > kMaxNotePaths)
    return std::unexpected(fmt::format("too many files for one change: {} (at most {})", paths.size(), kMaxNotePaths));
  auto text = note_text(paths);
  if (!text) return std::unexpected(kNoteFailed + text.error());
  if (text->size() > kMaxNoteBytes)
    return std::unexpected(fmt::format("the names of the files are too long for one change: {} bytes (at most {})",
                                       text->size(), kMaxNoteBytes));
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}{}-{}{}", kPrefix, fs::process_id(), counter.fetch_add(1), kSuffix);
    auto created = fs::create_held_file(folder->get(), name, 0644);
    if (!created) {
      if (created.error() == EEXIST) continue;
      return std::unexpected(kNoteFailed + fs::os_error_text(created.error()));
    }
    if (auto written = fs::write_all(created->get(), *text); !written) {
      (void)fs::remove_at(folder->get(), name);
      return std::unexpected(kNoteFailed + written.error());
    }
    c.root_ = root;
    c.paths_ = std::move(paths);
    c.folder_ = std::move(*folder);
    c.file_ = std::move(*created);
    c.name_ = std::move(name);
    return c;
  }
  return std::unexpected(kNoteFailed + fs::os_error_text(EEXIST));
}

std::expected<void, std::string> PendingChange::name_temp(const stdfs::path& temp, const struct stat& made) {
  if (!file_) return {};
  std::string line = "\n";
  json::Writer w(line);
  w.begin_array();
  w.string(relative_library_path(root_, temp));
  w.u64(static_cast<std::uint64_t>(made.st_dev));
  w.u64(static_cast<std::uint64_t>(made.st_ino));
  w.end_array();
  if (!w.ok()) return std::unexpected(kNoteFailed + w.error());
  if (auto written = fs::write_all(file_.get(), line); !written) return std::unexpected(kNoteFailed + written.error());
  return {};
}

void PendingChange::finish() {
  if (file_) (void)fs::remove_at(folder_.get(), name_);
  file_ = fs::UniqueFd();
  folder_ = fs::UniqueFd();
  paths_.clear();
  root_.clear();
}

void PendingChange::settle_now() {
  if (root_.empty()) return;  // no library.json: no records
  const auto left = settle_paths(root_, {&paths_});
  if (left && left->empty()) {
    finish();
  } else {
    // Left for the next open; no longer held, so that one can take it.
    file_ = fs::UniqueFd();
  }
}

void settle_pending_changes(const stdfs::path& root) {
  auto folder = fs::open_folder_under(root, "_data", false);
  if (!folder) return;
  auto listed = fs::list_folder(folder->get());
  if (!listed) {
    log_line(fmt::format("[ERROR] 待定修改读取失败: {}", listed.error()));
    return;
  }
  // Every note no command holds, read first and then settled together: one write of the tag state,
  // one journal append, however many notes a run of killed commands left.
  struct Taken {
    std::string name;
    struct stat id;
    std::vector<PendingPath> paths;
  };
  std::vector<Taken> notes;
  for (auto& name : *listed) {
    if (!is_note_name(name)) continue;
    // A note its command still holds is that command's to finish.
    auto taken = fs::take_unheld_file(folder->get(), name);
    if (!taken) continue;
    auto id = fs::stat_fd(taken->get());
    if (!id) continue;
    ReadNote read = read_note(taken->get());
    switch (read.kind) {
      case ReadNote::Kind::torn:
        // Its command was still writing it and had touched nothing.
        fs::remove_taken_file(folder->get(), name, *taken);
        break;
      case ReadNote::Kind::damaged:
        // No command writes such a note: kept aside, never acted on.
        if (auto aside = fs::move_aside_corrupt(root / "_data" / name))
          log_line(fmt::format("[ERROR] 待定修改记录过大，已移至 {}", text::path_to_text(*aside)));
        else
          log_line(fmt::format("[ERROR] 待定修改记录过大，移开失败: {}", aside.error()));
        break;
      case ReadNote::Kind::whole:
        // Its command is gone: what its tag writes left beside their files goes first, whatever
        // becomes of the records.
        remove_noted_temps(root, read);
        notes.push_back({std::move(name), *id, std::move(read.paths)});
        break;
    }
  }
  if (notes.empty()) return;
  std::vector<const std::vector<PendingPath>*> all;
  for (const auto& n : notes) all.push_back(&n.paths);
  const auto left = settle_paths(root, all);
  if (!left) return;
  for (const auto& n : notes) {
    if (std::any_of(n.paths.begin(), n.paths.end(), [&](const PendingPath& p) { return left->contains(p.rel_path); }))
      continue;
    // Removed only while no command holds it and the name is still the very note that was read.
    auto taken = fs::take_unheld_file(folder->get(), n.name);
    if (!taken) continue;
    if (auto id = fs::stat_fd(taken->get()); id && fs::same_file(*id, n.id))
      fs::remove_taken_file(folder->get(), n.name, *taken);
  }
}

}  // namespace audiary::library_edit
