#include "duplicates/rules.hpp"

#include <algorithm>
#include <cmath>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "duplicates/hamming.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

std::uint64_t code_distance(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return hamming_kernel()(reinterpret_cast<const std::uint8_t*>(a.data()),
                          reinterpret_cast<const std::uint8_t*>(b.data()), n * sizeof(std::uint32_t), UINT64_MAX);
}

// Groups of this many members or more relate their files on the pool.
constexpr std::size_t kParallelRelations = 32;

bool present_and_non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

unsigned completeness(const TrackV2& t) {
  return (present_and_non_empty(t.title) ? 10u : 0u) + (present_and_non_empty(t.artist) ? 10u : 0u) +
         (present_and_non_empty(t.album) ? 5u : 0u);
}

// What the relation tests read of one member, worked out once per member.
struct RelationKeys {
  const TrackV2* track;
  bool has_metadata;  // title and artist present and non-empty as stored
  std::string title;
  std::string artist;
  std::string stem;
};

}  // namespace

std::string normalize_match_text(std::string_view text) {
  const std::string lower = text::to_lower_unicode(text);
  // Trimming first changes nothing: every white space character goes anyway.
  std::string out;
  out.reserve(lower.size());
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(lower, i);
    if (cp == U'-' || cp == U'_' || text::is_unicode_whitespace(cp)) continue;
    out.append(lower, start, i - start);
  }
  return out;
}

std::string normalize_match_text(const std::optional<std::string>& text) {
  return text ? normalize_match_text(std::string_view(*text)) : std::string();
}

std::string_view name_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string match_stem(std::string_view abs_path) {
  // The last component as the path's own parser sees it: empty and "." components do not count, and
  // a path ending in ".." names no file.
  std::string_view last;
  std::size_t i = 0;
  while (i <= abs_path.size()) {
    std::size_t end = abs_path.find('/', i);
    if (end == std::string_view::npos) end = abs_path.size();
    const std::string_view part = abs_path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == "..") return {};
  return text::to_lower_unicode(name_stem(last));
}

double fingerprint_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.empty() || b.empty()) return 0.0;
  const std::uint64_t common = std::min(a.size(), b.size());
  const std::uint64_t longer = std::max(a.size(), b.size());
  const std::uint64_t agree = 32 * common - code_distance(a, b);
  return static_cast<double>(agree) / static_cast<double>(32 * longer);
}

std::uint64_t similar_agreement_threshold(std::uint64_t longer_len) {
  const double bits = static_cast<double>(32 * longer_len);
  const double guess = std::floor(kSimilarAbove * bits);
  std::uint64_t a = guess > 2 ? static_cast<std::uint64_t>(guess) - 2 : 0;
  while (!(static_cast<double>(a) / bits > kSimilarAbove)) ++a;
  while (a > 0 && static_cast<double>(a - 1) / bits > kSimilarAbove) --a;
  return a;
}

std::string duplicate_group_id(std::vector<std::string_view> paths) {
  std::sort(paths.begin(), paths.end());
  digest::Sha256 sha;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) sha.update("|");
    sha.update(paths[i]);
  }
  const auto d = sha.finish();
  return digest::to_hex(d.data(), 8);
}

unsigned track_quality_score(const TrackV2& t) {
  if (!t.format) return 40;
  const std::string& f = *t.format;
  if (f == "wav" || f == "flac" || f == "aiff") return 100;
  if (f == "ogg" || f == "opus") return 85;
  if (f == "mp3" || f == "m4a" || f == "aac") {
    if (!t.bitrate) return 50;
    const std::uint32_t b = *t.bitrate;
    if (b >= 320) return 90;
    if (b >= 256) return 80;
    if (b >= 192) return 70;
    if (b >= 128) return 60;
    return 50;
  }
  return 40;
}

std::size_t best_quality_index(std::span<const TrackV2> tracks) {
  if (tracks.size() < 2) return 0;
  std::size_t best = 0;
  for (std::size_t k = 1; k < tracks.size(); ++k) {
    const unsigned sk = track_quality_score(tracks[k]);
    const unsigned sb = track_quality_score(tracks[best]);
    if (sk != sb) {
      if (sk > sb) best = k;
      continue;
    }
    if (tracks[k].size != tracks[best].size) {
      if (tracks[k].size > tracks[best].size) best = k;
      continue;
    }
    if (completeness(tracks[k]) >= completeness(tracks[best])) best = k;
  }
  return best;
}

DuplicateGroup build_duplicate_group(std::span<const TrackV2* const> refs) {
  DuplicateGroup g;
  if (!refs.empty()) g.acoust_id = refs.front()->acoust_id;
  g.tracks.reserve(refs.size());
  for (const TrackV2* t : refs) g.tracks.push_back(records::clone_track_record(*t));
  if (refs.size() >= 2) {
    unsigned best_score = 0;
    for (std::size_t k = 0; k < refs.size(); ++k) {
      const unsigned s = track_quality_score(*refs[k]);
      if (k == 0 || s >= best_score) {
        best_score = s;
        g.best_quality_index = k;
      }
    }
  }
  return g;
}

