#include "library_store/entry_changes.hpp"

#include <algorithm>
#include <iterator>

namespace audiary::library_store {

using scan::TrackV2;

void EntryChanges::put(const std::string& from, const TrackV2& entry) {
  if (from != entry.rel_path) at_[from].reset();
  at_[entry.rel_path] = clone_track_record(entry);
}

void EntryChanges::drop(const std::string& rel) { at_[rel].reset(); }

void EntryChanges::apply_to_sorted(std::vector<TrackV2>& tracks) const {
  if (at_.empty()) return;
  std::erase_if(tracks, [&](const TrackV2& t) { return at_.contains(t.rel_path); });
  // The entries come sorted, and no record is left at their paths: one merge puts them in place.
  const auto middle = static_cast<std::ptrdiff_t>(tracks.size());
  each_entry([&](const TrackV2& t) { tracks.push_back(clone_track_record(t)); });
  std::inplace_merge(tracks.begin(), tracks.begin() + middle, tracks.end(),
                     [](const TrackV2& a, const TrackV2& b) { return a.rel_path < b.rel_path; });
}

}  // namespace audiary::library_store
