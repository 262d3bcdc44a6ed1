/*
 * Serves as the plain reference for the fast duplicate pass. group visits tracks in order and, for
 * each one not yet placed, tries file hash, acoustic id, normalised title and artist, path stem
 * and then fingerprint likeness; the first test that gathers two or more members forms a group and
 * stops the search. A track only ever gathers later tracks, so one that gathers none can join only
 * a group begun by an earlier track. form turns the members into a group through
 * duplicate_group_id, best_quality_index and relation_classes. relations is a separate per-group
 * helper that group does not call.
 */
#pragma once
// The straightforward quadratic grouping, written to be obviously right rather than fast: every test
// of every unplaced track walks all later unplaced tracks, normalising the candidate's title, artist
// and stem afresh at each comparison; similarities are summed in doubles word by word; relation
// classes rank keys by searching the members, and relations judge every ordered pair on its own.
// The fast pass must give exactly its groups.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "duplicates/records.hpp"
#include "duplicates/rules.hpp"
#include "library_records/track.hpp"

namespace audiary::duplicates::literal {

using records::TrackV2;

// Counts agreeing bits over the words both vectors have, divided by 32 bits times the longer
// length, so words past the shorter end count as disagreement: {7} against {7,7} gives 32/64 =
// 0.5, {7} against {7} gives 1.0. Either side empty gives 0.0.
inline double similarity(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::uint64_t agree = 0;
  for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
    agree += static_cast<std::uint64_t>(__builtin_popcount(~(a[k] ^ b[k])));
  }
  return static_cast<double>(agree) / static_cast<double>(32 * std::max(a.size(), b.size()));
}