FileRelations compute_file_relations(std::span<const TrackV2* const> members) {
  const std::size_t n = members.size();
  std::vector<RelationKeys> keys;
  keys.reserve(n);
  for (const TrackV2* t : members) {
    RelationKeys k{t, present_and_non_empty(t->title) && present_and_non_empty(t->artist), {}, {}, {}};
    if (k.has_metadata) {
      k.title = normalize_match_text(t->title);
      k.artist = normalize_match_text(t->artist);
    }
    k.stem = text::to_lower_unicode(name_stem(t->name));
    keys.push_back(std::move(k));
  }
  // Each unordered pair once: position p against every later q. Large groups (a generic file name in
  // a thousand folders) compare their rows on the pool.
  std::vector<std::vector<FilePairRelation>> later(n);
  auto judge_row = [&](std::size_t p) {
    const RelationKeys& a = keys[p];
    for (std::size_t q = p + 1; q < n; ++q) {
      const RelationKeys& b = keys[q];
      std::optional<double> similarity;
      if (a.track->fingerprint && b.track->fingerprint) {
        similarity = fingerprint_similarity(*a.track->fingerprint, *b.track->fingerprint);
      }
      std::optional<DuplicateReason> reason;
      if (!a.track->file_hash.empty() && a.track->file_hash == b.track->file_hash) {
        reason = DuplicateReason::FileHash;
      } else if (!a.track->acoust_id.empty() && a.track->acoust_id == b.track->acoust_id) {
        reason = DuplicateReason::AcoustId;
      } else if (a.has_metadata && b.has_metadata && a.title == b.title && a.artist == b.artist) {
        reason = DuplicateReason::Metadata;
      } else if (a.stem == b.stem) {
        reason = DuplicateReason::FileName;
      } else if (similarity && *similarity > kSimilarAbove) {
        reason = DuplicateReason::FingerprintSimilar;
      }
      if (reason) later[p].push_back({q, *reason, similarity});
    }
  };
  if (n >= kParallelRelations) {
    scan::parallel_for_each(n, judge_row);
  } else {
    for (std::size_t p = 0; p < n; ++p) judge_row(p);
  }
  // Every test is symmetric: each pair is entered for both files. Lists stay ordered by the other
  // position, since the rows are taken in order.
  std::vector<std::vector<FilePairRelation>> lists(n);
  std::vector<std::size_t> counts(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    counts[p] += later[p].size();
    for (const auto& r : later[p]) ++counts[r.other_file_index];
  }
  for (std::size_t p = 0; p < n; ++p) lists[p].reserve(counts[p]);
  for (std::size_t p = 0; p < n; ++p) {
    for (const auto& r : later[p]) {
      lists[p].push_back(r);
      lists[r.other_file_index].push_back({p, r.reason, r.similarity});
    }
    later[p].clear();
    later[p].shrink_to_fit();
  }
  FileRelations out;
  for (std::size_t p = 0; p < n; ++p) {
    if (!lists[p].empty()) out.emplace(p, std::move(lists[p]));
  }
  return out;
}

FileRelations compute_file_relations(std::span<const std::size_t> members, std::span<const TrackV2> tracks) {
  std::vector<const TrackV2*> refs;
  refs.reserve(members.size());
  for (std::size_t m : members) refs.push_back(&tracks[m]);
  return compute_file_relations(refs);
}

std::vector<const TrackV2*> indices_to_track_refs(std::span<const std::uint64_t> indices,
                                                  std::span<const TrackV2> tracks) {
  std::vector<const TrackV2*> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i < tracks.size()) out.push_back(&tracks[i]);
  }
  return out;
}

std::vector<const TrackV2*> acoust_index_lookup(const records::LibraryCacheV2& cache,
                                                std::string_view acoust_id) {
  if (!cache.acoust_index) return {};
  auto it = cache.acoust_index->find(std::string(acoust_id));
  if (it == cache.acoust_index->end()) return {};
  return indices_to_track_refs(it->second, cache.tracks);
}

std::vector<std::vector<const TrackV2*>> duplicate_groups_from_index(const records::LibraryCacheV2& cache) {
  std::vector<std::vector<const TrackV2*>> out;
  if (!cache.acoust_index) return out;
  for (const auto& [id, indices] : *cache.acoust_index) {
    if (indices.size() < 2) continue;
    auto refs = indices_to_track_refs(indices, cache.tracks);
    if (refs.size() < 2) continue;
    out.push_back(std::move(refs));
  }
  return out;
}

std::vector<TrackV2> collect_group_tracks(std::span<const std::size_t> members, std::span<const TrackV2> tracks) {
  std::vector<TrackV2> out;
  out.reserve(members.size());
  for (std::size_t m : members) out.push_back(records::clone_track_record(tracks[m]));
  return out;
}

std::vector<std::string_view> collect_group_paths(std::span<const TrackV2> tracks) {
  std::vector<std::string_view> out;
  out.reserve(tracks.size());
  for (const auto& t : tracks) out.push_back(t.abs_path);
  return out;
}

}  // namespace audiary::duplicates
