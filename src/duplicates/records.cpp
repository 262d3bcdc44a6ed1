/*
 * Turns duplicate-detection records into compact JSON appended to a caller's string. Private
 * helpers write each part, and the public writers whose output can hold free text wrap them in
 * `guarded`, which cuts `out` back to its starting length on failure. The full check result is
 * written in slices on the pool and then joined in order into one buffer. Reasons, types and
 * phases map to fixed texts, and reason text maps back by a linear search.
 */
#include "duplicates/records.hpp"

#include <algorithm>
#include <array>

#include "common/json/writer.hpp"
#include "common/memory.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {

namespace {

// Indexed by the DuplicateReason value in both directions, so the order must follow the enum's
// declaration.
constexpr std::array<std::string_view, 5> kReasonTexts = {"fileHash", "acoustId", "metadata", "fileName",
                                                          "fingerprintSimilar"};

void append_optional_double(std::string& out, const std::optional<double>& v) {
  if (v) {
    json::append_json_double(out, *v);
  } else {
    out += "null";
  }
}

void append_size(std::string& out, std::size_t v) { records::compact::append_u64(out, v); }

// Appends or leaves `out` as it was.
template <class F>
std::expected<void, std::string> guarded(std::string& out, F&& write) {
  // Remembers the length before writing so that a write returning false can be trimmed away. The
  // error is always the writer's invalid-UTF-8 message.
  const std::size_t start = out.size();
  if (!write()) {
    out.resize(start);
    return std::unexpected(std::string(records::compact::kInvalidUtf8));
  }
  return {};
}

// Stops at the first track record that fails and leaves a partial array behind. Callers rely on
// `guarded` to remove it.
bool append_tracks(std::string& out, const std::vector<records::TrackV2>& tracks) {
  out += '[';
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (i != 0) out += ',';
    if (!records::write_track_v2_json(tracks[i], out)) return false;
  }
  out += ']';
  return true;
}

// Writes an object keyed by group position as a quoted decimal, because JSON keys are strings, in
// ascending order from the std::map. For example:
// {"0":[{"otherFileIndex":2,"reason":"fileHash","similarity":null}]}. No free text is written, so
// this cannot fail.
void append_relations(std::string& out, const FileRelations& relations) {
  out += '{';
  bool first = true;
  for (const auto& [position, list] : relations) {
    if (!first) out += ',';
    first = false;
    out += '"';
    append_size(out, position);
    out += "\":[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ',';
      out += "{\"otherFileIndex\":";
      append_size(out, list[i].other_file_index);
      out += ",\"reason\":\"";
      out += duplicate_reason_text(list[i].reason);
      out += "\",\"similarity\":";
      append_optional_double(out, list[i].similarity);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

// A member in no class is written as null and the others as their class number, for example
// [0,null,0].
void append_classes(std::string& out, const std::vector<std::int32_t>& classes) {
  out += '[';
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i != 0) out += ',';
    if (classes[i] == RelationClasses::kNone) {
      out += "null";
    } else {
      append_size(out, static_cast<std::size_t>(classes[i]));
    }
  }
  out += ']';
}

// Writes the four key tests, the code classes and the similarity triangle under fixed keys in the
// order the page reads them.
void append_relation_classes(std::string& out, const RelationClasses& c) {
  out += "{\"fileHash\":";
  append_classes(out, c.file_hash);
  out += ",\"acoustId\":";
  append_classes(out, c.acoust_id);
  out += ",\"metadata\":";
  append_classes(out, c.metadata);
  out += ",\"fileName\":";
  append_classes(out, c.file_name);
  out += ",\"codes\":";
  append_classes(out, c.codes);
  out += ",\"codeSimilarity\":";
  // An absent triangle is written as null, telling the page to ask for the rows it shows.
  if (!c.code_similarity) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t row = 0; row < c.code_similarity->size(); ++row) {
      if (row != 0) out += ',';
      out += '[';
      const auto& values = (*c.code_similarity)[row];
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out += ',';
        json::append_json_double(out, values[k]);
      }
      out += ']';
    }
    out += ']';
  }
  out += '}';
}

// Returns false only when the group id or a track record fails. An absent relation_classes leaves
// the key out entirely rather than writing null.
bool append_group_v2(std::string& out, const DuplicateGroupV2& g) {
  out += "{\"groupId\":";
  if (!records::compact::append_text(out, g.group_id)) return false;
  out += ",\"dupType\":\"";
  out += duplicate_type_text(g.dup_type);
  out += "\",\"reason\":\"";
  out += duplicate_reason_text(g.reason);
  out += "\",\"similarity\":";
  append_optional_double(out, g.similarity);
  out += ",\"tracks\":";
  if (!append_tracks(out, g.tracks)) return false;
  out += ",\"bestQualityIndex\":";
  append_size(out, g.best_quality_index);
  if (g.relation_classes) {
    out += ",\"relationClasses\":";
    append_relation_classes(out, *g.relation_classes);
  }
  out += '}';
  return true;
}

}  // namespace

std::string_view duplicate_type_text(DuplicateType type) {
  // Every value other than Certain is written as "possible".
  return type == DuplicateType::Certain ? "certain" : "possible";
}

std::string_view duplicate_reason_text(DuplicateReason reason) {
  return kReasonTexts[static_cast<std::size_t>(reason)];
}

