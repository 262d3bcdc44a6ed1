#include "library_store/journal_replay.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace audiary::library_store {

namespace {

namespace stdfs = std::filesystem;
using records::TrackV2;
using Next = fs::LineReader::Next;

// A record's checksum as a number; none for a text that names no record.
std::optional<std::uint64_t> checksum_of(std::string_view id) {
  if (id.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Whether a relPath is reached as the scan reaches files: no name on its way, the last included, a
// link. A name that is not there ends the walk: nothing below it can be a link now. The folders seen are
// kept, so that a journal of many records about one folder looks at it once or so.
class LinkFree {
 public:
  explicit LinkFree(const stdfs::path& root) : root_(root.native()) {}

  bool operator()(const std::string& rel) {
    for (std::size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
      if (end == std::string::npos) return state(rel, false) != State::link;
      switch (state(rel.substr(0, end), true)) {
        case State::link: return false;
        case State::missing: return true;
        case State::plain: break;
      }
    }
  }

 private:
  enum class State { plain, missing, link };

  State state(const std::string& rel, bool keep) {
    if (keep)
      if (auto it = folders_.find(rel); it != folders_.end()) return it->second;
    auto st = fs::lstat_path(root_ + "/" + rel);
    const State s = !st ? State::missing : S_ISLNK(st->st_mode) ? State::link : State::plain;
    if (keep) {
      if (folders_.size() >= kMaxFolders) folders_.clear();  // a journal of ever new folders holds no more
      folders_.emplace(rel, s);
    }
    return s;
  }

  static constexpr std::size_t kMaxFolders = 4096;
  std::string root_;
  std::unordered_map<std::string, State> folders_;
};

// A put names files of the library on both sides, reached without a link. A drop only needs a plain
// relPath: it takes entries the scan would not list, or whose file a link now stands for.
bool names_library_files(const Record& rec, LinkFree& link_free) {
  if (!is_library_rel_path(rec.rel_path)) return false;
  if (rec.kind != Record::Kind::put) return true;
  return is_library_rel_path(rec.entry.rel_path) && link_free(rec.rel_path) && link_free(rec.entry.rel_path);
}

// One reading of the journal from its start, past its header, with its records in order.
class Pass {
 public:
  explicit Pass(int fd) : reader_(fd, kMaxLineBytes) {
    if (auto r = fs::rewind(fd); !r) error_ = std::move(r.error());
    std::string_view header;
    if (error_.empty() && reader_.next(header) != Next::line) error_ = "journal changed while read";
  }
  // The next record's line, which the first pass found whole; false when it is not there any more.
  bool next(std::string_view& line) { return error_.empty() && reader_.next(line) == Next::line; }

 private:
  fs::LineReader reader_;
  std::string error_;
};

// The entries by relPath as a replay changes them: positions stay until the end, so that each record
// costs the same however many entries there are.
class Entries {
 public:
  explicit Entries(std::vector<TrackV2>& tracks) : tracks_(tracks) {}

  void put(const std::string& rel, TrackV2 next) {
    index();
    auto it = by_rel_.find(rel);
    if (it == by_rel_.end() || it->second.empty()) return;
    const std::size_t pos = it->second.front();
    TrackV2& slot = tracks_[pos];
    if (next.rel_path != slot.rel_path) move_position(by_rel_, pos, slot.rel_path, next.rel_path);
    slot = std::move(next);
  }

  void drop(const std::string& rel) {
    index();
    auto it = by_rel_.find(rel);
    if (it == by_rel_.end()) return;
    dropped_.resize(tracks_.size(), false);
    for (std::size_t pos : it->second) dropped_[pos] = true;
    by_rel_.erase(it);
  }

  // Takes the dropped entries out; true when there were any.
  bool finish() {
    if (dropped_.empty()) return false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      if (dropped_[i]) continue;
      if (kept != i) tracks_[kept] = std::move(tracks_[i]);
      ++kept;
    }
    tracks_.resize(kept);
    return true;
  }

 private:
  void index() {
    if (indexed_) return;
    by_rel_.reserve(tracks_.size());
    for (std::size_t i = 0; i < tracks_.size(); ++i) by_rel_[tracks_[i].rel_path].push_back(i);
    indexed_ = true;
  }

  std::vector<TrackV2>& tracks_;
  PositionsByRel by_rel_;
  bool indexed_ = false;
  std::vector<bool> dropped_;
};

}  // namespace

void move_position(PositionsByRel& by_rel, std::size_t pos, const std::string& from, const std::string& to) {
  auto& was = by_rel[from];
  was.erase(std::find(was.begin(), was.end(), pos));
  if (was.empty()) by_rel.erase(from);
  auto& now = by_rel[to];
  now.insert(std::lower_bound(now.begin(), now.end(), pos), pos);
}

ReplayOutcome replay_journal(int fd, std::string_view digest, const stdfs::path& root,
                             std::vector<TrackV2>& tracks,
                             const std::function<bool(const Record&)>& file_is) {
  ReplayOutcome out;
  // First: where the journal ends, and which records are void (cancelled, cancels themselves, or
  // naming no file of the library). Only records that a later cancel may still name are held: each
  // checksum keeps the numbers of its records not voided yet, latest last.
  std::vector<bool> skip;
  bool any_applied = false;
  {
    if (auto r = fs::rewind(fd); !r) {
      out.read_error = std::move(r.error());
      out.torn = true;
      return out;
    }
    fs::LineReader reader(fd, kMaxLineBytes);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> live;
    LinkFree link_free(root);
    for (bool first = true;; first = false) {
      std::string_view line;
      const Next next = reader.next(line);
      if (next == Next::end) break;
      if (next != Next::line) {
        if (next == Next::failed) out.read_error = reader.error();
        out.torn = true;
        break;
      }
      auto rec = parse_line(line);
      if (!rec || first != (rec->kind == Record::Kind::header)) {
        out.torn = true;
        break;
      }
      if (first) {
        if (rec->digest != digest) return out;  // for another file: nothing of it applies
        out.header = true;
        continue;
      }
      const std::size_t k = out.records++;
      out.record_bytes += line.size() + 1;
      if (rec->kind == Record::Kind::cancel) {
        skip.push_back(true);
        auto id = checksum_of(rec->cancelled_id);
        auto it = id ? live.find(*id) : live.end();
        if (it != live.end()) {
          skip[it->second.back()] = true;
          it->second.pop_back();
          if (it->second.empty()) live.erase(it);
        }
        continue;
      }
      skip.push_back(!names_library_files(*rec, link_free));
      if (auto id = checksum_of(rec->id)) live[*id].push_back(k);
    }
    if (!out.header) return out;
    for (std::size_t k = 0; k < out.records && !any_applied; ++k) any_applied = !skip[k];
  }
  if (!any_applied) return out;

  // Second: which change is an entry's last one, that is, no record after it starts from the path it
  // puts the entry at. Only the puts whose path no later record has started from yet are held.
  std::vector<bool> last(out.records, false);
  {
    std::unordered_map<std::string, std::vector<std::size_t>> open;
    Pass pass(fd);
    std::string_view line;
    for (std::size_t k = 0; k < out.records && pass.next(line); ++k) {
      if (skip[k]) continue;
      auto rec = parse_line(line);
      if (!rec) break;
      open.erase(rec->rel_path);
      if (rec->kind == Record::Kind::put) open[rec->entry.rel_path].push_back(k);
    }
    for (const auto& [rel, puts] : open)
      for (std::size_t k : puts) last[k] = true;
  }

  // Third: the changes, in their order.
  Entries entries(tracks);
  {
    Pass pass(fd);
    std::string_view line;
    for (std::size_t k = 0; k < out.records && pass.next(line); ++k) {
      if (skip[k]) continue;
      auto rec = parse_line(line);
      if (!rec) break;
      if (rec->kind == Record::Kind::put) {
        if (last[k] && !file_is(*rec)) continue;
        // The entry names its file by the root as it is and its relPath, never by a path of its own.
        rec->entry.abs_path = text::path_to_text(root / rec->entry.rel_path);
        entries.put(rec->rel_path, std::move(rec->entry));
      } else if (rec->kind == Record::Kind::drop) {
        entries.drop(rec->rel_path);
      }
    }
  }
  out.dropped = entries.finish();
  return out;
}

}  // namespace audiary::library_store