// Drops only the last extension, so "a.b.mp3" gives "a.b"; a name whose only dot is its first
// character, such as ".mp3", is kept whole.
inline std::string stem_of_name(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Takes the part after the last slash before stripping and lowercasing, so "/m/e/three.mp3" gives
// "three". group compares these path stems, while relations and relation_classes compare the stem
// of the track's name.
inline std::string path_stem(const std::string& abs_path) {
  const auto slash = abs_path.rfind('/');
  return text::to_lower_unicode(stem_of_name(slash == std::string::npos ? abs_path : abs_path.substr(slash + 1)));
}

inline bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

// Keys of the result and otherFileIndex are positions within members, not indices into tracks.
// Each ordered pair takes the first reason that holds, in the order hash, acoustic id, metadata,
// name stem, fingerprint likeness.
inline FileRelations relations(const std::vector<std::size_t>& members, const std::vector<TrackV2>& tracks) {
  FileRelations out;
  for (std::size_t p = 0; p < members.size(); ++p) {
    const TrackV2& a = tracks[members[p]];
    std::vector<FilePairRelation> list;
    for (std::size_t q = 0; q < members.size(); ++q) {
      if (q == p) continue;
      const TrackV2& b = tracks[members[q]];
      std::optional<double> sim;
      // The similarity is kept whenever both fingerprints exist, even when an earlier reason such
      // as the hash decides the pair.
      if (a.fingerprint && b.fingerprint) sim = similarity(*a.fingerprint, *b.fingerprint);
      std::optional<DuplicateReason> reason;
      if (!a.file_hash.empty() && a.file_hash == b.file_hash) {
        reason = DuplicateReason::FileHash;
      } else if (!a.acoust_id.empty() && a.acoust_id == b.acoust_id) {
        reason = DuplicateReason::AcoustId;
      } else if (filled(a.title) && filled(a.artist) && filled(b.title) && filled(b.artist) &&
                 normalize_match_text(a.title) == normalize_match_text(b.title) &&
                 normalize_match_text(a.artist) == normalize_match_text(b.artist)) {
        reason = DuplicateReason::Metadata;
      } else if (text::to_lower_unicode(stem_of_name(a.name)) == text::to_lower_unicode(stem_of_name(b.name))) {
        reason = DuplicateReason::FileName;
      } else if (sim && *sim > 0.9) {
        reason = DuplicateReason::FingerprintSimilar;
      }
      if (reason) list.push_back({q, *reason, sim});
    }
    // A member related to no other gets no key at all, so an unrelated group yields an empty map.
    if (!list.empty()) out[p] = std::move(list);
  }
  return out;
}

// A member's class under a key, the obvious way: the rank, among the keys more than one member
// holds, of its own key by first appearance.
template <class Key>
std::vector<std::int32_t> classes_of(const std::vector<std::optional<Key>>& keys) {
  std::vector<std::int32_t> out(keys.size(), RelationClasses::kNone);
  std::vector<Key> shared;
  for (std::size_t p = 0; p < keys.size(); ++p) {
    // A key held by one member only, or absent, stays kNone. Keys [x, y, x, z, y] give classes [0,
    // 1, 0, none, 1].
    if (!keys[p] || std::count(keys.begin(), keys.end(), keys[p]) < 2) continue;
    auto it = std::find(shared.begin(), shared.end(), *keys[p]);
    if (it == shared.end()) it = shared.insert(shared.end(), *keys[p]);
    out[p] = static_cast<std::int32_t>(it - shared.begin());
  }
  return out;
}

// The stem key is always present, because a name always has a stem, so only the hash, acoustic id
// and metadata keys can be absent.
inline RelationClasses relation_classes(const std::vector<std::size_t>& members, const std::vector<TrackV2>& tracks,
                                        std::size_t inline_classes = kInlineCodeClasses) {
  std::vector<std::optional<std::string>> hashes, ids, stems;
  std::vector<std::optional<std::pair<std::string, std::string>>> metadata;
  for (std::size_t m : members) {
    const TrackV2& t = tracks[m];
    hashes.push_back(t.file_hash.empty() ? std::nullopt : std::optional(t.file_hash));
    ids.push_back(t.acoust_id.empty() ? std::nullopt : std::optional(t.acoust_id));
    if (filled(t.title) && filled(t.artist)) {
      metadata.push_back(std::pair(normalize_match_text(t.title), normalize_match_text(t.artist)));
    } else {
      metadata.push_back(std::nullopt);
    }
    stems.push_back(text::to_lower_unicode(stem_of_name(t.name)));
  }
  // The four key classes come first; the codes list, the code class count and the similarity table
  // start empty and are filled below.
  RelationClasses c{classes_of(hashes), classes_of(ids), classes_of(metadata), classes_of(stems), {}, 0, std::nullopt};
  // A member with codes takes the class of the first earlier member with the same non-empty codes,
  // else a new one.
  std::vector<std::size_t> first;
  for (std::size_t p = 0; p < members.size(); ++p) {
    const auto& codes = tracks[members[p]].fingerprint;
    std::int32_t cls = RelationClasses::kNone;
    if (codes) {
      for (std::size_t k = 0; k < first.size() && cls == RelationClasses::kNone; ++k) {
        const auto& other = *tracks[members[first[k]]].fingerprint;
        // An empty fingerprint never matches, so each member with an empty one opens a class of
        // its own, unlike classes_of, which leaves unshared keys at kNone.
        if (!codes->empty() && other == *codes) cls = static_cast<std::int32_t>(k);
      }
      if (cls == RelationClasses::kNone) {
        cls = static_cast<std::int32_t>(first.size());
        first.push_back(p);
      }
    }
    c.codes.push_back(cls);
  }
  c.code_classes = first.size();
  // The table is built only for up to inline_classes classes. Row a holds the similarities to each
  // later class b, so three classes give rows [s01, s02], [s12], []; zero classes give an empty
  // table.
  if (first.size() <= inline_classes) {
    c.code_similarity.emplace(first.size());
    for (std::size_t a = 0; a < first.size(); ++a) {
      for (std::size_t b = a + 1; b < first.size(); ++b) {
        (*c.code_similarity)[a].push_back(
            similarity(*tracks[members[first[a]]].fingerprint, *tracks[members[first[b]]].fingerprint));
      }
    }
  }
  return c;
}

// processed holds indices already placed in a group. It is never cleared, so a placed track is not
// offered to any later track.
inline DuplicateCheckResult group(const std::vector<TrackV2>& tracks, const std::unordered_set<std::string>& ignored,
                                  bool possible_relations) {
  DuplicateCheckResult out;
  std::unordered_set<std::size_t> processed;
  const std::size_t n = tracks.size();
  auto form = [&](const std::vector<std::size_t>& members, DuplicateType type, DuplicateReason reason,
                  std::optional<double> sim) {
    std::vector<TrackV2> copies;
    std::vector<std::string_view> paths;
    for (std::size_t m : members) copies.push_back(records::clone_track(tracks[m]));
    // The views point into copies, which is complete before they are taken, so no later push_back
    // can move the strings under them.
    for (const auto& c : copies) paths.push_back(c.abs_path);
    const std::string id = duplicate_group_id(paths);
    // Members count as placed before the ignore check, so tracks of an ignored group stay out of
    // every later group too.
    for (std::size_t m : members) processed.insert(m);
    if (ignored.contains(id)) return;
    DuplicateGroupV2 g{id, type, reason, sim, std::move(copies), 0, std::nullopt};
    g.best_quality_index = best_quality_index(g.tracks);
    // Certain groups always carry relation classes; possible groups carry them only when
    // possible_relations is set.
    if (type == DuplicateType::Certain || possible_relations) g.relation_classes = relation_classes(members, tracks);
    (type == DuplicateType::Certain ? out.certain_groups : out.possible_groups).push_back(std::move(g));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (processed.contains(i)) continue;
    const TrackV2& t = tracks[i];
    // Only later, unplaced tracks are candidates, so each pair is judged once, from its earlier
    // track.
    std::vector<std::size_t> candidates;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!processed.contains(j)) candidates.push_back(j);
    }
    std::vector<std::size_t> m{i};
    for (std::size_t j : candidates) {
      // A candidate must have a non-empty hash of its own; an empty hash on t then matches
      // nothing.
      if (!tracks[j].file_hash.empty() && tracks[j].file_hash == t.file_hash) m.push_back(j);
    }
    if (m.size() >= 2) {
      form(m, DuplicateType::Certain, DuplicateReason::FileHash, std::nullopt);
      continue;
    }
    // m is still just {i} here and in each later step, since reaching a step means the earlier one
    // gathered fewer than two.
    if (!t.acoust_id.empty()) {
      for (std::size_t j : candidates) {
        if (!tracks[j].acoust_id.empty() && tracks[j].acoust_id == t.acoust_id) m.push_back(j);
      }
      if (m.size() >= 2) {
        form(m, DuplicateType::Certain, DuplicateReason::AcoustId, std::nullopt);
        continue;
      }
    }
    const std::string title = normalize_match_text(t.title), artist = normalize_match_text(t.artist);
    if (!title.empty() && !artist.empty()) {
      for (std::size_t j : candidates) {
        if (normalize_match_text(tracks[j].title) == title && normalize_match_text(tracks[j].artist) == artist) {
          m.push_back(j);
        }
      }
      if (m.size() >= 2) {
        form(m, DuplicateType::Possible, DuplicateReason::Metadata, std::nullopt);
        continue;
      }
    }
    const std::string stem = path_stem(t.abs_path);
    if (!stem.empty()) {
      for (std::size_t j : candidates) {
        if (path_stem(tracks[j].abs_path) == stem) m.push_back(j);
      }
      if (m.size() >= 2) {
        form(m, DuplicateType::Possible, DuplicateReason::FileName, std::nullopt);
        continue;
      }
    }
    // Likeness needs t to have an acoustic id and a fingerprint, and each candidate to have both
    // as well, with neither fingerprint empty.
    if (!t.acoust_id.empty() && t.fingerprint) {
      // t is seeded at 1.0, so the reported similarity averages it in: candidates at 0.95 and 0.93
      // give (1.0 + 0.95 + 0.93) / 3 = 0.96.
      std::vector<std::pair<std::size_t, double>> similar{{i, 1.0}};
      for (std::size_t j : candidates) {
        const TrackV2& c = tracks[j];
        if (c.acoust_id.empty() || !c.fingerprint || t.fingerprint->empty() || c.fingerprint->empty()) continue;
        const double s = similarity(*t.fingerprint, *c.fingerprint);
        if (s > 0.9 && c.acoust_id != t.acoust_id) similar.emplace_back(j, s);
      }
      if (similar.size() >= 2) {
        double sum = 0.0;
        std::vector<std::size_t> members;
        for (const auto& [j, s] : similar) {
          sum += s;
          members.push_back(j);
        }
        form(members, DuplicateType::Possible, DuplicateReason::FingerprintSimilar,
             sum / static_cast<double>(similar.size()));
      }
    }
  }
  return out;
}

}  // namespace audiary::duplicates::literal
