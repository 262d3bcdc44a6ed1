#pragma once
// The one owner of <root>/_data/library.json in this process. Every command that reads or changes the
// file goes through it. It keeps the file in memory with its journal applied; a change to an entry is
// appended to the journal (<root>/_data/library.journal) and flushed before the command answers, and
// the journal is folded into the file when a burst of commands ends, when it grows, at the first load
// after a start, and whenever the whole file is written (a scan, the duplicate check).
//
// The journal names the file it applies to by the SHA-256 of its bytes: once the file is replaced (a
// fold, a scan), an old journal no longer applies, so a kill between the two steps of a fold loses
// nothing and applies nothing twice. A record is one line with its own checksum; a torn, damaged or
// over-long record (a kill during an append) and everything after it are ignored, and so is a record
// that names a path outside the library. Both files are read as they are written, never through a
// link ("path not under library root"); a journal name that is no regular file is moved aside
// ("library.journal.corrupt-<epoch ms>").
//
// Another process on the same library (a second instance of the program) waits while a call here
// reads or writes either file, through a lock file in _data (flock), and then sees what it did. A lock
// name that is no regular file is moved aside for a fresh lock ("library.lock.corrupt-<epoch ms>");
// where the lock still cannot be taken, nothing is written: every change (and a scan's write) is
// refused ("lock library failed: {}"), while reads still answer from the files as they are.
//
// Its files: journal_format (the lines), journal_replay (their reader), journal_writer (the append),
// library_json (reading the file and its one writer), owner (load, replay, append, fold, under the
// lock), entry_changes (what a running scan takes in), fold_schedule (the owners of the process and
// the background fold).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "library_store/entry_changes.hpp"
#include "library_store/library_json.hpp"

