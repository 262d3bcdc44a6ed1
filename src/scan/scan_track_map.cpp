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
  if (inserted) ordered_ = false;
  else unindex(rel, it->second);
  it->second = std::move(track);
  index(rel, it->second);
  return !inserted;
}

void TrackMap::load(std::vector<TrackV2> tracks) {
  const bool was_empty = records_.empty();
  records_.reserve(records_.size() + tracks.size());
  donors_.reserve(donors_.size() + tracks.size());
  std::vector<TrackV2*> order;
  order.reserve(tracks.size());
  bool ordered = was_empty;
  for (auto& t : tracks) {
    std::string rel = t.rel_path;
    auto [it, inserted] = records_.try_emplace(std::move(rel));
    if (!inserted) {
      unindex(it->first, it->second);
      ordered = false;
    }
    it->second = std::move(t);
    index(it->first, it->second);
    if (ordered) {
      ordered = order.empty() || order.back()->rel_path < it->second.rel_path;
      order.push_back(&it->second);
    }
  }
  ordered_ = ordered;
  if (ordered) order_ = std::move(order);
  else order_.clear();
}

std::optional<TrackV2> TrackMap::take(const std::string& rel) {
  auto it = records_.find(rel);
  if (it == records_.end()) return std::nullopt;
  ordered_ = false;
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
  // Ordered through pointers, so that each record is moved once. The loaded order holds when the
  // keys are still the loaded ones and no change since has moved a record out of it (strictly
  // ascending, so that no tie could come out another way).
  const auto before = [](const TrackV2* a, const TrackV2* b) { return a->rel_path < b->rel_path; };
  std::vector<TrackV2*> order;
  if (ordered_ && order_.size() == records_.size() &&
      std::adjacent_find(order_.begin(), order_.end(), [&](const TrackV2* a, const TrackV2* b) {
        return !before(a, b);
      }) == order_.end()) {
    order = std::move(order_);
  } else {
    order.reserve(records_.size());
    for (auto& [rel, t] : records_) order.push_back(&t);
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<TrackV2> out;
  out.reserve(order.size());
  for (TrackV2* t : order) out.push_back(std::move(*t));
  records_.clear();
  donors_.clear();
  order_.clear();
  ordered_ = false;
  return out;
}

std::vector<TrackV2> collect_track_values(const TrackMap& map) {
  std::vector<TrackV2> out;
  out.reserve(map.size());
  for (const auto& [rel, t] : map) out.push_back(clone_track(t));
  return out;
}

}  // namespace audiary::scan
