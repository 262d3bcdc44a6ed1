#include <algorithm>

#include "scan/scan.hpp"

namespace audiary::scan {

const TrackV2* TrackMap::find(const std::string& rel) const {
  auto it = records_.find(rel);
  return it == records_.end() ? nullptr : &it->second;
}

void TrackMap::index(const std::string& rel, const TrackV2& t) {
  if (!t.acoust_id.empty()) donors_[t.file_hash].push_back(rel);
}

void TrackMap::unindex(const std::string& rel, const TrackV2& t) {
  if (t.acoust_id.empty()) return;
  auto it = donors_.find(t.file_hash);
  if (it == donors_.end()) return;
  auto& rels = it->second;
  if (auto pos = std::find(rels.begin(), rels.end(), rel); pos != rels.end()) {
    *pos = std::move(rels.back());
    rels.pop_back();
  }
  if (rels.empty()) donors_.erase(it);
}

bool TrackMap::put(const std::string& rel, TrackV2 track) {
  auto [it, inserted] = records_.try_emplace(rel);
  if (!inserted) unindex(rel, it->second);
  it->second = std::move(track);
  index(rel, it->second);
  return !inserted;
}

std::optional<TrackV2> TrackMap::take(const std::string& rel) {
  auto it = records_.find(rel);
  if (it == records_.end()) return std::nullopt;
  unindex(rel, it->second);
  TrackV2 t = std::move(it->second);
  records_.erase(it);
  return t;
}

bool TrackMap::erase(const std::string& rel) { return take(rel).has_value(); }

const TrackV2* TrackMap::donor(const std::string& file_hash) const {
  auto it = donors_.find(file_hash);
  if (it == donors_.end() || it->second.empty()) return nullptr;
  return find(it->second.front());
}

std::vector<TrackV2> TrackMap::take_all_sorted() {
  // Ordered through pointers, so that each record is moved once.
  std::vector<TrackV2*> order;
  order.reserve(records_.size());
  for (auto& [rel, t] : records_) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const TrackV2* a, const TrackV2* b) { return a->rel_path < b->rel_path; });
  std::vector<TrackV2> out;
  out.reserve(order.size());
  for (TrackV2* t : order) out.push_back(std::move(*t));
  records_.clear();
  donors_.clear();
  return out;
}

std::vector<TrackV2> collect_track_values(const TrackMap& map) {
  std::vector<TrackV2> out;
  out.reserve(map.size());
  for (const auto& [rel, t] : map) out.push_back(clone_track(t));
  return out;
}

}  // namespace audiary::scan
