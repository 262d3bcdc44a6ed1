#include "library_store/owner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "common/text.hpp"
#include "library_store/fold_schedule.hpp"
#include "library_store/library_json.hpp"
#include "scan/scan_log.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;
using Kind = LibraryFileView::Kind;
using scan::LibraryCacheV2;
using scan::log_line;
using scan::TrackV2;

constexpr const char* kReadFailedPrefix = "read cache failed: ";
constexpr const char* kWriteJournalFailed = "write journal failed: ";
const stdfs::path kFileRel = stdfs::path("_data") / kLibraryJsonName;
const stdfs::path kJournalRel = stdfs::path("_data") / kLibraryJournalName;
const stdfs::path kLockRel = stdfs::path("_data") / "library.lock";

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

scan::AcoustIndex rebuild_acoust_index(const std::vector<TrackV2>& tracks) {
  scan::AcoustIndex index;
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
  auto held = fs::lock_file_under(root_, kLockRel, false);
  // Without a library file (and so without a journal) there is nothing to keep apart, and the data
  // folder gains no file of its own until there is one.
  if (!held && (will_write || fs::lstat_under(root_, kFileRel)))
    held = fs::lock_file_under(root_, kLockRel, true);
  if (held) lock_ = std::move(*held);
}

bool Owner::nothing_recordable() const {
  return view_.kind == Kind::read_failed && view_.read_error == fs::kNotUnderRoot;
}

bool Owner::set_aside_odd_journal() {
  auto st = fs::lstat_under(root_, kJournalRel);
  if (!st || S_ISREG(st->st_mode)) return false;
  jfd_ = fs::UniqueFd();
  auto aside = fs::move_aside_corrupt(journal_);
  if (!aside) {
    log_line(fmt::format("[ERROR] 缓存日志不是普通文件，移开失败: {}", aside.error()));
    return false;
  }
  log_line(fmt::format("[ERROR] 缓存日志不是普通文件，已移至 {}", text::path_to_text(*aside)));
  return true;
}

Owner::Owner(stdfs::path root)
    : root_(std::move(root)),
      file_(root_ / "_data" / kLibraryJsonName),
      journal_(root_ / "_data" / kLibraryJournalName) {}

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
  if (nothing_recordable()) return std::unexpected(kWriteJournalFailed + view_.read_error);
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
  TrackV2 next = scan::clone_track_record(view_.cache.tracks[*pos]);
  change(next);
  // The change is in the journal before the file operation, or neither is made.
  auto st = fs::stat_path(file);
  if (!st) return std::unexpected(std::move(st.error()));
  auto line = put_line(rel, next, st->st_dev, st->st_ino);
  if (!line) return std::unexpected("serialize failed: " + line.error());
  const std::string record_id(record_id_of_line(*line));
  if (auto a = append({std::move(*line)}); !a) return std::unexpected(std::move(a.error()));
  if (auto a = run_act(); !a) {
    // The file stayed: the record is cancelled, so that a later change of the entry does not make
    // a replay take the failed one as done.
    (void)append({cancel_line(record_id)});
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
  if (nothing_recordable()) return std::unexpected(kWriteJournalFailed + view_.read_error);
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
    TrackV2 next = scan::clone_track_record(view_.cache.tracks[*pos]);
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
  if (view_.kind == Kind::not_v2) return std::unexpected(scan::cache_parse_error_text(*view_.parse_error));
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
    const std::function<std::expected<void, std::string>()>& write) {
  lock_library(true);
  LockRelease release{lock_};
  if (auto w = write(); !w) return w;
  // The new file holds everything; the journal names the old one and would be ignored anyway.
  // The file is read anew at the next use, and the old one's memory goes now.
  remove_journal();
  forget();
  return {};
}

std::expected<void, std::string> Owner::flush() {
  lock_library(false);
  LockRelease release{lock_};
  ensure_fresh();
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
  if (auto f = fold(false); !f) log_line(fmt::format("[ERROR] 缓存保存失败: {}", f.error()));
  // A failed fold waits for the next change or start; its records stay in the journal.
  due_ms.store(0);
}

void Owner::forget() {
  loaded_ = false;
  jfd_ = fs::UniqueFd();
  file_fd_ = fs::UniqueFd();
  pending_.clear();
  pending_bytes_ = 0;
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
      return std::unexpected(scan::cache_parse_error_text(*view_.parse_error));
    default:
      return {};
  }
}

void Owner::ensure_fresh() {
  if (loaded_ && id_under(kFileRel) == file_id_ && id_under(kJournalRel) == journal_id_) return;
  load();
}