namespace audiary::library_store {

inline constexpr const char* kLibraryJournalName = "library.journal";

// Runs `visit` on the file as it is now, under the owner's lock: `visit` must not call back into it.
void with_library_file(const std::filesystem::path& root,
                       const std::function<void(const LibraryFileView&)>& visit);

// The cache as the page loads it (load_library_cache): none (nullptr), the version-2 cache, or a
// version-1 one migrated; the failure texts are load_library_cache's.
std::expected<const records::LibraryCacheV2*, std::string> library_cache_of_view(const LibraryFileView& v);

// What an entry change found.
struct EntryUpdate {
  // The file is there but cannot be used: "read cache failed: {}", "parse cache failed: {}".
  std::optional<std::string> cache_error;
  bool has_file = false;             // a version-2 library.json
  std::size_t tracks = 0;            // its entries
  std::optional<std::size_t> index;  // position of the changed entry; none when there was none
};

// Changes the first entry whose relPath is `rel_path` through `change`, for the file that lies at
// `file` now and that `act` (when given) then renames or moves. The change is in the journal before
// `act` runs and in memory once `act` succeeded; a journal replayed after a kill in between keeps the
// change only when the file is where the entry says (the same inode), so neither the file's old place
// nor its new one is ever lost. `act` runs without a file or an entry too, under the owner's lock;
// its failure is the answer, and its record is cancelled (or, where no cancel can be written, taken
// out of the journal). A change that cannot be recorded is not made, and `act` does not run:
// "write journal failed: {}" (with "path not under library root" where the library file is reached
// only through a link, and so nothing can be recorded), "lock library failed: {}", "serialize
// failed: {}", or the system's text when `file` is not there.
std::expected<EntryUpdate, std::string> update_library_entry(
    const std::filesystem::path& root, const std::string& rel_path, const std::filesystem::path& file,
    const std::function<void(records::TrackV2&)>& change,
    const std::function<std::expected<void, std::string>()>& act = {});

// Whether a change of the entry at `rel_path` to `entry` can be recorded, told before anything is
// touched: the errors update_library_entry would give for its record, "write journal failed: record
// too large" and "serialize failed: {}".
std::expected<void, std::string> check_entry_record(const std::string& rel_path,
                                                    const records::TrackV2& entry);

// Drops every entry whose relPath is one of `rel_paths`; an acoustIndex is rebuilt for the positions
// that remain. Answers how many entries went (0 without a version-2 file). Error: the journal could
// not be written ("write journal failed: {}", "lock library failed: {}", as above); nothing was
// dropped then.
std::expected<std::size_t, std::string> drop_library_entries(const std::filesystem::path& root,
                                                             const std::vector<std::string>& rel_paths);

// An entry read again from its file: `change` makes the first entry of `rel_path` say what the file,
// whose identity is `dev` and `ino`, holds now, and answers whether that changed anything. It runs
// under the owner's lock: it must not call back into it.
struct EntryReread {
  std::string rel_path;
  std::uint64_t dev = 0, ino = 0;
  std::function<bool(records::TrackV2&)> change;
};
// Brings many entries in line with the disk in one journal append (one flush): each reread entry
// that `change` changed, then every entry of a relPath in `drops`. A reread whose record would be
// longer than a journal line may be is left out (its entry stays as it was, so the next scan reads
// the file again) and answered in `too_large`. Error: as drop_library_entries; nothing changed then.
struct EntriesSettled {
  std::size_t changed = 0, dropped = 0;
  std::vector<std::string> too_large;
};
std::expected<EntriesSettled, std::string> settle_library_entries(const std::filesystem::path& root,
                                                                  const std::vector<EntryReread>& rereads,
                                                                  const std::vector<std::string>& drops);

// Changes the whole cache through `change` and writes the file at once (the journal folded in).
// Errors: "read failed: {}" (no file, or unreadable), "parse cache failed: {}", those of `change`,
// "serialize failed: {}" and "write failed: {}".
std::expected<void, std::string> rewrite_library_file(
    const std::filesystem::path& root,
    const std::function<std::expected<void, std::string>(records::LibraryCacheV2&)>& change);

// Replaces the file by what `write` writes through write_library_json (a scan's checkpoint, the page's
// own cache). The file then holds everything, so the journal is dropped once `write` succeeds; the
// owner reads the file anew at its next use.
std::expected<void, std::string> replace_library_file(
    const std::filesystem::path& root, const std::function<std::expected<void, std::string>()>& write);

// A scan of the library at `root`, from its read of the file to its last write. While one lives, the
// owner keeps the entry changes that the commands make, and the scan's writes apply them: the scan's
// map is the file as it was read, the commands go on meanwhile without waiting for it. The changes of
// another process on the library are kept too: whenever the owner reads the files anew (at the latest
// under the lock of each of the scan's writes), the entries whose records differ from what it last read
// or wrote are taken as that process left them, by track id, so that a track it moved keeps its id.
class LibraryScan {
 public:
  // Runs `visit` on the file as it is now, as with_library_file does; the changes are kept from that
  // very moment.
  LibraryScan(const std::filesystem::path& root, const std::function<void(const LibraryFileView&)>& visit);
  ~LibraryScan();
  LibraryScan(const LibraryScan&) = delete;
  LibraryScan& operator=(const LibraryScan&) = delete;

  // Replaces the file as replace_library_file does. `write` runs under the owner's lock and is handed
  // the changes made since the scan read the file, so that no change falls between them and the write.
  // A library file name that is no regular file (a folder, a FIFO, a link) is moved aside first
  // ("library.json.corrupt-<epoch ms>", said on standard error), so that a scan rebuilds the library.
  std::expected<void, std::string> replace(
      const std::function<std::expected<void, std::string>(const EntryChanges&)>& write);

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};

// Folds the journal into the file now. Error: the write's ("write failed: {}").
std::expected<void, std::string> flush_library_file(const std::filesystem::path& root);

namespace for_tests {
// Stops the background fold (0) or sets its quiet period in ms (the default is restored by -1). A
// test that looks at the journal sets 0 first.
void set_quiet_ms(long ms);
// Forgets every owner's memory, as a new process would start: the next use reads the files.
void forget_all();
// Makes steps of the journal's writes fail while set, as a failing disk would: `fail` is handed the
// step ("append" with the bytes about to be written, "sync folder" after a journal's creation, "cut"
// when records are taken back, "fold") and answers true to fail it. An empty one restores them all.
void set_journal_fault(std::function<bool(std::string_view step, std::string_view bytes)> fail);
}  // namespace for_tests

}  // namespace audiary::library_store
