#include "scan/library_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "scan/cache_v1.hpp"
#include "scan/scan_log.hpp"

namespace audiary::scan {

namespace {

namespace stdfs = std::filesystem;
using Kind = LibraryFileView::Kind;

// A burst ends after this much quiet; a long one is still folded every few seconds, and at once when
// its journal grows past a few megabytes.
constexpr long kDefaultQuietMs = 300;
constexpr std::int64_t kMaxAgeMs = 3000;
constexpr std::size_t kFoldAtBytes = 4u << 20;
std::atomic<long> quiet_ms{kDefaultQuietMs};

constexpr const char* kReadFailedPrefix = "read cache failed: ";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What tells a file apart from the one read before: a replacement (a new inode) or an edit in place.
struct FileId {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const struct stat& st) {
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

FileId stat_id(const stdfs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {};
  return id_of(st);
}

// ---- journal lines ----
// "<16 hex digits: FNV-1a of the rest> <kind><payload>\n". Kinds: 'H' the SHA-256 of the library.json
// the journal applies to; 'P' ["relPath",{entry}]: the first entry of that relPath becomes the entry;
// 'D' "relPath": every entry of that relPath goes; 'X' and a checksum: the record of that checksum
// is void (its file operation failed).

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string line_of(std::string_view body) {
  std::string out = fmt::format("{:016x} ", fnv1a(body));
  out += body;
  out += '\n';
  return out;
}

std::string header_line(const std::string& digest) { return line_of("H" + digest); }

// `dev` and `ino` name the file the entry is for, to check a record that a kill may have cut from
// its file operation.
std::expected<std::string, std::string> put_line(const std::string& rel, const TrackV2& entry,
                                                 std::uint64_t dev, std::uint64_t ino) {
  std::string body = "P[";
  if (!compact::append_text(body, rel)) return std::unexpected(std::string(compact::kInvalidUtf8));
  body += ',';
  if (auto w = write_track_v2_json(entry, body); !w) return std::unexpected(std::move(w.error()));
  body += ',';
  compact::append_u64(body, dev);
  body += ',';
  compact::append_u64(body, ino);
  body += ']';
  return line_of(body);
}

std::expected<std::string, std::string> drop_line(const std::string& rel) {
  std::string body = "D";
  if (!compact::append_text(body, rel)) return std::unexpected(std::string(compact::kInvalidUtf8));
  return line_of(body);
}

struct Record {
  char kind = 0;
  std::string text;                // the digest (H) or the relPath (P, D)
  TrackV2 entry;                   // P
  std::uint64_t dev = 0, ino = 0;  // P: the file the entry is for
  std::string id;                  // the line's checksum, by which 'X' names a record it cancels
};

// One line without its line break; none when it is damaged in any way.
std::optional<Record> parse_line(std::string_view line) {
  if (line.size() < 18 || line[16] != ' ') return std::nullopt;
  const std::string_view body = line.substr(17);
  if (fmt::format("{:016x}", fnv1a(body)) != line.substr(0, 16)) return std::nullopt;
  Record rec;
  rec.kind = body[0];
  const std::string_view payload = body.substr(1);
  rec.id = std::string(line.substr(0, 16));
  if (rec.kind == 'H' || rec.kind == 'X') {
    rec.text = std::string(payload);
    return rec;
  }
  json::Reader r(payload);
  if (rec.kind == 'D') {
    auto s = r.string();
    if (!s || !r.finish()) return std::nullopt;
    rec.text = std::move(*s);
    return rec;
  }
  if (rec.kind != 'P') return std::nullopt;
  if (!r.begin_array()) return std::nullopt;
  auto more = r.next_element();
  if (!more || !*more) return std::nullopt;
  auto rel = r.string();
  if (!rel) return std::nullopt;
  more = r.next_element();
  if (!more || !*more) return std::nullopt;
  auto entry = track_v2_from_json(r);
  if (!entry) return std::nullopt;
  for (std::uint64_t* id : {&rec.dev, &rec.ino}) {
    more = r.next_element();
    if (!more || !*more) return std::nullopt;
    auto v = r.u64();
    if (!v) return std::nullopt;
    *id = *v;
  }
  more = r.next_element();
  if (!more || *more || !r.finish()) return std::nullopt;
  rec.text = std::move(*rel);
  rec.entry = std::move(*entry);
  return rec;
}

// ---- reading library.json ----

// Streams an open file to the reader and into a digest, keeping the system's text of a failed read.
class HashingSource : public json::Source {
 public:
  explicit HashingSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, capacity);
      if (n >= 0) {
        sha.update(buf, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      failure = fs::os_error_text(errno);
      return std::unexpected(failure);
    }
  }
  digest::Sha256 sha;
  std::string failure;

