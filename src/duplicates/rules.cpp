/*
 * Decides how files are judged to be duplicates. Texts are normalized for matching, file-name
 * stems are taken, and fingerprint similarity is measured as agreeing bits over 32-bit codes.
 * Copies are scored for quality, and a group's id is derived from its sorted paths.
 * compute_relation_classes numbers each member's class under each key test and builds a triangle
 * of code-class similarities. expand_relation_classes turns those classes into per-file relation
 * lists, and compute_file_relations does both with every similarity built. The index helpers read
 * groups from the cache's acoustic-id index and drop indices past the end of the track list.
 */
#include "duplicates/rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/text.hpp"
#include "duplicates/hamming.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

// Counts differing bits over only the first n codes of the shorter list, n times four bytes. The
// longer list's extra codes are left to the caller.
std::uint64_t code_distance(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return hamming_kernel()(reinterpret_cast<const std::uint8_t*>(a.data()),
                          reinterpret_cast<const std::uint8_t*>(b.data()), n * sizeof(std::uint32_t), UINT64_MAX);
}

// Groups of this many members or more relate their files on the pool.
constexpr std::size_t kParallelRelations = 32;

bool present_and_non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Title and artist give 10 each and album 5, for a range of 0 to 25. It breaks ties in
// best_quality_index.
unsigned completeness(const TrackV2& t) {
  return (present_and_non_empty(t.title) ? 10u : 0u) + (present_and_non_empty(t.artist) ? 10u : 0u) +
         (present_and_non_empty(t.album) ? 5u : 0u);
}

// The class of each of n members under one key: the keys held by more than one member are numbered
// by first appearance; a member without a key, or alone with its key, is in none.
template <class KeyOf>
std::vector<std::int32_t> shared_classes(std::size_t n, const KeyOf& key_of) {
  // Works in two passes. The first counts each key's holders, and the second gives an id at the
  // first member whose key has two or more. For example, keys [a, b, a, none, b, c] give [0, 1, 0,
  // kNone, 1, kNone].
  struct Seen {
    std::size_t count = 0;
    std::int32_t id = RelationClasses::kNone;
  };
  // The keys are views returned by key_of, so the strings they point into must outlive this call.
  std::unordered_map<std::string_view, Seen> seen;
  for (std::size_t p = 0; p < n; ++p) {
    if (const auto k = key_of(p)) ++seen[*k].count;
  }
  std::vector<std::int32_t> out(n, RelationClasses::kNone);
  std::int32_t next = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const auto k = key_of(p);
    if (!k) continue;
    Seen& s = seen[*k];
    if (s.count < 2) continue;
    if (s.id == RelationClasses::kNone) s.id = next++;
    out[p] = s.id;
  }
  return out;
}

}  // namespace

// Lowercases the text, then drops hyphens, underscores and Unicode white space. For example,
// "Hello - World_2" becomes "helloworld2".
std::string normalize_match_text(std::string_view text) {
  const std::string lower = text::to_lower_unicode(text);
  // Trimming first changes nothing: every white space character goes anyway.
  std::string out;
  out.reserve(lower.size());
  std::size_t i = 0;
  while (i < lower.size()) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(lower, i);
    // next_code_point has already moved `i` past the code point, so `continue` skips it, while
    // appending [start, i) keeps its UTF-8 bytes whole.
    if (cp == U'-' || cp == U'_' || text::is_unicode_whitespace(cp)) continue;
    out.append(lower, start, i - start);
  }
  return out;
}

// An absent text normalizes to the empty string.
std::string normalize_match_text(const std::optional<std::string>& text) {
  return text ? normalize_match_text(std::string_view(*text)) : std::string();
}

// Cuts at the last dot. "a.b.flac" gives "a.b", while ".hidden" or a name without a dot stays
// whole.
std::string_view name_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// For example, "/music/./Song.FLAC/" gives "song": the trailing empty part and "." are skipped.
// "/x/.." gives an empty stem.
std::string match_stem(std::string_view abs_path) {
  // The last component as the path's own parser sees it: empty and "." components do not count, and
  // a path ending in ".." names no file.
  std::string_view last;
  std::size_t i = 0;
  // Runs to i == size so that the part after the last slash is read.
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

// Counts agreeing bits over the common prefix and divides by the bits of the longer list, so a
// difference in length counts as disagreement. For example, 10 and 8 codes with 16 differing bits
// give (256 - 16) / 320 = 0.75.
double fingerprint_similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  // A list with no codes agrees with nothing.
  if (a.empty() || b.empty()) return 0.0;
  const std::uint64_t common = std::min(a.size(), b.size());
  const std::uint64_t longer = std::max(a.size(), b.size());
  const std::uint64_t agree = 32 * common - code_distance(a, b);
  return static_cast<double>(agree) / static_cast<double>(32 * longer);
}

