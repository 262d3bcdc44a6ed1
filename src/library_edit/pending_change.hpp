#pragma once
// What a command is about to change in a library, noted in <root>/_data before it touches any file, so
// that a start after a kill can bring the library's records in line with what the disk then holds.
//
// A note names the tracks' relative paths. While its command runs, the command holds the note locked
// (fs::create_held_file); a note no live command holds belongs to a command that was killed, or that
// could not finish its records, and is settled when the library is next opened: a file that is no
// longer there loses its entries (and, when the note says so, hands its user tags over to another
// track), a file that was edited gets its entry read again from the file, and the temporary files a
// cut-off tag write left beside it go. A temporary is named in the note (its path and identity) the
// moment it is made, before anything is written into it: a file that only has such a name, and no
// note naming that very file, is the user's and stays.
//
// The note's form: its paths as one JSON line, [["relPath", reread, "tagsFrom" or null, "tagsTo" or
// null], ...], then one line for each temporary made, ["relPath", dev, ino]. A note without those lines
// (as written before temporaries were named) is read the same way.
//
// The note is written without a flush of its own: it guards against the process being killed, which
// leaves the system's cache intact, as the in-place tag write it guards does. A temporary whose line a
// power cut lost stays; it is never removed unproven.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace audiary::library_edit {

struct PendingPath {
  std::string rel_path;
  // The file itself may change (its tag is written): its entry is read again from it.
  bool reread = false;
  // When the file is gone: the user tags of track `tags_from` go over to track `tags_to`.
  std::optional<std::string> tags_from, tags_to;
};

class PendingChange {
 public:
  // Notes `paths` for the library at the canonical `root`. Without a library.json there are no
  // records to keep true and nothing is noted. Otherwise a change that cannot be noted is refused
  // before anything is touched: "write pending note failed: {}" (the system's text), "write journal
  // failed: path not under library root" where the store can record nothing, "too many files for one
  // change: {n} (at most {max})", "the names of the files are too long for one change: {n} bytes (at
  // most {max})".
  static std::expected<PendingChange, std::string> note(const std::filesystem::path& root,
                                                        std::vector<PendingPath> paths);

  PendingChange(PendingChange&&) noexcept = default;
  PendingChange& operator=(PendingChange&&) noexcept = default;
  // Without finish() the note stays for the next open of the library to settle.
  ~PendingChange() = default;

  // Names a temporary file a tag write of the command just made beside one of the noted files, with
  // its status (scan::TempNamer). Without a note (no library.json) nothing is named, and what a kill
  // leaves stays. Error: "write pending note failed: {}".
  std::expected<void, std::string> name_temp(const std::filesystem::path& temp, const struct stat& made);

  // The records hold everything the command did: the note goes.
  void finish();
  // The command stopped partway: the records are made to match the disk now, as the next open would;
  // the note goes once they do.
  void settle_now();

 private:
  PendingChange() = default;
  std::filesystem::path root_;
  std::vector<PendingPath> paths_;
  fs::UniqueFd folder_, file_;
  std::string name_;
};

// Settles every note in <root>/_data that no live command holds, all of them together: one write of
// the tag state and one journal append. A note larger than any command writes is set aside
// ("<name>.corrupt-<epoch ms>") and never acted on. A library open step (main::add_library_open_step).
void settle_pending_changes(const std::filesystem::path& root);

}  // namespace audiary::library_edit
