#pragma once
// The replay of a library journal onto the entries of the file it was written for. The journal is
// streamed three times (which records are void, which change is an entry's last, then the changes),
// so that memory holds what the records leave: a bit or two per record, the checksums a later cancel
// may still name and the paths whose last change is not known yet, never the records themselves.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library_records/track.hpp"
#include "library_store/journal_format.hpp"

namespace audiary::library_store {

// The positions of a list's entries by their relPath, each list ascending.
using PositionsByRel = std::unordered_map<std::string, std::vector<std::size_t>>;
// The entry at `pos` changes its relPath from `from` to `to` (they differ).
void move_position(PositionsByRel& by_rel, std::size_t pos, const std::string& from, const std::string& to);

struct ReplayOutcome {
  bool header = false;             // the journal begins with the header of the file it was replayed onto
  bool torn = false;               // a damaged, cut short, over-long or unreadable line ended it early
  std::string read_error;          // the system's text when a read failed
  std::size_t records = 0;         // whole records after the header, applied or not
  std::uint64_t record_bytes = 0;  // their bytes, line breaks included
  bool dropped = false;            // entries went: the positions after them moved
};

// Replays the journal open at `fd` (read from its start) onto `tracks`, the entries of the file whose
// SHA-256 is `digest`; a journal whose header names another file changes nothing. A cancel voids the
// latest record before it with that checksum. A record that names a path that is no file of the
// library is left out, and so is a put with a link on the way to either of its paths under `root`. An entry's last change in the journal is applied only when `file_is` finds the
// file where the change puts it (a kill may have stopped its rename or move); earlier changes were
// followed by others, so their commands finished. A put changes the first entry at its relPath (its
// absPath made from `root`), a drop removes every entry at its relPath.
ReplayOutcome replay_journal(int fd, std::string_view digest, const std::filesystem::path& root,
                             std::vector<records::TrackV2>& tracks,
                             const std::function<bool(const Record&)>& file_is);

}  // namespace audiary::library_store
