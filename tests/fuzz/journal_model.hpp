#pragma once
// The rules by which the journal applies to the library.json it names, written out plainly and apart
// from the store, so that what a load makes of any journal can be checked against them:
// - the first line is a header naming the SHA-256 of the file; another file's journal applies nothing;
// - a torn, damaged or over-long line, or a second header, ends the journal there;
// - a cancel voids the latest record before it with that checksum that is not void already;
// - a record naming a path that is no plain relative path of the library (empty, ".", "..", a NUL,
//   absolute, in `_data`) is left out, and so is a put with a link on the way to either of its paths;
// - a put that is the last change of its entry (no later record names its new relPath) is kept only
//   when a regular file at that relPath is the inode it names; a put replaces the first entry of its
//   relPath, its absPath made from the root;
// - a drop takes every entry of its relPath, and the acoustIndex is rebuilt when entries went.
// The lines themselves are read with the journal's public parse_line.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"

namespace audiary::fuzz {

namespace stdfs = std::filesystem;

// Names joined by "/", none empty, ".", ".." or holding NUL, the first not "_data", and (unless only
// the names are looked at) none of those that exist under `root` now a link.
inline bool plain_rel_path(const stdfs::path& root, std::string_view rel, bool names_only = false) {
  if (rel.empty()) return false;
  std::string on_disk = root.native();
  bool reachable = !names_only;
  for (std::size_t at = 0, n = 0;; ++n) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    const std::string_view name = rel.substr(at, end - at);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) return false;
    if (n == 0 && name == "_data") return false;
    if (reachable) {
      on_disk += '/';
      on_disk += name;
      struct stat st {};
      if (::lstat(on_disk.c_str(), &st) != 0)
        reachable = false;
      else if (S_ISLNK(st.st_mode))
        return false;
    }
    if (end == rel.size()) return true;
    at = end + 1;
  }
}

// A regular file at the plain `rel` is the inode dev/ino.
inline bool file_is(const stdfs::path& root, const std::string& rel, std::uint64_t dev, std::uint64_t ino) {
  struct stat st {};
  if (::lstat((root / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Every relPath the cache lists is plain: only then are the expected results all the model's.
inline bool lists_plain_paths(const stdfs::path& root, const records::LibraryCacheV2& cache) {
  for (const auto& t : cache.tracks)
    if (!plain_rel_path(root, t.rel_path)) return false;
  return true;
}

// What a load makes of `cache` (read from a file whose SHA-256 is `digest`) and the journal `journal`.
inline records::LibraryCacheV2 replay_model(const stdfs::path& root, records::LibraryCacheV2 cache,
                                            const std::string& digest, std::string_view journal) {
  using library_store::Record;
  std::vector<Record> records;
  bool header = false;
  for (std::size_t at = 0; at < journal.size();) {
    const std::size_t nl = journal.find('\n', at);
    if (nl == std::string_view::npos) break;  // cut short
    const std::string_view line = journal.substr(at, nl - at);
    if (line.size() > library_store::kMaxLineBytes) break;
    at = nl + 1;
    auto rec = library_store::parse_line(line);
    if (!rec) break;
    if (!header) {
      if (rec->kind != Record::Kind::header || rec->digest != digest) break;
      header = true;
      continue;
    }
    if (rec->kind == Record::Kind::header) break;
    records.push_back(std::move(*rec));
  }
  // Cancels.
  std::vector<bool> gone(records.size(), false);
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].kind != Record::Kind::cancel) continue;
    gone[k] = true;
    for (std::size_t j = k; j-- > 0;) {
      if (!gone[j] && records[j].kind != Record::Kind::cancel && records[j].id == records[k].cancelled_id) {
        gone[j] = true;
        break;
      }
    }
  }
  // Paths.
  std::vector<Record> kept;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    if (gone[k] || !plain_rel_path(root, r.rel_path, r.kind != Record::Kind::put)) continue;
    if (r.kind == Record::Kind::put && !plain_rel_path(root, r.entry.rel_path)) continue;
    kept.push_back(std::move(records[k]));
  }
  // Applied in order.
  auto& tracks = cache.tracks;
  std::vector<bool> dropped(tracks.size(), false);
  bool any_dropped = false;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    Record& r = kept[k];
    if (r.kind == Record::Kind::drop) {
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!dropped[i] && tracks[i].rel_path == r.rel_path) dropped[i] = any_dropped = true;
      }
      continue;
    }
    bool last = true;
    for (std::size_t j = k + 1; j < kept.size(); ++j) {
      if (kept[j].rel_path == r.entry.rel_path) last = false;
    }
    if (last && !file_is(root, r.entry.rel_path, r.dev, r.ino)) continue;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      if (!dropped[i] && tracks[i].rel_path == r.rel_path) {
        tracks[i] = std::move(r.entry);
        tracks[i].abs_path = text::path_to_text(root / tracks[i].rel_path);
        break;
      }
    }
  }
  if (any_dropped) {
    std::vector<records::TrackV2> left;
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (!dropped[i]) left.push_back(std::move(tracks[i]));
    tracks = std::move(left);
    if (cache.acoust_index) {
      records::AcoustIndex index;
      for (std::size_t i = 0; i < tracks.size(); ++i)
        if (!tracks[i].acoust_id.empty()) index[tracks[i].acoust_id].push_back(i);
      cache.acoust_index = std::move(index);
    }
  }
  return cache;
}

// What the store shows of the library after a start.
struct Loaded {
  library_store::LibraryFileView::Kind kind = library_store::LibraryFileView::Kind::missing;
  records::LibraryCacheV2 cache;
  bool operator==(const Loaded&) const = default;
};

inline Loaded load_fresh(const stdfs::path& root) {
  library_store::for_tests::forget_all();
  Loaded out;
  library_store::with_library_file(root, [&](const library_store::LibraryFileView& v) {
    out.kind = v.kind;
    out.cache = v.cache;
  });
  return out;
}

inline void print_tracks(const char* what, const records::LibraryCacheV2& cache) {
  std::fprintf(stderr, "%s: %zu entries%s\n", what, cache.tracks.size(),
               cache.acoust_index ? " and an acoustIndex" : "");
  for (const auto& t : cache.tracks) std::fprintf(stderr, "  %s\n", records::track_v2_debug_text(t).c_str());
}

// Fails the input, showing both and what they were made from, when the store's cache is not the one
// expected.
inline void check_same_cache(const char* what, const records::LibraryCacheV2& got,
                             const records::LibraryCacheV2& want, std::string_view journal = {}) {
  if (got == want) return;
  std::fprintf(stderr, "%s differs; the journal:\n", what);
  std::fwrite(journal.data(), 1, journal.size(), stderr);
  print_tracks("the store", got);
  print_tracks("expected", want);
  FUZZ_CHECK(!"the store's cache is the one expected");
}

// The names `_data` may hold after the store read it: its files, its lock, and names set aside.
inline void check_data_names(const stdfs::path& root, const std::set<std::string>& also = {}) {
  std::error_code ec;
  for (stdfs::directory_iterator it(root / "_data", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == "library.json" || name == "library.journal" || name == "library.lock" || also.contains(name) ||
        name.starts_with("library.json.corrupt-") || name.starts_with("library.journal.corrupt-"))
      continue;
    std::fprintf(stderr, "unexpected name in _data: %s\n", name.c_str());
    FUZZ_CHECK(!"_data holds only the store's own names");
  }
}

}  // namespace audiary::fuzz