std::string_view duplicate_check_phase_text(DuplicateCheckPhase phase) {
  switch (phase) {
    case DuplicateCheckPhase::Scanning:
      return "scanning";
    case DuplicateCheckPhase::Calculating:
      return "calculating";
    case DuplicateCheckPhase::Complete:
      return "complete";
  }
  // Reached only for a value outside the three enumerators.
  return "scanning";
}

std::optional<DuplicateReason> duplicate_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) {
    if (kReasonTexts[i] == text) return static_cast<DuplicateReason>(i);
  }
  return std::nullopt;
}

// Always succeeds, since the relations hold only numbers and fixed texts.
std::expected<void, std::string> write_file_relations_json(const FileRelations& relations, std::string& out) {
  append_relations(out, relations);
  return {};
}

std::expected<void, std::string> write_duplicate_group_v2_json(const DuplicateGroupV2& group, std::string& out) {
  return guarded(out, [&] { return append_group_v2(out, group); });
}

std::expected<void, std::string> write_duplicate_check_result_json(const DuplicateCheckResult& result,
                                                                   std::string& out) {
  // A large library's reply is tens of megabytes: its groups are written in pieces on the pool and
  // then joined into a buffer of exactly the final length, each piece freed once copied.
  constexpr std::size_t kGroupsPerPiece = 256;
  // A slice [begin, end) of one of the two group lists, the text its groups produce, and whether
  // every group in it wrote.
  struct Piece {
    const std::vector<DuplicateGroupV2>* groups;
    std::size_t begin, end;
    std::string text;
    bool ok = false;
  };
  std::vector<Piece> pieces;
  std::size_t certain_pieces = 0;
  // Certain slices are added first, and certain_pieces records where they end. For example, 600
  // certain groups make slices [0,256), [256,512) and [512,600), so certain_pieces is 3 and `join`
  // splits at that index.
  for (const auto* groups : {&result.certain_groups, &result.possible_groups}) {
    for (std::size_t b = 0; b < groups->size(); b += kGroupsPerPiece) {
      pieces.push_back({groups, b, std::min(groups->size(), b + kGroupsPerPiece), {}, false});
    }
    if (groups == &result.certain_groups) certain_pieces = pieces.size();
  }
  // Each task writes only its own Piece, and `pieces` is not resized while they run, so no lock is
  // needed.
  scan::parallel_for_each(pieces.size(), [&](std::size_t k) {
    Piece& piece = pieces[k];
    piece.ok = true;
    // A slice stops at its first group that fails.
    for (std::size_t g = piece.begin; g < piece.end && piece.ok; ++g) {
      if (g != piece.begin) piece.text += ',';
      piece.ok = append_group_v2(piece.text, (*piece.groups)[g]);
    }
  });
  // The 64 covers the fixed keys, brackets and braces, which come to 40 characters. Each piece
  // adds one more for its possible comma.
  std::size_t length = 64;
  for (const auto& piece : pieces) {
    // A failure returns before anything is appended, so `out` keeps its earlier contents, as the
    // header promises.
    if (!piece.ok) return std::unexpected(std::string(records::compact::kInvalidUtf8));
    length += piece.text.size() + 1;
  }
  // Reserving the exact total lets `join` append without reallocating.
  out.reserve(out.size() + length);
  // Passes the reserved but still unwritten tail of the buffer to memory::advise_huge_pages.
  memory::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  auto join = [&](std::size_t from, std::size_t to) {
    out += '[';
    for (std::size_t k = from; k < to; ++k) {
      if (k != from) out += ',';
      out += pieces[k].text;
      // Swapping with an empty string frees the slice right after it is copied, so the slices and
      // the joined reply are not both fully held at the end.
      std::string().swap(pieces[k].text);
    }
    out += ']';
  };
  out += "{\"certainGroups\":";
  join(0, certain_pieces);
  out += ",\"possibleGroups\":";
  join(certain_pieces, pieces.size());
  out += '}';
  return {};
}

std::expected<void, std::string> write_duplicate_group_json(const DuplicateGroup& group, std::string& out) {
  return guarded(out, [&] {
    out += "{\"acoustId\":";
    if (!records::compact::append_text(out, group.acoust_id)) return false;
    out += ",\"tracks\":";
    if (!append_tracks(out, group.tracks)) return false;
    out += ",\"bestQualityIndex\":";
    append_size(out, group.best_quality_index);
    out += '}';
    return true;
  });
}

std::expected<void, std::string> write_track_list_json(const std::vector<records::TrackV2>& tracks,
                                                       std::string& out) {
  return guarded(out, [&] { return append_tracks(out, tracks); });
}

// Writes the progress event object with the absent group id and message written by
// optional_string.
std::string duplicate_progress_payload(const DuplicateCheckProgress& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("phase");
  w.string(duplicate_check_phase_text(p.phase));
  w.key("current");
  w.u64(p.current);
  w.key("total");
  w.u64(p.total);
  w.key("groupId");
  w.optional_string(p.group_id);
  w.key("message");
  w.optional_string(p.message);
  w.end_object();
  // A writer that is no longer ok yields an empty payload.
  if (!w.ok()) return {};
  return out;
}

}  // namespace audiary::duplicates
