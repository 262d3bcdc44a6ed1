/*
 * Keeps track records keyed by relative path in two stores. The first is a bulk-loaded vector,
 * indexed by position in a hash table (by_rel_), with a live flag per slot. The second is a map
 * (extra_) for records added later or moved out of the vector. Lookups try the vector first and
 * then the map, and iteration walks live slots and then the map. An index from file hash to the
 * paths of records with an acoust_id is built on the first donor() call; after that, put and take
 * keep it current. Every live loaded slot's rel_path equals the key it is indexed under, and put
 * keeps this by moving a renamed record into the map.
 */
#include <algorithm>
#include <functional>

#include "scan/scan.hpp"

namespace audiary::scan {

using records::clone_track;
using records::TrackV2;

namespace {

bool by_rel_path(const TrackV2* a, const TrackV2* b) { return a->rel_path < b->rel_path; }

}  // namespace

// The hash index is consulted only while some loaded slot is live; its key callback reads a slot's
// rel_path, so the index holds positions rather than strings.
const TrackV2* TrackMap::find(std::string_view rel) const {
  if (loaded_live_ != 0) {
    const std::size_t pos = by_rel_.find(rel, KeyIndex::hash(rel),
                                         [this](std::size_t p) -> const std::string& { return loaded_[p].rel_path; });
    if (pos != KeyIndex::npos) return &loaded_[pos];
  }
  if (extra_.empty()) return nullptr;
  auto it = extra_.find(rel);
  return it == extra_.end() ? nullptr : &it->second;
}

// Through this pointer, a loaded record's rel_path must not be changed, or the index would no
// longer find it; renames go through put.
TrackV2* TrackMap::find_mutable(std::string_view rel) { return const_cast<TrackV2*>(find(rel)); }

// Adds the path under the record's file hash only once the donor index exists, and only for
// records with an acoust_id; until then donor() builds it from scratch.
void TrackMap::index(const std::string& rel, const TrackV2& t) const {
  if (donors_built_ && !t.acoust_id.empty()) donors_[t.file_hash].push_back(rel);
}

// Removes one occurrence by swapping in the last entry, so list order is not kept. A hash whose
// list empties is dropped.
void TrackMap::unindex(const std::string& rel, const TrackV2& t) const {
  if (!donors_built_ || t.acoust_id.empty()) return;
  auto it = donors_.find(t.file_hash);
  if (it == donors_.end()) return;
  auto& rels = it->second;
  if (auto pos = std::find(rels.begin(), rels.end(), rel); pos != rels.end()) {
    *pos = std::move(rels.back());
    rels.pop_back();
  }
  if (rels.empty()) donors_.erase(it);
}

// The index entry is erased while the slot still holds its key, and then the slot is marked dead;
// the record stays in the vector until take_all_sorted compacts it or clear drops it.
void TrackMap::drop_loaded(std::size_t pos) {
  const std::string& rel = loaded_[pos].rel_path;
  (void)by_rel_.erase(rel, KeyIndex::hash(rel), [this](std::size_t p) -> const std::string& { return loaded_[p].rel_path; });
  live_[pos] = 0;
  --loaded_live_;
}

std::size_t TrackMap::loaded_pos(const TrackV2* t) const {
  // std::less: a pointer outside the list is compared with it too.
  const std::less<const TrackV2*> before;
  if (loaded_.empty() || before(t, loaded_.data()) || !before(t, loaded_.data() + loaded_.size())) return KeyIndex::npos;
  return static_cast<std::size_t>(t - loaded_.data());
}

// Moves a loaded record whose rel_path no longer equals its key into extra_ under the key and
// answers its new address; a record already in extra_ stays where it is.
TrackV2* TrackMap::rehome(const std::string& rel, TrackV2* t) {
  const std::size_t pos = loaded_pos(t);
  if (pos == KeyIndex::npos) return t;
  // Its index entry is found by the text it is stored under, which the change has just replaced.
  std::string changed = std::move(t->rel_path);
  t->rel_path = rel;
  drop_loaded(pos);
  t->rel_path = std::move(changed);
  return &extra_.insert_or_assign(rel, std::move(*t)).first->second;
}

// Answers true when a record under the key was replaced and false when one was added. The donor
// entry is removed using the old record and re-added using the new one, since the file hash or
// acoust_id may differ.
bool TrackMap::put(const std::string& rel, TrackV2 track) {
  if (TrackV2* t = find_mutable(rel)) {
    unindex(rel, *t);
    *t = std::move(track);
    // Example: putting key "a/x" with rel_path "a/y" over a loaded record moves it to extra_,
    // keeping the loaded slots consistent with the index and with their sorted order.
    if (t->rel_path != rel) t = rehome(rel, t);
    index(rel, *t);
    return true;
  }
  auto& stored = extra_.emplace(rel, std::move(track)).first->second;
  index(rel, stored);
  return false;
}

void TrackMap::load(std::vector<TrackV2> tracks) {
  // The vector is adopted whole only into a fully empty map, dead loaded slots included; otherwise
  // each record is put, so later duplicates replace earlier ones there too.
  if (!empty() || !loaded_.empty()) {
    for (auto& t : tracks) {
      std::string rel = t.rel_path;
      put(rel, std::move(t));
    }
    return;
  }
  clear();
  loaded_ = std::move(tracks);
  live_.assign(loaded_.size(), 1);
  loaded_live_ = loaded_.size();
  by_rel_.reset(loaded_.size());
  bool sorted = true;
  const auto key_of = [this](std::size_t p) -> const std::string& { return loaded_[p].rel_path; };
  for (std::size_t i = 0; i < loaded_.size(); ++i) {
    const std::string& rel = loaded_[i].rel_path;
    // Sorted means strictly increasing, so a duplicate path clears it and take_all_sorted then
    // sorts everything.
    if (i > 0 && !(loaded_[i - 1].rel_path < rel)) sorted = false;
    // Answers the slot previously indexed under the same path, or npos.
    const std::size_t before = by_rel_.put(rel, KeyIndex::hash(rel), i, key_of);
    if (before != KeyIndex::npos) {
      live_[before] = 0;  // of two with one relPath the later stays
      --loaded_live_;
    }
  }
  loaded_sorted_ = sorted;
}

std::optional<TrackV2> TrackMap::take(const std::string& rel) {
  TrackV2* t = find_mutable(rel);
  if (t == nullptr) return std::nullopt;
  unindex(rel, *t);
  if (const std::size_t pos = loaded_pos(t); pos != KeyIndex::npos) {
    drop_loaded(pos);
    return std::move(*t);
  }
  // find located the record in extra_ under this same key, so the iterator is valid.
  auto it = extra_.find(rel);
  TrackV2 out = std::move(it->second);
  extra_.erase(it);
  return out;
}

bool TrackMap::erase(const std::string& rel) { return take(rel).has_value(); }

// Answers the record at the first path listed for the hash. After unindex's swaps, that need not
// be the earliest one added.
const TrackV2* TrackMap::donor(const std::string& file_hash) const {
  if (!donors_built_) {
    donors_built_ = true;
    for (const auto& [rel, t] : *this) index(rel, t);
  }
  auto it = donors_.find(file_hash);
  if (it == donors_.end() || it->second.empty()) return nullptr;
  return find(it->second.front());
}

std::pair<const std::string&, const TrackV2&> TrackMap::const_iterator::operator*() const {
  if (pos_ < map_->loaded_.size()) return {map_->loaded_[pos_].rel_path, map_->loaded_[pos_]};
  return {extra_->first, extra_->second};
}

void TrackMap::const_iterator::skip_gone() {
  while (pos_ < map_->loaded_.size() && map_->live_[pos_] == 0) ++pos_;
}

// Stepping past the last loaded slot leaves pos_ at loaded_.size(), so later steps advance the map
// iterator from the start that begin gave it.
TrackMap::const_iterator& TrackMap::const_iterator::operator++() {
  if (pos_ < map_->loaded_.size()) {
    ++pos_;
    skip_gone();
  } else {
    ++extra_;
  }
  return *this;
}

TrackMap::const_iterator TrackMap::begin() const {
  const_iterator it(this, 0, extra_.begin());
  it.skip_gone();
  return it;
}

TrackMap::const_iterator TrackMap::end() const { return const_iterator(this, loaded_.size(), extra_.end()); }

// The source is left empty and usable through clear.
TrackMap& TrackMap::operator=(TrackMap&& o) noexcept {
  if (this == &o) return *this;
  loaded_ = std::move(o.loaded_);
  live_ = std::move(o.live_);
  loaded_live_ = o.loaded_live_;
  by_rel_ = std::move(o.by_rel_);
  loaded_sorted_ = o.loaded_sorted_;
  extra_ = std::move(o.extra_);
  donors_built_ = o.donors_built_;
  donors_ = std::move(o.donors_);
  o.clear();
  return *this;
}

void TrackMap::clear() noexcept {
  loaded_.clear();
  live_.clear();
  loaded_live_ = 0;
  by_rel_.clear();
  loaded_sorted_ = false;
  extra_.clear();
  donors_.clear();
  donors_built_ = false;
}

std::vector<TrackV2> TrackMap::take_all_sorted() {
  std::vector<TrackV2> out;
  if (loaded_sorted_) {
    // The loaded list, less what left it, is in order already: it is handed back as it is, and the
    // few records put beside it are merged in.
    if (loaded_live_ != loaded_.size()) {
      // Live slots are compacted to the front in order, so dead slots never reach the output.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < loaded_.size(); ++i) {
        if (live_[i] == 0) continue;
        if (kept != i) loaded_[kept] = std::move(loaded_[i]);
        ++kept;
      }
      loaded_.resize(kept);
    }
    out = std::move(loaded_);
    if (!extra_.empty()) {
      std::vector<TrackV2*> added;
      added.reserve(extra_.size());
      for (auto& [rel, t] : extra_) added.push_back(&t);
      std::sort(added.begin(), added.end(), by_rel_path);
      const auto middle = static_cast<std::ptrdiff_t>(out.size());
      out.reserve(out.size() + added.size());
      for (TrackV2* t : added) out.push_back(std::move(*t));
      // Both halves are sorted by rel_path, so one stable merge orders the whole, with loaded
      // records ahead of added ones of equal path.
      std::inplace_merge(out.begin(), out.begin() + middle, out.end(),
                         [](const TrackV2& a, const TrackV2& b) { return a.rel_path < b.rel_path; });
    }
  } else {
    // Ordered through pointers, so that each record is moved once.
    std::vector<TrackV2*> order;
    order.reserve(size());
    for (std::size_t i = 0; i < loaded_.size(); ++i)
      if (live_[i] != 0) order.push_back(&loaded_[i]);
    for (auto& [rel, t] : extra_) order.push_back(&t);
    std::sort(order.begin(), order.end(), by_rel_path);
    out.reserve(order.size());
    for (TrackV2* t : order) out.push_back(std::move(*t));
  }
  clear();
  return out;
}

// Clones each record in iteration order (loaded first, then the map), not sorted by path.
std::vector<TrackV2> collect_track_values(const TrackMap& map) {
  std::vector<TrackV2> out;
  out.reserve(map.size());
  for (const auto& [rel, t] : map) out.push_back(clone_track(t));
  return out;
}

}  // namespace audiary::scan
