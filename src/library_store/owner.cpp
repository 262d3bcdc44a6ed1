#include "library_store/owner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <unordered_map>

#include "common/log_line.hpp"
#include "common/text.hpp"
#include "library_store/fold_schedule.hpp"
#include "library_store/journal_replay.hpp"
#include "library_store/library_json.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;
using Kind = LibraryFileView::Kind;
using records::LibraryCacheV2;
using records::TrackV2;

constexpr const char* kReadFailedPrefix = "read cache failed: ";
constexpr const char* kWriteJournalFailed = "write journal failed: ";
constexpr const char* kLockFailed = "lock library failed: ";
// Texts, not path objects: the fold thread may still use them while exit() runs the destructors of
// objects like these.
constexpr std::string_view kFileRel = "_data/library.json";
constexpr std::string_view kLockRel = "_data/library.lock";

// A missing file, or a file where a folder on its path should be: no library file, as opposed to one
// that cannot be read.
bool names_missing(const fs::ReadFailure& failure) { return failure.err == ENOENT || failure.err == ENOTDIR; }

// The library's lock is given back when a call of the owner ends.
struct LockRelease {
  fs::UniqueFd& lock;
  ~LockRelease() { lock = fs::UniqueFd(); }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

records::AcoustIndex rebuild_acoust_index(const std::vector<TrackV2>& tracks) {
  records::AcoustIndex index;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i].acoust_id.empty()) index[tracks[i].acoust_id].push_back(i);
  }
  return index;
}

}  // namespace