void Owner::load() {
  forget();
  loaded_ = true;
  // Read as it is written: no link followed anywhere below the root, a regular file only.
  auto file = fs::open_regular_under(root_, kFileRel);
  // A root holding U+0000 names no folder: cut at the NUL, it would name another library.
  const bool missing = !file && (names_missing(file.error()) || fs::holds_nul(root_.native()));
  if (!lock_ && (file || (!missing || id_under(kJournalRel).present))) {
    // The file came after the call began: read (or the journal dropped) under the lock, as it is then.
    lock_library(true);
    if (lock_) return load();
  }
  if (missing) {
    view_.kind = Kind::missing;
    view_.read_error = fs::os_error_text(ENOENT);
    file_id_ = {};
    // A journal without its file applies to nothing.
    if (id_under(kJournalRel).present) remove_journal();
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
void Owner::replay_journal() {
  auto opened = fs::open_regular_under(root_, kJournalRel);
  if (!opened) {
    if (names_missing(opened.error()) || set_aside_odd_journal()) return;
    log_line(fmt::format("[ERROR] 缓存日志读取失败: {}", opened.error().text));
    return;
  }
  // Streamed: memory holds the records that are good, however large the file.
  fs::LineReader reader(opened->fd.get(), kMaxLineBytes);
  bool header = false, torn = false;
  std::vector<std::string> lines;
  std::vector<Record> records;
  for (;;) {
    std::string_view line;
    const auto next = reader.next(line);
    if (next == fs::LineReader::Next::end) break;
    if (next != fs::LineReader::Next::line) {
      // Cut short, over-long or unreadable: it ends the journal there.
      if (next == fs::LineReader::Next::failed)
        log_line(fmt::format("[ERROR] 缓存日志读取失败: {}", reader.error()));
      torn = true;
      break;
    }
    auto rec = parse_line(line);
    const bool is_header = rec && rec->kind == Record::Kind::header;
    if (!rec || header == is_header) {
      torn = true;
      break;
    }
    if (!header) {
      if (rec->digest != digest_) break;  // for another file: nothing of it applies
      header = true;
    } else {
      records.push_back(std::move(*rec));
      lines.emplace_back(line);
      lines.back() += '\n';
    }
  }
  opened->fd = fs::UniqueFd();
  {
    // A cancel voids the latest record before it with that checksum (a retry may repeat a record):
    // each checksum keeps the records of it not voided yet, latest last.
    std::vector<bool> gone(records.size(), false);
    std::unordered_map<std::string, std::vector<std::size_t>> live;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (records[k].kind != Record::Kind::cancel) {
        live[records[k].id].push_back(k);
        continue;
      }
      gone[k] = true;
      if (auto it = live.find(records[k].cancelled_id); it != live.end() && !it->second.empty()) {
        gone[it->second.back()] = true;
        it->second.pop_back();
      }
    }
    std::vector<Record> kept;
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (!gone[k]) kept.push_back(std::move(records[k]));
    }
    records = std::move(kept);
  }
  // A record is checked like input from the page: one that names a path that is no file of the
  // library (outside the root, in its data folder) is left out, and so is never applied, folded in or
  // handed to a reader of the file.
  std::erase_if(records, [](const Record& rec) {
    return !is_library_rel_path(rec.rel_path) ||
           (rec.kind == Record::Kind::put && !is_library_rel_path(rec.entry.rel_path));
  });
  // An entry's last change in the journal may stand for a rename or move that a kill stopped: it is
  // kept only when the file is where the entry now says. Earlier changes were followed by others,
  // so their commands finished.
  std::vector<bool> last_change(records.size(), false);
  {
    std::unordered_set<std::string> changed_later;
    for (std::size_t k = records.size(); k-- > 0;) {
      const Record& rec = records[k];
      if (rec.kind == Record::Kind::put) last_change[k] = !changed_later.contains(rec.entry.rel_path);
      changed_later.insert(rec.rel_path);
    }
  }
  // Dropped entries keep their places until every record is applied, so that each record costs the
  // same however many entries the library has.
  std::vector<bool> dropped;
  for (std::size_t k = 0; k < records.size(); ++k) {
    Record& rec = records[k];
    if (last_change[k] && !file_is(rec)) continue;
    if (rec.kind == Record::Kind::put) {
      // The entry names its file by the root as it is and its relPath, never by a path of its own.
      rec.entry.abs_path = text::path_to_text(root_ / rec.entry.rel_path);
      if (auto pos = first_of(rec.rel_path)) put_at(*pos, std::move(rec.entry));
    } else if (rec.kind == Record::Kind::drop) {
      if (!by_rel_ready_) build_index();
      auto it = by_rel_.find(rec.rel_path);
      if (it == by_rel_.end()) continue;
      dropped.resize(view_.cache.tracks.size(), false);
      for (std::size_t pos : it->second) dropped[pos] = true;
      by_rel_.erase(it);
    }
  }
  if (!dropped.empty()) {
    auto& tracks = view_.cache.tracks;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (dropped[i]) continue;
      if (kept != i) tracks[kept] = std::move(tracks[i]);
      ++kept;
    }
    tracks.resize(kept);
    by_rel_ready_ = false;
    // The positions after each dropped entry moved down.
    if (view_.cache.acoust_index) view_.cache.acoust_index = rebuild_acoust_index(tracks);
  }
  if (!header) {
    remove_journal();
    return;
  }
  for (auto& l : lines) pending_bytes_ += l.size();
  pending_ = std::move(lines);
  if (pending_.empty() && !torn) {
    remove_journal();
    return;
  }
  if (auto f = fold(true); f)
    return;
  else
    log_line(fmt::format("[ERROR] 缓存保存失败: {}", f.error()));
  // The file could not take the journal: keep its whole records and lose only a torn tail.
  if (torn) {
    std::string whole = header_line(digest_);
    for (const auto& l : pending_) whole += l;
    (void)fs::write_file_atomic_under(root_, kJournalRel, whole);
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
  if (by_rel_ready_ && next.rel_path != slot.rel_path) {
    auto& from = by_rel_[slot.rel_path];
    from.erase(std::find(from.begin(), from.end(), pos));
    if (from.empty()) by_rel_.erase(slot.rel_path);
    auto& to = by_rel_[next.rel_path];
    to.insert(std::lower_bound(to.begin(), to.end(), pos), pos);
  }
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

// Appends whole lines and flushes them; the first append of a journal writes its header too.
std::expected<void, std::string> Owner::append(std::vector<std::string> lines) {
  std::string bytes;
  for (const auto& l : lines) {
    // A replay would stop at it, and lose it with every record after it.
    if (l.size() > kMaxLineBytes + 1)
      return std::unexpected(kWriteJournalFailed + std::string("record too large"));
    bytes += l;
  }
  const stdfs::path& rel = kJournalRel;
  bool written = false;
  if (!jfd_) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    auto fd = fs::open_file_under(root_, rel, kFlags, 0644);
    // A name that is no regular file (a FIFO, a folder, a link) goes aside for a fresh journal.
    if (!fd && set_aside_odd_journal()) fd = fs::open_file_under(root_, rel, kFlags, 0644);
    if (!fd) return std::unexpected("write journal failed: " + fd.error());
    auto st = fs::stat_fd(fd->get());
    if (!st) return std::unexpected("write journal failed: " + st.error());
    std::string expected = header_line(digest_);
    for (const auto& l : pending_) expected += l;
    if (st->st_size == 0) {
      // New: its header, anything kept in memory, the lines; then its name is made durable.
      expected += bytes;
      if (auto w = write_fully(fd->get(), expected); !w) return w;
      if (auto d = fs::open_folder_under(root_, "_data", false); d) (void)fs::sync_folder(d->get());
      written = true;
    } else if (static_cast<std::size_t>(st->st_size) != expected.size()) {
      // Not the journal this owner wrote (a fold left it behind): replaced whole, never truncated.
      expected += bytes;
      if (auto w = fs::write_file_atomic_under(root_, rel, expected); !w)
        return std::unexpected("write journal failed: " + w.error());
      fd = fs::open_file_under(root_, rel, O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
      if (!fd) return std::unexpected("write journal failed: " + fd.error());
      written = true;
    }
    jfd_ = std::move(*fd);
  }
  if (!written) {
    if (auto w = write_fully(jfd_.get(), bytes); !w) {
      jfd_ = fs::UniqueFd();
      return w;
    }
  }
  journal_id_ = id_under(kJournalRel);
  const std::int64_t now = now_ms();
  if (pending_.empty()) first_pending_ms_ = now;
  for (auto& l : lines) {
    pending_bytes_ += l.size();
    pending_.push_back(std::move(l));
  }
  schedule(now);
  return {};
}

std::expected<void, std::string> Owner::write_fully(int fd, std::string_view bytes) {
  if (auto w = fs::write_all(fd, bytes); !w) return std::unexpected("write journal failed: " + w.error());
  if (auto s = fs::sync_data(fd); !s) return std::unexpected("write journal failed: " + s.error());
  return {};
}

void Owner::schedule(std::int64_t now) {
  const std::int64_t due = fold_due_ms(now, first_pending_ms_, pending_bytes_);
  const std::int64_t before = due_ms.exchange(due);
  // A later time needs no wake-up: the fold thread finds the new one when it wakes for the old.
  if (before != 0 && before <= due) return;
  wake_fold_thread();
}

// Writes the file as it is in memory and drops the journal that is now in it.
std::expected<void, std::string> Owner::fold(bool force) {
  if (view_.kind != Kind::v2 || (pending_.empty() && !force)) return {};
  auto written = write_library_json(root_, view_.cache);
  if (!written) return std::unexpected(std::move(written.error()));
  digest_ = std::move(*written);
  // The new file is held as the one read is, so that its identity stays its own.
  file_fd_ = fs::UniqueFd();
  file_id_ = {};
  if (auto fd = fs::open_file_under(root_, kFileRel, O_RDONLY, 0)) {
    if (auto st = fs::stat_fd(fd->get())) file_id_ = id_of(*st);
    file_fd_ = std::move(*fd);
  }
  // A kill before this leaves a journal for the old file: it is then ignored, its records being
  // in the new one.
  remove_journal();
  return {};
}

void Owner::remove_journal() {
  jfd_ = fs::UniqueFd();
  pending_.clear();
  pending_bytes_ = 0;
  due_ms.store(0);
  if (auto d = fs::open_folder_under(root_, "_data", false); d)
    (void)fs::remove_at(d->get(), kLibraryJournalName);
  journal_id_ = id_under(kJournalRel);
}

}  // namespace audiary::library_store
