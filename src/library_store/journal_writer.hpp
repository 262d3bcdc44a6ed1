#pragma once
// The writer of a library's journal (<root>/_data/library.journal; its lines are journal_format's, its
// reader journal_replay). An append writes whole lines and flushes them before it returns; the append
// that creates the journal writes its header first and then makes the journal's name durable. An
// append that fails after it may have written anything is cut back to the records before it, so that
// no replay takes a part of it for done. Neither reentrant nor locked: its owner calls it under its
// own mutex and the library's lock.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"

namespace audiary::library_store {

inline constexpr std::string_view kJournalRel = "_data/library.journal";

// A failed append: `text` is the answer ("write journal failed: {}"). `wrote`: bytes of it may have
// reached the journal, and it was cut back to the records before it, unless `cut_failed` says why
// that failed too (then a replay could take the failed lines for done, until the journal no longer
// applies).
struct AppendFailure {
  std::string text;
  bool wrote = false;
  std::optional<std::string> cut_failed;
};

class JournalWriter {
 public:
  explicit JournalWriter(std::filesystem::path root);

  // The records after the header and their bytes, line breaks included: those appended since the
  // journal was made, and those a replay left (keep).
  std::size_t records() const { return records_; }
  std::size_t bytes() const { return bytes_; }

  // The journal on disk holds a header and `records` whole records of `bytes` bytes that could not be
  // folded: appends follow them.
  void keep(std::size_t records, std::size_t bytes);

  // Appends `lines` (each a whole line of journal_format) to the journal of the file whose SHA-256 is
  // `digest`, making it with its header where there is none. A journal name that is no regular file
  // goes aside first (set_aside_odd_name). A line longer than a journal line may be fails the append
  // before anything is written ("record too large"); so does a journal that is no longer the one this
  // writer holds records of ("the journal changed since it was read").
  std::expected<void, AppendFailure> append(std::string_view digest, const std::vector<std::string>& lines);

  // Cuts the journal back to its header and first `records` records (`bytes` bytes), or to nothing
  // when `records` is 0 (an empty journal applies to nothing), and flushes it.
  std::expected<void, std::string> cut_back(std::string_view digest, std::size_t records, std::size_t bytes);

  // Replaces the journal by the first `bytes` bytes that `fd` reads from its start, atomically.
  std::expected<void, std::string> keep_prefix(int fd, std::uint64_t bytes);

  // Moves a journal name that is no regular file (a folder, a FIFO, a link) aside
  // ("library.journal.corrupt-<epoch ms>", said on standard error); true when it did.
  bool set_aside_odd_name();

  // Empties the journal after a fold instead of removing it, so that the next append writes to a name
  // already on disk and needs no flush of the folder. False when there is no journal open or it could
  // not be cut (remove it then).
  bool empty_kept();
  // The journal this writer emptied is still there as it left it.
  bool kept_is_there() const;

  // Removes the journal: nothing is pending after it.
  void remove();
  // Lets go of the journal and of what it knew of it, as a new process would start.
  void forget();

 private:
  std::filesystem::path root_;
  fs::UniqueFd fd_;  // open for appending once this writer made or kept the journal
  // The journal as empty_kept left it (device, inode, times): while it is that, its name is on disk.
  struct Kept {
    dev_t dev;
    ino_t ino;
    std::int64_t mtime_ns, ctime_ns;
    bool operator==(const Kept&) const = default;
  };
  static Kept kept_of(const struct stat& st);
  std::optional<Kept> kept_;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
};

// The test seam of the journal's writes (for_tests::set_journal_fault): true when `step` is to fail.
bool journal_step_fails(std::string_view step, std::string_view bytes = {});

}  // namespace audiary::library_store