Owner::FileId Owner::id_of(const struct stat& st) {
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

Owner::FileId Owner::id_under(const stdfs::path& rel) const {
  auto st = fs::lstat_under(root_, rel);
  if (!st) return {};
  return id_of(*st);
}

void Owner::lock_library(bool will_write) {
  if (lock_) return;
  lock_error_.clear();
  auto held = fs::lock_file_under(root_, kLockRel, false);
  // Without a library file (and so without a journal) there is nothing to keep apart, and the data
  // folder gains no file of its own until there is one.
  if (!held && (will_write || fs::lstat_under(root_, kFileRel))) {
    // Made where it is missing; a name that is no regular file (a folder, a FIFO, a link) goes aside
    // for a fresh one, as a lock that cannot be taken would let two processes change the files at once.
    std::optional<stdfs::path> aside;
    held = fs::lock_file_under_setting_aside(root_, kLockRel, aside);
    if (aside)
      log_line(fmt::format("[ERROR] 库锁文件不是普通文件，已移至 {}", text::path_to_text(root_ / *aside)));
    if (!held) {
      // Said by the change that is refused for it; a read goes on without writing.
      lock_error_ = std::move(held.error());
      return;
    }
  }
  if (held) lock_ = std::move(*held);
}

bool Owner::unlocked() const { return !lock_ && !lock_error_.empty(); }

bool Owner::nothing_recordable() const {
  return view_.kind == Kind::read_failed && view_.read_error == fs::kNotUnderRoot;
}

std::expected<void, std::string> Owner::require_locked() const {
  if (unlocked()) return std::unexpected(kLockFailed + lock_error_);
  return {};
}

std::expected<void, std::string> Owner::require_recordable() {
  if (nothing_recordable()) return std::unexpected(kWriteJournalFailed + view_.read_error);
  if (auto l = require_locked(); !l) return l;
  if (unvoided_) {
    // A failed change is still in the journal: only a fold makes it harmless.
    if (auto f = fold(true); !f)
      return std::unexpected(kWriteJournalFailed + std::string("a failed change could not be taken back: ") +
                             f.error());
  }
  return {};
}

// What a failed append or a failed change left in the journal goes: a replay would take a record that
// is there for done. The journal is cut back to the records before it; where that fails, the file is
// written from memory (which never took the change), so that the journal no longer applies.
void Owner::take_back(std::size_t records, std::size_t bytes, const std::string& why) {
  log_line(fmt::format("[ERROR] 缓存日志写入失败，撤回记录: {}", why));
  auto c = writer_.cut_back(digest_, records, bytes);
  if (!c) return void_journal(c.error());
  journal_id_ = id_under(kJournalRel);
}

// Where the file cannot be written either, no change is recorded until a fold succeeds.
void Owner::void_journal(const std::string& cut_error) {
  auto f = fold(true);
  if (f) return;
  unvoided_ = true;
  log_line(fmt::format("[ERROR] 缓存日志无法撤回记录 ({}), 缓存保存失败: {}", cut_error, f.error()));
}

void Owner::set_aside_odd_file() {
  auto st = fs::lstat_under(root_, kFileRel);
  if (!st || S_ISREG(st->st_mode)) return;
  auto data = fs::open_folder_under(root_, "_data", false);
  auto aside = data ? fs::move_aside_corrupt_at(data->get(), kLibraryJsonName)
                    : std::expected<std::string, std::string>(std::unexpected(data.error()));
  if (!aside) {
    log_line(fmt::format("[ERROR] 缓存文件不是普通文件，移开失败: {}", aside.error()));
    return;
  }
  log_line(
      fmt::format("[ERROR] 缓存文件不是普通文件，已移至 {}", text::path_to_text(root_ / "_data" / *aside)));
}

Owner::Owner(stdfs::path root)
    : root_(std::move(root)), file_(root_ / "_data" / kLibraryJsonName), writer_(root_) {}

const LibraryFileView& Owner::view() {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  return view_;
}

std::expected<EntryUpdate, std::string> Owner::update_entry(
    const std::string& rel, const stdfs::path& file, const std::function<void(TrackV2&)>& change,
    const std::function<std::expected<void, std::string>()>& act) {
  auto run_act = [&]() -> std::expected<void, std::string> {
    return act ? act() : std::expected<void, std::string>();
  };
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  if (auto r = require_recordable(); !r) return std::unexpected(std::move(r.error()));
  EntryUpdate u;
  if (auto usable = require_v2(); !usable) u.cache_error = std::move(usable.error());
  std::optional<std::size_t> pos;
  if (view_.kind == Kind::v2) {
    u.has_file = true;
    u.tracks = view_.cache.tracks.size();
    pos = first_of(rel);
  }
  if (!pos) {
    if (auto a = run_act(); !a) return std::unexpected(std::move(a.error()));
    return u;
  }
  u.index = *pos;
  TrackV2 next = records::clone_track_record(view_.cache.tracks[*pos]);
  change(next);
  // The change is in the journal before the file operation, or neither is made.
  auto st = fs::stat_path(file);
  if (!st) return std::unexpected(std::move(st.error()));
  auto line = put_line(rel, next, st->st_dev, st->st_ino);
  if (!line) return std::unexpected("serialize failed: " + line.error());
  const std::string record_id(record_id_of_line(*line));
  const std::size_t records_before = writer_.records(), bytes_before = writer_.bytes();
  if (auto a = append({std::move(*line)}); !a) return std::unexpected(std::move(a.error()));
  if (auto a = run_act(); !a) {
    // The file stayed: the record is cancelled, so that a later change of the entry does not make
    // a replay take the failed one as done. Where no cancel can be written, the record goes.
    if (auto c = append({cancel_line(record_id)}); !c && !unvoided_ && writer_.records() > records_before)
      take_back(records_before, bytes_before, c.error());
    return std::unexpected(std::move(a.error()));
  }
  for (EntryChanges* scan : scans) scan->put(rel, next);
  put_at(*pos, std::move(next));
  return u;
}

std::expected<std::size_t, std::string> Owner::drop(const std::vector<std::string>& rels) {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  if (auto r = require_recordable(); !r) return std::unexpected(std::move(r.error()));
  if (view_.kind != Kind::v2) return 0;
  std::vector<std::string> lines;
  std::unordered_set<std::string> going;
  for (const auto& rel : rels) {
    if (!first_of(rel) || !going.insert(rel).second) continue;
    auto line = drop_line(rel);
    if (!line) return std::unexpected("serialize failed: " + line.error());
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) return 0;
  if (auto a = append(std::move(lines)); !a) return std::unexpected(std::move(a.error()));
  for (EntryChanges* scan : scans)
    for (const auto& rel : going) scan->drop(rel);
  return drop_in_memory(going);
}

std::expected<EntriesSettled, std::string> Owner::settle(const std::vector<EntryReread>& rereads,
                                                         const std::vector<std::string>& drops) {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  if (nothing_recordable()) return std::unexpected(kWriteJournalFailed + view_.read_error);
  EntriesSettled out;
  if (view_.kind != Kind::v2) return out;
  std::vector<std::string> lines;
  struct Put {
    std::size_t pos;
    const std::string* rel;
    TrackV2 next;
  };
  std::vector<Put> puts;
  std::unordered_set<std::string> reread, going;
  for (const auto& r : rereads) {
    auto pos = first_of(r.rel_path);
    if (!pos || !reread.insert(r.rel_path).second) continue;
    TrackV2 next = records::clone_track_record(view_.cache.tracks[*pos]);
    if (!r.change(next)) continue;
    auto line = put_line(r.rel_path, next, r.dev, r.ino);
    if (!line) return std::unexpected("serialize failed: " + line.error());
    if (line->size() > kMaxLineBytes + 1) {
      out.too_large.push_back(r.rel_path);
      continue;
    }
    lines.push_back(std::move(*line));
    puts.push_back({*pos, &r.rel_path, std::move(next)});
  }
  for (const auto& rel : drops) {
    if (reread.contains(rel) || !first_of(rel) || !going.insert(rel).second) continue;
    auto line = drop_line(rel);
    if (!line) return std::unexpected("serialize failed: " + line.error());
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) return out;
  if (auto a = append(std::move(lines)); !a) return std::unexpected(std::move(a.error()));
  for (auto& p : puts) {
    for (EntryChanges* scan : scans) scan->put(*p.rel, p.next);
    put_at(p.pos, std::move(p.next));
  }
  out.changed = puts.size();
  for (EntryChanges* scan : scans)
    for (const auto& rel : going) scan->drop(rel);
  out.dropped = drop_in_memory(going);
  return out;
}

std::expected<void, std::string> Owner::rewrite(
    const std::function<std::expected<void, std::string>(LibraryCacheV2&)>& change) {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  if (view_.kind == Kind::missing || view_.kind == Kind::read_failed)
    return std::unexpected("read failed: " + view_.read_error);
  if (auto l = require_locked(); !l) return l;
  if (view_.kind == Kind::not_v2) return std::unexpected(records::cache_parse_error_text(*view_.parse_error));
  auto changed = change(view_.cache);
  by_rel_ready_ = false;
  if (!changed) {
    loaded_ = false;  // read anew: the change may have been half made
    return changed;
  }
  auto folded = fold(true);
  if (!folded) loaded_ = false;
  return folded;
}

std::expected<void, std::string> Owner::replace(
    const std::function<std::expected<void, std::string>()>& write, bool rebuild) {
  lock_library(true);
  LockRelease release{lock_};
  if (unlocked()) {
    // A data folder that cannot be reached fails the write as it would fail it.
    if (auto d = fs::open_folder_under(root_, "_data", false); !d)
      return std::unexpected("write failed: " + d.error());
    return require_locked();
  }
  if (!scans.empty()) take_in_other_writers();
  if (rebuild) set_aside_odd_file();
  if (auto w = write(); !w) return w;
  // The new file holds everything; the journal names the old one and would be ignored anyway.
  // The file is read anew at the next use, and the old one's memory goes now.
  remove_journal();
  forget();
  // While a scan runs, the file written is held: what another process changes after it is found by
  // comparing the two.
  if (!scans.empty()) {
    if (auto fd = fs::open_file_under(root_, kFileRel, O_RDONLY, 0)) {
      if (auto st = fs::stat_fd(fd->get())) {
        file_id_ = id_of(*st);
        file_fd_ = std::move(*fd);
      }
    }
  }
  return {};
}

// A scan's write is built from what the scans took in: the files as they are now are read first
// where another process may have written them since this one last did.
void Owner::take_in_other_writers() {
  if (loaded_) {
    ensure_fresh();
    return;
  }
  if (file_fd_ && id_under(kFileRel) == file_id_ && !journal_has_lines()) return;
  load();
}

std::expected<void, std::string> Owner::flush() {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
  if (writer_.records() == 0) {
    // A close leaves library.json alone: the journal a background fold emptied goes too.
    if (lock_ && writer_.kept_is_there()) remove_journal();
    return {};
  }
  if (auto l = require_locked(); !l) return l;
  return fold(false);
}

void Owner::fold_if_due(std::int64_t now) {
  const std::int64_t due = due_ms.load();
  if (due == 0 || due > now) return;
  lock_library(false);
  LockRelease release{lock_};
  // A file replaced meanwhile by another writer is read anew (its journal no longer applies) and
  // never overwritten with what this owner held.
  ensure_fresh();
  auto f = writer_.records() == 0 ? std::expected<void, std::string>() : require_locked();
  if (f) f = fold(false, true);
  if (!f) log_line(fmt::format("[ERROR] 缓存保存失败: {}", f.error()));
  // A failed fold waits for the next change or start; its records stay in the journal.
  due_ms.store(0);
}

void Owner::forget() {
  loaded_ = false;
  read_unlocked_ = false;
  writer_.forget();
  file_fd_ = fs::UniqueFd();
  due_ms.store(0);
  view_ = LibraryFileView{};
  digest_.clear();
  by_rel_.clear();
  by_rel_ready_ = false;
}

std::expected<void, std::string> Owner::require_v2() const {
  switch (view_.kind) {
    case Kind::read_failed:
      return std::unexpected(kReadFailedPrefix + view_.read_error);
    case Kind::not_v2:
      return std::unexpected(records::cache_parse_error_text(*view_.parse_error));
    default:
      return {};
  }
}

void Owner::ensure_fresh() {
  // Read without the library's lock, the files are read again at each call, the lock tried again.
  if (loaded_ && !read_unlocked_ && id_under(kFileRel) == file_id_ && id_under(kJournalRel) == journal_id_)
    return;
  load();
}

void Owner::load() {
  std::optional<std::vector<TrackV2>> before = scans.empty() ? std::nullopt : reading_before();
  load_files();
  // What another process changed since this one last read or wrote the file, the running scans take in.
  if (before && view_.kind == Kind::v2)
    for (EntryChanges* scan : scans) scan->take_in(*before, view_.cache.tracks);
}

std::optional<std::vector<TrackV2>> Owner::reading_before() {
  if (loaded_) {
    if (view_.kind != Kind::v2) return std::nullopt;
    return std::move(view_.cache.tracks);  // read anew now
  }
  // The file this owner wrote last, held open: replaced by another process or not, it still holds what
  // was written. Where nothing else was written since, the new reading is that file.
  if (!file_fd_ || (id_under(kFileRel) == file_id_ && !journal_has_lines())) return std::nullopt;
  if (!fs::rewind(file_fd_.get())) return std::nullopt;
  LibraryJsonRead read = read_library_json(file_fd_.get());
  if (read.view.kind != Kind::v2) return std::nullopt;
  return std::move(read.view.cache.tracks);
}

void Owner::load_files() {
  forget();
  loaded_ = true;
  // Read as it is written: no link followed anywhere below the root, a regular file only.
  auto file = fs::open_regular_under(root_, kFileRel);
  // A root holding U+0000 names no folder: cut at the NUL, it would name another library.
  const bool missing = !file && (names_missing(file.error()) || fs::holds_nul(root_.native()));
  if (!lock_ && (file || (!missing || id_under(kJournalRel).present))) {
    // The file came after the call began: read (or the journal dropped) under the lock, as it is then.
    lock_library(true);
    if (lock_) return load_files();
    read_unlocked_ = true;
  }
  if (missing) {
    view_.kind = Kind::missing;
    view_.read_error = fs::os_error_text(ENOENT);
    file_id_ = {};
    // A journal without its file applies to nothing.
    if (lock_ && id_under(kJournalRel).present) remove_journal();
    journal_id_ = id_under(kJournalRel);
    return;
  }
  if (!file) {
    view_.kind = Kind::read_failed;
    view_.read_error = std::move(file.error().text);
    file_id_ = id_under(kFileRel);
    journal_id_ = id_under(kJournalRel);
    return;
  }
  read_file(std::move(file->fd));
  if (view_.kind == Kind::v2) replay_journal();
  journal_id_ = id_under(kJournalRel);
}

void Owner::read_file(fs::UniqueFd fd) {
  auto st = fs::stat_fd(fd.get());
  file_id_ = st ? id_of(*st) : FileId{};
  LibraryJsonRead read = read_library_json(fd.get());
  view_ = std::move(read.view);
  digest_ = std::move(read.digest);
  file_fd_ = std::move(fd);
}

// Applies the journal written for this very file, then folds it in; a journal for another file goes.
// Without the library's lock the files are only read: another process may be writing them.
void Owner::replay_journal() {
  auto opened = fs::open_regular_under(root_, kJournalRel);
  if (!opened) {
    if (names_missing(opened.error()) || (lock_ && writer_.set_aside_odd_name())) return;
    log_line(fmt::format("[ERROR] 缓存日志读取失败: {}", opened.error().text));
    return;
  }
  const ReplayOutcome replayed = library_store::replay_journal(
      opened->fd.get(), digest_, root_, view_.cache.tracks, [&](const Record& rec) { return file_is(rec); });
  if (!replayed.read_error.empty())
    log_line(fmt::format("[ERROR] 缓存日志读取失败: {}", replayed.read_error));
  by_rel_ready_ = false;
  // The positions after each dropped entry moved down.
  if (replayed.dropped && view_.cache.acoust_index)
    view_.cache.acoust_index = rebuild_acoust_index(view_.cache.tracks);
  if (!lock_) return;
  if (!replayed.header) {
    remove_journal();
    return;
  }
  writer_.keep(replayed.records, replayed.record_bytes);
  if (replayed.records == 0 && !replayed.torn) {
    remove_journal();
    return;
  }
  if (auto f = fold(true); f)
    return;
  else
    log_line(fmt::format("[ERROR] 缓存保存失败: {}", f.error()));
  // The file could not take the journal: keep its whole records and lose only a torn tail, so that
  // the records appended next follow the last whole one.
  if (replayed.torn) {
    const std::uint64_t whole = header_line(digest_).size() + replayed.record_bytes;
    if (auto w = writer_.keep_prefix(opened->fd.get(), whole); !w)
      log_line(fmt::format("[ERROR] 缓存日志保存失败: {}", w.error()));
    else
      journal_id_ = id_under(kJournalRel);
  }
}

// Under the root as it is now, so that a library folder moved since still finds its files; reached as
// the scan reaches them: a regular file, no link on the way.
bool Owner::file_is(const Record& rec) const {
  auto st = fs::lstat_under(root_, rec.entry.rel_path);
  return st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_dev) == rec.dev &&
         static_cast<std::uint64_t>(st->st_ino) == rec.ino;
}