// Finds the smallest count of agreeing bits whose ratio to the bits of the longer list is strictly
// above kSimilarAbove, as the same double division judges it. It starts two below the floor guess
// and steps up, then down. With a limit of 0.9 and 10 codes, 288 / 320 equals the limit and 289 is
// returned.
std::uint64_t similar_agreement_threshold(std::uint64_t longer_len) {
  const double bits = static_cast<double>(32 * longer_len);
  const double guess = std::floor(kSimilarAbove * bits);
  std::uint64_t a = guess > 2 ? static_cast<std::uint64_t>(guess) - 2 : 0;
  while (!(static_cast<double>(a) / bits > kSimilarAbove)) ++a;
  while (a > 0 && static_cast<double>(a - 1) / bits > kSimilarAbove) --a;
  return a;
}

// Takes the paths by value and sorts them, so the id does not depend on member order. The paths
// are joined with "|", and the id is the first 8 bytes of their SHA-256 in hex.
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

// Lossless formats score 100 and ogg/opus 85. mp3, m4a and aac score 50 to 90 by bitrate, and
// anything else, or no format, scores 40. Formats are compared exactly and case-sensitively.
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

// Prefers the higher score, then the larger size, then the more complete tags. A tie on all three
// goes to the later track. For example, two equal-size flac files where only the second has an
// artist give 1.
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

// Copies the tracks and takes the acoustic id from the first. The best index weighs the quality
// score alone, with ties going to the later track.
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

// Gives each member a class under content hash, acoustic id, title-and-artist and file-name stem,
// plus a code class. It builds the code-class similarity triangle only when there are at most
// `inline_classes` classes.
RelationClasses compute_relation_classes(std::span<const TrackV2* const> members, std::size_t inline_classes) {
  const std::size_t n = members.size();
  std::vector<std::string> metadata(n), stems(n);
  std::vector<char> has_metadata(n, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const TrackV2& t = *members[p];
    if (present_and_non_empty(t.title) && present_and_non_empty(t.artist)) {
      has_metadata[p] = 1;
      // Length-prefixed, so that no two different pairs make one key.
      const std::string title = normalize_match_text(t.title);
      // The title's length makes the split point part of the key: ("ab", "c") gives "2:abc" and
      // ("a", "bc") gives "1:abc".
      metadata[p] = std::to_string(title.size()) + ":" + title + normalize_match_text(t.artist);
    }
    stems[p] = text::to_lower_unicode(name_stem(t.name));
  }
  RelationClasses out;
  out.file_hash = shared_classes(n, [&](std::size_t p) {
    const std::string& h = members[p]->file_hash;
    return h.empty() ? std::optional<std::string_view>() : std::string_view(h);
  });
  out.acoust_id = shared_classes(n, [&](std::size_t p) {
    const std::string& a = members[p]->acoust_id;
    return a.empty() ? std::optional<std::string_view>() : std::string_view(a);
  });
  out.metadata = shared_classes(n, [&](std::size_t p) {
    return has_metadata[p] ? std::optional<std::string_view>(metadata[p]) : std::nullopt;
  });
  // Every member has a stem key, even an empty one, so two members with empty stems share a class.
  out.file_name = shared_classes(n, [&](std::size_t p) { return std::optional<std::string_view>(stems[p]); });

  // Equal code lists are one class; an empty list agrees with nothing, not even another empty one.
  out.codes.assign(n, RelationClasses::kNone);
  // Members without a fingerprint stay at kNone. An empty list takes a fresh class each time. A
  // non-empty list is keyed by its raw bytes, which are views into the members' own vectors.
  std::vector<const std::vector<std::uint32_t>*> first_of;
  std::unordered_map<std::string_view, std::int32_t> class_of;
  for (std::size_t p = 0; p < n; ++p) {
    const auto& codes = members[p]->fingerprint;
    if (!codes) continue;
    const auto next = static_cast<std::int32_t>(first_of.size());
    if (codes->empty()) {
      out.codes[p] = next;
      first_of.push_back(&*codes);
      continue;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(codes->data()), codes->size() * sizeof(std::uint32_t));
    const auto [it, fresh] = class_of.try_emplace(bytes, next);
    if (fresh) first_of.push_back(&*codes);
    out.codes[p] = it->second;
  }
  out.code_classes = first_of.size();
  // Row c holds k - c - 1 values. For example, 3 classes give rows [[s01, s02], [s12], []].
  if (out.code_classes <= inline_classes) {
    const std::size_t k = out.code_classes;
    std::vector<std::vector<double>> rows(k);
    auto fill_row = [&](std::size_t c) {
      rows[c].reserve(k - c - 1);
      for (std::size_t d = c + 1; d < k; ++d) rows[c].push_back(fingerprint_similarity(*first_of[c], *first_of[d]));
    };
    // Each task fills only its own row, and `rows` is not resized while they run.
    if (k >= kParallelRelations) {
      scan::parallel_for_each(k, fill_row);
    } else {
      for (std::size_t c = 0; c < k; ++c) fill_row(c);
    }
    out.code_similarity = std::move(rows);
  }
  return out;
}

