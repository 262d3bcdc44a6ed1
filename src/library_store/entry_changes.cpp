#include "library_store/entry_changes.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace audiary::library_store {

using records::TrackV2;

void EntryChanges::put(const std::string& from, const TrackV2& entry) {
  if (from != entry.rel_path) at_[from].reset();
  at_[entry.rel_path] = clone_track_record(entry);
}

void EntryChanges::drop(const std::string& rel) { at_[rel].reset(); }

namespace {

// The same record, wherever the library lies (absPath) and without the codes that memory alone holds.
bool same_record(const TrackV2& a, const TrackV2& b) {
  return a.id == b.id && a.name == b.name && a.rel_path == b.rel_path && a.size == b.size &&
         a.last_modified == b.last_modified && a.file_hash == b.file_hash && a.acoust_id == b.acoust_id &&
         a.duration == b.duration && a.format == b.format && a.bitrate == b.bitrate && a.title == b.title &&
         a.artist == b.artist && a.album == b.album && a.source == b.source && a.version == b.version;
}

}  // namespace

void EntryChanges::take_in(const std::vector<TrackV2>& before, const std::vector<TrackV2>& now) {
  std::unordered_map<std::string_view, const TrackV2*> was;  // id -> its entry, when it has one only
  std::unordered_set<std::string_view> twice;                // ids of more than one entry
  for (const auto& t : before)
    if (!was.try_emplace(t.id, &t).second) twice.insert(t.id);
  std::unordered_map<std::string_view, const TrackV2*> first_at;  // relPath -> first entry now
  std::unordered_set<std::string_view> ids_now;
  std::vector<std::string_view> paths;
  for (const auto& t : now) {
    first_at.try_emplace(t.rel_path, &t);
    const bool first = ids_now.insert(t.id).second;
    auto it = was.find(t.id);
    if (!first || it == was.end() || twice.contains(t.id)) {
      paths.push_back(t.rel_path);  // new, or one of several entries of an id: taken as it is now
      continue;
    }
    if (!same_record(*it->second, t)) {
      paths.push_back(it->second->rel_path);
      paths.push_back(t.rel_path);
    }
  }
  for (const auto& t : before)
    if (!ids_now.contains(t.id) || twice.contains(t.id)) paths.push_back(t.rel_path);
  for (std::string_view rel : paths) {
    auto it = first_at.find(rel);
    auto& slot = at_[std::string(rel)];
    if (it == first_at.end())
      slot.reset();
    else
      slot = clone_track_record(*it->second);
  }
}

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