void Owner::build_index() {
  by_rel_.clear();
  const auto& tracks = view_.cache.tracks;
  by_rel_.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) by_rel_[tracks[i].rel_path].push_back(i);
  by_rel_ready_ = true;
}

std::optional<std::size_t> Owner::first_of(const std::string& rel) {
  if (!by_rel_ready_) build_index();
  auto it = by_rel_.find(rel);
  if (it == by_rel_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

void Owner::put_at(std::size_t pos, TrackV2 next) {
  TrackV2& slot = view_.cache.tracks[pos];
  if (by_rel_ready_ && next.rel_path != slot.rel_path) move_position(by_rel_, pos, slot.rel_path, next.rel_path);
  // Positions do not move, and the acoustic id stays: an acoustIndex stays right.
  slot = std::move(next);
}

std::size_t Owner::drop_in_memory(const std::unordered_set<std::string>& rels) {
  auto& tracks = view_.cache.tracks;
  const std::size_t before = tracks.size();
  std::erase_if(tracks, [&](const TrackV2& t) { return rels.contains(t.rel_path); });
  const std::size_t gone = before - tracks.size();
  if (gone == 0) return 0;
  by_rel_ready_ = false;
  // The positions after each dropped entry moved down.
  if (view_.cache.acoust_index) view_.cache.acoust_index = rebuild_acoust_index(tracks);
  return gone;
}

// Appends whole lines and flushes them (the journal's writer), then schedules the fold.
std::expected<void, std::string> Owner::append(std::vector<std::string> lines) {
  const std::size_t records = writer_.records();
  auto a = writer_.append(digest_, lines);
  if (!a) {
    if (a.error().wrote) {
      log_line(fmt::format("[ERROR] 缓存日志写入失败，撤回记录: {}", a.error().text));
      if (a.error().cut_failed)
        void_journal(*a.error().cut_failed);
      else
        journal_id_ = id_under(kJournalRel);
    }
    return std::unexpected(std::move(a.error().text));
  }
  journal_id_ = id_under(kJournalRel);
  const std::int64_t now = now_ms();
  if (records == 0) first_pending_ms_ = now;
  schedule(now);
  return {};
}

void Owner::schedule(std::int64_t now) {
  const std::int64_t due = fold_due_ms(now, first_pending_ms_, writer_.bytes());
  const std::int64_t before = due_ms.exchange(due);
  // A later time needs no wake-up: the fold thread finds the new one when it wakes for the old.
  if (before != 0 && before <= due) return;
  wake_fold_thread();
}

// Writes the file as it is in memory and drops the journal that is now in it.
std::expected<void, std::string> Owner::fold(bool force, bool keep_journal) {
  if (view_.kind != Kind::v2 || (writer_.records() == 0 && !force)) return {};
  if (journal_step_fails("fold")) return std::unexpected("write failed: " + fs::os_error_text(EIO));
  auto written = write_library_json(root_, view_.cache);
  if (!written) return std::unexpected(std::move(written.error()));
  digest_ = std::move(*written);
  // The journal names the old file now: nothing in it applies any more.
  unvoided_ = false;
  // The new file is held as the one read is, so that its identity stays its own.
  file_fd_ = fs::UniqueFd();
  file_id_ = {};
  if (auto fd = fs::open_file_under(root_, kFileRel, O_RDONLY, 0)) {
    if (auto st = fs::stat_fd(fd->get())) file_id_ = id_of(*st);
    file_fd_ = std::move(*fd);
  }
  // A kill before this leaves a journal for the old file: it is then ignored, its records being
  // in the new one. So does a cut that a crash undoes.
  if (keep_journal && writer_.empty_kept()) {
    due_ms.store(0);
    journal_id_ = id_under(kJournalRel);
    return {};
  }
  remove_journal();
  return {};
}

bool Owner::journal_has_lines() const {
  const FileId id = id_under(kJournalRel);
  return id.present && id.size > 0;
}

void Owner::remove_journal() {
  writer_.remove();
  due_ms.store(0);
  journal_id_ = id_under(kJournalRel);
}

}  // namespace audiary::library_store