 private:
  int fd_;
};

std::expected<std::string, std::string> read_all(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(fs::os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

AcoustIndex rebuild_acoust_index(const std::vector<TrackV2>& tracks) {
  AcoustIndex index;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (!tracks[i].acoust_id.empty()) index[tracks[i].acoust_id].push_back(i);
  }
  return index;
}

// ---- the owner ----

class Owner {
 public:
  explicit Owner(stdfs::path root)
      : root_(std::move(root)),
        file_(root_ / "_data" / "library.json"),
        journal_(root_ / "_data" / kLibraryJournalName) {}

  std::mutex m;
  std::atomic<std::int64_t> due_ms{0};  // when the background fold should run; 0: nothing pending
  // The changes each running scan of this library is to apply to its writes. Kept apart from the
  // file's memory: a replace or a new read of the file leaves them.
  std::vector<EntryChanges*> scans;

  const LibraryFileView& view() {
    ensure_fresh();
    return view_;
  }

  std::expected<EntryUpdate, std::string> update_entry(
      const std::string& rel, const stdfs::path& file, const std::function<void(TrackV2&)>& change,
      const std::function<std::expected<void, std::string>()>& act) {
    auto run_act = [&]() -> std::expected<void, std::string> {
      return act ? act() : std::expected<void, std::string>();
    };
    ensure_fresh();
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
    TrackV2 next = clone_track_record(view_.cache.tracks[*pos]);
    change(next);
    struct stat st {};
    std::expected<std::string, std::string> line = std::unexpected(std::string());
    if (::stat(file.c_str(), &st) != 0) {
      line = std::unexpected(fs::os_error_text(errno));
    } else {
      line = put_line(rel, next, st.st_dev, st.st_ino);
      if (!line) line = std::unexpected("serialize failed: " + line.error());
    }
    bool journaled = false;
    std::string record_id;
    if (!line) {
      u.write_error = std::move(line.error());
    } else {
      record_id = line->substr(0, 16);
      if (auto a = append({std::move(*line)}); !a) {
        u.write_error = std::move(a.error());
      } else {
        journaled = true;
      }
    }
    if (auto a = run_act(); !a) {
      // The file stayed: the record is cancelled, so that a later change of the entry does not make
      // a replay take the failed one as done.
      if (journaled) (void)append({line_of("X" + record_id)});
      return std::unexpected(std::move(a.error()));
    }
    if (journaled) {
      for (EntryChanges* scan : scans) scan->put(rel, next);
      put_at(*pos, std::move(next));
    }
    return u;
  }

  std::expected<std::size_t, std::string> drop(const std::vector<std::string>& rels) {
    ensure_fresh();
    // The files are gone: a running scan lists none of them, also one it found before this owner did.
    auto tell_scans = [&] {
      for (EntryChanges* scan : scans)
        for (const auto& rel : rels) scan->drop(rel);
    };
    if (view_.kind != Kind::v2) {
      tell_scans();
      return 0;
    }
    std::vector<std::string> lines;
    std::unordered_set<std::string> going;
    for (const auto& rel : rels) {
      if (!first_of(rel) || !going.insert(rel).second) continue;
      auto line = drop_line(rel);
      if (!line) return std::unexpected("serialize failed: " + line.error());
      lines.push_back(std::move(*line));
    }
    if (lines.empty()) {
      tell_scans();
      return 0;
    }
    if (auto a = append(std::move(lines)); !a) return std::unexpected(std::move(a.error()));
    tell_scans();
    return drop_in_memory(going);
  }

  std::expected<void, std::string> rewrite(
      const std::function<std::expected<void, std::string>(LibraryCacheV2&)>& change) {
    ensure_fresh();
    if (view_.kind == Kind::missing || view_.kind == Kind::read_failed)
      return std::unexpected("read failed: " + view_.read_error);
    if (view_.kind == Kind::not_v2) return std::unexpected(cache_parse_error_text(*view_.parse_error));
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

  std::expected<void, std::string> replace(const std::function<std::expected<void, std::string>()>& write) {
    if (auto w = write(); !w) return w;
    // The new file holds everything; the journal names the old one and would be ignored anyway.
    // The file is read anew at the next use, and the old one's memory goes now.
    remove_journal();
    forget();
    return {};
  }

  std::expected<void, std::string> flush() {
    ensure_fresh();
    return fold(false);
  }

  // The background fold: only when it is still due.
  void fold_if_due(std::int64_t now) {
    const std::int64_t due = due_ms.load();
    if (due == 0 || due > now) return;
    // A file replaced meanwhile by another writer is read anew (its journal no longer applies) and
    // never overwritten with what this owner held.
    ensure_fresh();
    if (auto f = fold(false); !f) log_line(fmt::format("[ERROR] 缓存保存失败: {}", f.error()));
    // A failed fold waits for the next change or start; its records stay in the journal.
    due_ms.store(0);
  }

  void forget() {
    loaded_ = false;
    jfd_ = fs::UniqueFd();
    pending_.clear();
    pending_bytes_ = 0;
    due_ms.store(0);
    view_ = LibraryFileView{};
    digest_.clear();
    by_rel_.clear();
    by_rel_ready_ = false;
  }

 private:
  std::expected<void, std::string> require_v2() const {
    switch (view_.kind) {
      case Kind::read_failed:
        return std::unexpected(kReadFailedPrefix + view_.read_error);
      case Kind::not_v2:
        return std::unexpected(cache_parse_error_text(*view_.parse_error));
      default:
        return {};
    }
  }

  void ensure_fresh() {
    if (loaded_ && stat_id(file_) == file_id_ && stat_id(journal_) == journal_id_) return;
    load();
  }

  void load() {
    forget();
    loaded_ = true;
    if (!fs::exists(file_)) {
      view_.kind = Kind::missing;
      view_.read_error = fs::os_error_text(ENOENT);
      file_id_ = {};
      // A journal without its file applies to nothing.
      if (stat_id(journal_).present) remove_journal();
      journal_id_ = stat_id(journal_);
      return;
    }
    read_file();
    if (view_.kind == Kind::v2) replay_journal();
    journal_id_ = stat_id(journal_);
  }

  void read_file() {
    auto file = fs::open_regular(file_);
    if (!file) {
      view_.kind = Kind::read_failed;
      view_.read_error = std::move(file.error());
      file_id_ = stat_id(file_);
      return;
    }
    const int fd = file->fd.get();
    struct stat st;
    file_id_ = ::fstat(fd, &st) == 0 ? id_of(st) : FileId{};
    {
      // A successful read has checked every byte as UTF-8 (strings, skipped ones included).
      HashingSource source(fd);
      json::Reader reader(source);
      auto v2 = library_cache_v2_from_json(reader);
      if (!source.failure.empty()) {
        view_.kind = Kind::read_failed;
        view_.read_error = source.failure;
        return;
      }
      if (v2) {
        view_.kind = Kind::v2;
        view_.cache = std::move(*v2);
        digest_ = source.sha.finish_hex();
        return;
      }
      view_.parse_error = std::move(v2.error());
    }
    auto text = read_all(fd);
    if (!text || !text::is_valid_utf8(*text)) {
      view_.kind = Kind::read_failed;
      view_.read_error = text ? std::string(kNotUtf8) : std::move(text.error());
      view_.parse_error.reset();
      return;
    }
    view_.kind = Kind::not_v2;
    if (auto v1 = library_cache_v1_from_json(*text)) view_.migrated = migrate_cache_to_v2(std::move(*v1));
  }

  // Applies the journal written for this very file, then folds it in; a journal for another file goes.
  void replay_journal() {
    if (!stat_id(journal_).present) return;
    auto text = fs::read_file(journal_);
    if (!text) {
      log_line(fmt::format("[ERROR] 缓存日志读取失败: {}", text.error()));
      return;
    }
    std::size_t at = 0;
    bool header = false, torn = false;
    std::vector<std::string> lines;
    std::vector<Record> records;
    while (at < text->size()) {
      const std::size_t end = text->find('\n', at);
      if (end == std::string::npos) {
        torn = true;
        break;
      }
      const std::string_view line(text->data() + at, end - at);
      auto rec = parse_line(line);
      if (!rec || (!header && rec->kind != 'H') || (header && rec->kind == 'H')) {
        torn = true;
        break;
      }
      if (!header) {
        if (rec->text != digest_) break;  // for another file: nothing of it applies
        header = true;
      } else {
        records.push_back(std::move(*rec));
        lines.emplace_back(line);
        lines.back() += '\n';
      }
      at = end + 1;
    }
    {
      // An 'X' voids the latest record before it with that checksum (a retry may repeat a record).
      std::vector<bool> gone(records.size(), false);
      for (std::size_t k = 0; k < records.size(); ++k) {
        if (records[k].kind != 'X') continue;
        gone[k] = true;
        for (std::size_t j = k; j-- > 0;) {
          if (!gone[j] && records[j].id == records[k].text) {
            gone[j] = true;
            break;
          }
        }
      }
      std::vector<Record> kept;
      for (std::size_t k = 0; k < records.size(); ++k) {
        if (!gone[k]) kept.push_back(std::move(records[k]));
      }
      records = std::move(kept);
    }
    // An entry's last change in the journal may stand for a rename or move that a kill stopped: it is
    // kept only when the file is where the entry now says. Earlier changes were followed by others,
    // so their commands finished.
    std::vector<bool> last_change(records.size(), false);
    {
      std::unordered_set<std::string> changed_later;
      for (std::size_t k = records.size(); k-- > 0;) {
        const Record& rec = records[k];
        if (rec.kind == 'P') last_change[k] = !changed_later.contains(rec.entry.rel_path);
        changed_later.insert(rec.text);
      }
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (last_change[k] && !file_is(records[k])) continue;
      apply(records[k]);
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
      (void)fs::write_file_atomic_under(root_, stdfs::path("_data") / kLibraryJournalName, whole);
    }
  }

  // Under the root as it is now, so that a library folder moved since still finds its files.
  bool file_is(const Record& rec) const {
    struct stat st;
    const stdfs::path p = root_ / rec.entry.rel_path;
    return ::stat(p.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == rec.dev &&
           static_cast<std::uint64_t>(st.st_ino) == rec.ino;
  }

  void apply(const Record& rec) {
    if (rec.kind == 'P') {
      if (auto pos = first_of(rec.text)) put_at(*pos, clone_track_record(rec.entry));
    } else if (rec.kind == 'D') {
      drop_in_memory({rec.text});
    }
  }

  void build_index() {
    by_rel_.clear();
    const auto& tracks = view_.cache.tracks;
    by_rel_.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) by_rel_[tracks[i].rel_path].push_back(i);
    by_rel_ready_ = true;
  }

  std::optional<std::size_t> first_of(const std::string& rel) {
    if (!by_rel_ready_) build_index();
    auto it = by_rel_.find(rel);
    if (it == by_rel_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }

  void put_at(std::size_t pos, TrackV2 next) {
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

  std::size_t drop_in_memory(const std::unordered_set<std::string>& rels) {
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
  std::expected<void, std::string> append(std::vector<std::string> lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l;
    const stdfs::path rel = stdfs::path("_data") / kLibraryJournalName;
    bool written = false;
    if (!jfd_) {
      auto fd = fs::open_file_under(root_, rel, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (!fd) return std::unexpected("write journal failed: " + fd.error());
      struct stat st;
      if (::fstat(fd->get(), &st) != 0)
        return std::unexpected("write journal failed: " + fs::os_error_text(errno));
      std::string expected = header_line(digest_);
      for (const auto& l : pending_) expected += l;
      if (st.st_size == 0) {
        // New: its header, anything kept in memory, the lines; then its name is made durable.
        expected += bytes;
        if (auto w = write_fully(fd->get(), expected); !w) return w;
        if (auto d = fs::open_folder_under(root_, "_data", false); d) ::fsync(d->get());
        written = true;
      } else if (static_cast<std::size_t>(st.st_size) != expected.size()) {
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
    journal_id_ = stat_id(journal_);
    const std::int64_t now = now_ms();
    if (pending_.empty()) first_pending_ms_ = now;
    for (auto& l : lines) {
      pending_bytes_ += l.size();
      pending_.push_back(std::move(l));
    }
    schedule(now);
    return {};
  }

  std::expected<void, std::string> write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("write journal failed: " + fs::os_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fdatasync(fd) != 0) return std::unexpected("write journal failed: " + fs::os_error_text(errno));
    return {};
  }

  void schedule(std::int64_t now);

  // Writes the file as it is in memory and drops the journal that is now in it.
  std::expected<void, std::string> fold(bool force) {
    if (view_.kind != Kind::v2 || (pending_.empty() && !force)) return {};
    std::string text;
    if (auto s = write_library_cache_json(view_.cache, text); !s)
      return std::unexpected("serialize failed: " + s.error());
    {
      auto lock = fs::lock_path(file_);
      if (auto w = fs::write_file_atomic_under(root_, stdfs::path("_data") / "library.json", text); !w)
        return std::unexpected("write failed: " + w.error());
    }
    digest_ = digest::sha256_hex(text);
    file_id_ = stat_id(file_);
    // A kill before this leaves a journal for the old file: it is then ignored, its records being
    // in the new one.
    remove_journal();
    return {};
  }

  void remove_journal() {
    jfd_ = fs::UniqueFd();
    pending_.clear();
    pending_bytes_ = 0;
    due_ms.store(0);
    if (auto d = fs::open_folder_under(root_, "_data", false); d)
      ::unlinkat(d->get(), kLibraryJournalName, 0);
    journal_id_ = stat_id(journal_);
  }

  stdfs::path root_, file_, journal_;
  bool loaded_ = false;
  LibraryFileView view_;
  std::string digest_;  // SHA-256 of the file's bytes (v2 only)
  FileId file_id_, journal_id_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_rel_;  // relPath -> positions, ascending
  bool by_rel_ready_ = false;
  fs::UniqueFd jfd_;
  std::vector<std::string> pending_;  // the journal's lines after its header
  std::size_t pending_bytes_ = 0;
  std::int64_t first_pending_ms_ = 0;
};

// ---- registry and background fold ----

struct Registry {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, Owner*> owners;
  bool folding = false;
};

// Never freed: the fold thread and commands may still use them while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void fold_loop() {
  Registry& reg = registry();
  std::unique_lock l(reg.m);
  for (;;) {
    const std::int64_t now = now_ms();
    std::int64_t next = LLONG_MAX;
    std::vector<Owner*> ready;
    if (quiet_ms.load() > 0) {
      for (auto& [key, o] : reg.owners) {
        const std::int64_t due = o->due_ms.load();
        if (due == 0) continue;
        if (due <= now)
          ready.push_back(o);
        else
          next = std::min(next, due);
      }
    }
    if (!ready.empty()) {
      l.unlock();
      for (Owner* o : ready) {
        std::lock_guard g(o->m);
        try {
          o->fold_if_due(now_ms());
        } catch (...) {
          o->due_ms.store(0);
        }
      }
      l.lock();
      continue;
    }
    if (next == LLONG_MAX) {
      reg.cv.wait(l);
    } else {
      reg.cv.wait_for(l, std::chrono::milliseconds(next - now));
    }
  }
}

void Owner::schedule(std::int64_t now) {
  const long quiet = quiet_ms.load();
  std::int64_t due = std::min<std::int64_t>(now + std::max(quiet, 1L), first_pending_ms_ + kMaxAgeMs);
  if (pending_bytes_ > kFoldAtBytes) due = now;
  due = std::max<std::int64_t>(due, 1);
  const std::int64_t before = due_ms.exchange(due);
  // A later time needs no wake-up: the fold thread finds the new one when it wakes for the old.
  if (before != 0 && before <= due) return;
  Registry& reg = registry();
  std::lock_guard l(reg.m);
  if (!reg.folding) {
    reg.folding = true;
    std::thread(fold_loop).detach();
  }
  reg.cv.notify_one();
}

Owner& owner_for(const stdfs::path& root) {
  auto canonical = fs::canonicalize(root);
  stdfs::path key = canonical ? *canonical : stdfs::absolute(root).lexically_normal();
  Registry& reg = registry();
  std::lock_guard l(reg.m);
  auto& slot = reg.owners[key.native()];
  if (slot == nullptr) slot = new Owner(key);
  return *slot;
}

}  // namespace

void with_library_file(const stdfs::path& root, const std::function<void(const LibraryFileView&)>& visit) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  visit(o.view());
}

std::expected<EntryUpdate, std::string> update_library_entry(
    const stdfs::path& root, const std::string& rel_path, const stdfs::path& file,
    const std::function<void(TrackV2&)>& change,
    const std::function<std::expected<void, std::string>()>& act) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.update_entry(rel_path, file, change, act);
}

std::expected<std::size_t, std::string> drop_library_entries(const stdfs::path& root,
                                                             const std::vector<std::string>& rel_paths) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.drop(rel_paths);
}

std::expected<void, std::string> rewrite_library_file(
    const stdfs::path& root, const std::function<std::expected<void, std::string>(LibraryCacheV2&)>& change) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.rewrite(change);
}

std::expected<void, std::string> replace_library_file(
    const stdfs::path& root, const std::function<std::expected<void, std::string>()>& write) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.replace(write);
}

struct LibraryScan::Session {
  Owner* owner;
  EntryChanges changes;
};

LibraryScan::LibraryScan(const stdfs::path& root, const std::function<void(const LibraryFileView&)>& visit)
    : session_(new Session{&owner_for(root), {}}) {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  visit(o.view());
  o.scans.push_back(&session_->changes);
}

LibraryScan::~LibraryScan() {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  std::erase(o.scans, &session_->changes);
}

std::expected<void, std::string> LibraryScan::replace(
    const std::function<std::expected<void, std::string>(const EntryChanges&)>& write) {
  Owner& o = *session_->owner;
  std::lock_guard g(o.m);
  return o.replace([&] { return write(session_->changes); });
}

std::expected<void, std::string> flush_library_file(const stdfs::path& root) {
  Owner& o = owner_for(root);
  std::lock_guard g(o.m);
  return o.flush();
}

namespace library_file_testing {

void set_quiet_ms(long ms) { quiet_ms.store(ms < 0 ? kDefaultQuietMs : ms); }

void forget_all() {
  Registry& reg = registry();
  std::vector<Owner*> all;
  {
    std::lock_guard l(reg.m);
    for (auto& [key, o] : reg.owners) all.push_back(o);
  }
  for (Owner* o : all) {
    std::lock_guard g(o->m);
    o->forget();
  }
}

}  // namespace library_file_testing

}  // namespace audiary::scan
