#pragma once
// What the commands changed in a library's entries while a scan ran, kept by relPath: for each path a
// command touched, the entry the library file's owner now holds there, or none. A scan builds its
// records from the file as it read it at its start; every write of the scan lets these paths give way
// to the commands' word, so that a rename, a move, a trash or a tag edit made meanwhile survives it,
// whether this process made it or another one (found by comparing two readings of the file).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library_records/track.hpp"

namespace audiary::library_store {

class EntryChanges {
 public:
  // The entry at `from` became `entry` (a rename or a move gives it another relPath).
  void put(const std::string& from, const records::TrackV2& entry);
  // The entries at `rel` went.
  void drop(const std::string& rel);
  // What another writer changed between two readings of the file, `before` and `now`: every path that
  // an entry whose record differs (a track's id names it in both) had or has now takes the word of
  // `now` there, its first entry at that path or none.
  void take_in(const std::vector<records::TrackV2>& before, const std::vector<records::TrackV2>& now);

  bool empty() const { return at_.empty(); }
  // Whether a command changed what lies at `rel`: a scan's record there gives way.
  bool covers(const std::string& rel) const { return !at_.empty() && at_.contains(rel); }
  // Runs `visit` on every entry the commands left, in relPath order.
  template <class F>
  void each_entry(F&& visit) const {
    for (const auto& [rel, entry] : at_)
      if (entry) visit(*entry);
  }
  // Brings a list sorted by relPath (bytes compared) in line with the changes; it stays sorted. The
  // records at covered paths go and the commands' entries take their places.
  void apply_to_sorted(std::vector<records::TrackV2>& tracks) const;

 private:
  std::map<std::string, std::optional<records::TrackV2>> at_;
};

}  // namespace audiary::library_store