// The same as the pointer form, with members given as indices into `tracks`.
RelationClasses compute_relation_classes(std::span<const std::size_t> members, std::span<const TrackV2> tracks,
                                         std::size_t inline_classes) {
  std::vector<const TrackV2*> refs;
  refs.reserve(members.size());
  for (std::size_t m : members) refs.push_back(&tracks[m]);
  return compute_relation_classes(refs, inline_classes);
}

// Judges every ordered pair (p, q) with p not equal to q, so each relation appears in both
// members' lists, each ordered by q. The reason is the first key test whose class both share.
// Failing that, it is fingerprint similarity when the codes are above kSimilarAbove. Members in
// different code classes need code_similarity present, or value() throws std::bad_optional_access.
FileRelations expand_relation_classes(const RelationClasses& c) {
  const std::size_t n = c.codes.size();
  const std::array<const std::vector<std::int32_t>*, 4> tests = {&c.file_hash, &c.acoust_id, &c.metadata, &c.file_name};
  constexpr std::array<DuplicateReason, 4> reasons = {DuplicateReason::FileHash, DuplicateReason::AcoustId,
                                                      DuplicateReason::Metadata, DuplicateReason::FileName};
  std::vector<std::vector<FilePairRelation>> lists(n);
  auto judge_row = [&](std::size_t p) {
    for (std::size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      std::optional<double> similarity;
      const std::int32_t a = c.codes[p], b = c.codes[q];
      if (a != RelationClasses::kNone && b != RelationClasses::kNone) {
        if (a == b) {
          similarity = 1.0;
        } else {
          const auto lo = static_cast<std::size_t>(std::min(a, b)), hi = static_cast<std::size_t>(std::max(a, b));
          // Row lo, column hi - lo - 1. For example, classes 1 and 3 read rows[1][1].
          similarity = c.code_similarity.value().at(lo).at(hi - lo - 1);
        }
      }
      std::optional<DuplicateReason> reason;
      for (std::size_t k = 0; k < tests.size() && !reason; ++k) {
        const std::int32_t x = (*tests[k])[p];
        if (x != RelationClasses::kNone && x == (*tests[k])[q]) reason = reasons[k];
      }
      // An empty code list has similarity 0 with any other class, so it never makes a fingerprint
      // match.
      if (!reason && similarity && *similarity > kSimilarAbove) reason = DuplicateReason::FingerprintSimilar;
      if (reason) lists[p].push_back({q, *reason, similarity});
    }
  };
  // Each row writes only lists[p].
  if (n >= kParallelRelations) {
    scan::parallel_for_each(n, judge_row);
  } else {
    for (std::size_t p = 0; p < n; ++p) judge_row(p);
  }
  FileRelations out;
  for (std::size_t p = 0; p < n; ++p) {
    // Only positions with at least one relation enter the map.
    if (!lists[p].empty()) out.emplace(p, std::move(lists[p]));
  }
  return out;
}

FileRelations compute_file_relations(std::span<const TrackV2* const> members) {
  // SIZE_MAX builds the whole triangle, so the work grows with the square of the number of code
  // classes.
  return expand_relation_classes(compute_relation_classes(members, SIZE_MAX));
}

std::vector<const TrackV2*> indices_to_track_refs(std::span<const std::uint64_t> indices,
                                                  std::span<const TrackV2> tracks) {
  std::vector<const TrackV2*> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    // Indices past the end of the track list are dropped.
    if (i < tracks.size()) out.push_back(&tracks[i]);
  }
  return out;
}

std::vector<const TrackV2*> acoust_index_lookup(const records::LibraryCacheV2& cache,
                                                std::string_view acoust_id) {
  // A missing index or an unknown id gives an empty list.
  if (!cache.acoust_index) return {};
  auto it = cache.acoust_index->find(std::string(acoust_id));
  if (it == cache.acoust_index->end()) return {};
  return indices_to_track_refs(it->second, cache.tracks);
}

std::vector<std::vector<const TrackV2*>> duplicate_groups_from_index(const records::LibraryCacheV2& cache) {
  std::vector<std::vector<const TrackV2*>> out;
  if (!cache.acoust_index) return out;
  for (const auto& [id, indices] : *cache.acoust_index) {
    // Keeps ids listing at least two tracks that still resolve to two after out-of-range indices
    // are dropped, in the index's own iteration order.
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
  // Copies the members in the order given.
  for (std::size_t m : members) out.push_back(records::clone_track_record(tracks[m]));
  return out;
}

std::vector<std::string_view> collect_group_paths(std::span<const TrackV2> tracks) {
  std::vector<std::string_view> out;
  out.reserve(tracks.size());
  // The views point into `tracks` and are valid only while it lives.
  for (const auto& t : tracks) out.push_back(t.abs_path);
  return out;
}

}  // namespace audiary::duplicates
