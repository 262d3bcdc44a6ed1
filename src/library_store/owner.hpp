#pragma once
// The owner of one library's library.json and its journal: loads the file, replays the journal written
// for it, appends each change to the journal before it is made and folds the journal into the file.
// Every call is made under `m`, and holds the library's lock file (_data/library.lock) while it reads or
// writes either file, so that another process on the same library waits for it and then sees what it
// did.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/fs.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/journal_replay.hpp"
#include "library_store/journal_writer.hpp"
#include "library_store/library_store.hpp"

namespace audiary::library_store {

class Owner {
 public:
  explicit Owner(std::filesystem::path root);

  std::mutex m;
  std::atomic<std::int64_t> due_ms{0};  // when the background fold should run; 0: nothing pending
  // The changes each running scan of this library is to apply to its writes (LibraryScan): those of
  // this process's commands, and those another process made (found when the files are read anew).
  // Kept apart from the file's memory: a replace or a new read of the file leaves them.
  std::vector<EntryChanges*> scans;

  const LibraryFileView& view();

  std::expected<EntryUpdate, std::string> update_entry(
      const std::string& rel, const std::filesystem::path& file,
      const std::function<void(records::TrackV2&)>& change,
      const std::function<std::expected<void, std::string>()>& act);
  std::expected<std::size_t, std::string> drop(const std::vector<std::string>& rels);
  std::expected<EntriesSettled, std::string> settle(const std::vector<EntryReread>& rereads,
                                                    const std::vector<std::string>& drops);
  std::expected<void, std::string> rewrite(
      const std::function<std::expected<void, std::string>(records::LibraryCacheV2&)>& change);
  // `rebuild`: a scan's write, for which a library file name that is no regular file goes aside.
  std::expected<void, std::string> replace(const std::function<std::expected<void, std::string>()>& write,
                                           bool rebuild);
  std::expected<void, std::string> flush();

  // The background fold: only when it is still due.
  void fold_if_due(std::int64_t now);

  // Forgets the memory of the file, as a new process would start.
  void forget();

 private:
  // What tells a file apart from the one read before: a replacement (a new inode) or an edit in place.
  struct FileId {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  static FileId id_of(const struct stat& st);
  // The file at `rel` under the root, not followed if it is a link.
  FileId id_under(const std::filesystem::path& rel) const;

  // Takes the library's lock for the call (see the class comment); `will_write` makes the lock file
  // where it is missing even without a library.json.
  void lock_library(bool will_write);
  // The lock was needed and could not be taken: nothing may be written.
  bool unlocked() const;
  std::expected<void, std::string> require_locked() const;
  // No change can be recorded: the library file is reached only through a link, and every write
  // under _data is refused.
  bool nothing_recordable() const;
  // The reasons no change may be recorded now, as the change's failure.
  std::expected<void, std::string> require_recordable();
  // Cuts the journal back to `records` records of `bytes` bytes, or makes it void.
  void take_back(std::size_t records, std::size_t bytes, const std::string& why);
  // The journal could not be cut back (`cut_error`): the file is written from memory so that it no
  // longer applies.
  void void_journal(const std::string& cut_error);
  // Moves a library file name that is no regular file (a folder, a FIFO, a link) aside, so that the
  // file can be written anew.
  void set_aside_odd_file();

  std::expected<void, std::string> require_v2() const;
  void ensure_fresh();
  // Reads the files anew; the running scans take in what another process changed meanwhile.
  void load();
  // The entries as this owner last read or wrote them, where another writer may have changed the
  // files since; none otherwise.
  std::optional<std::vector<records::TrackV2>> reading_before();
  void load_files();
  void take_in_other_writers();
  void read_file(fs::UniqueFd fd);
  void replay_journal();
  bool file_is(const Record& rec) const;
  void build_index();
  std::optional<std::size_t> first_of(const std::string& rel);
  void put_at(std::size_t pos, records::TrackV2 next);
  std::size_t drop_in_memory(const std::unordered_set<std::string>& rels);
  std::expected<void, std::string> append(std::vector<std::string> lines);
  void schedule(std::int64_t now);
  // `keep_journal`: the journal is emptied rather than removed, so that the next change appends to a
  // name already made durable and pays one flush (the background fold; a flush or a close removes it).
  std::expected<void, std::string> fold(bool force, bool keep_journal = false);
  void remove_journal();
  // Whether a journal with lines in it is there (an emptied one holds nothing of another writer).
  bool journal_has_lines() const;

  std::filesystem::path root_, file_;
  bool loaded_ = false;
  bool read_unlocked_ = false;  // the lock was needed and could not be taken when the files were read
  LibraryFileView view_;
  std::string digest_;  // SHA-256 of the file's bytes (v2 only)
  FileId file_id_, journal_id_;
  PositionsByRel by_rel_;  // relPath -> positions, ascending
  bool by_rel_ready_ = false;
  // The library file as read or last written, held open so that its inode cannot come back as
  // another file's: a file at the name with the same identity is that very file.
  fs::UniqueFd file_fd_;
  fs::UniqueFd lock_;                 // the library's lock, held during a call
  std::string lock_error_;            // why the call could not take it, when it had to
  // The journal, and the records it holds after its header: those this owner appended and those a
  // replay left in a journal it could not fold.
  JournalWriter writer_;
  std::int64_t first_pending_ms_ = 0;
  // A record of a failed change could be neither cancelled nor taken back: until a fold succeeds no
  // change is recorded.
  bool unvoided_ = false;
};

}  // namespace audiary::library_store
