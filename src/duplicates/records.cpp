#include "duplicates/records.hpp"

#include <array>

#include "common/json/writer.hpp"
#include "common/memory.hpp"

namespace audiary::duplicates {

namespace {

constexpr std::array<std::string_view, 5> kReasonTexts = {"fileHash", "acoustId", "metadata", "fileName",
                                                          "fingerprintSimilar"};

void append_optional_double(std::string& out, const std::optional<double>& v) {
  if (v) {
    json::append_json_double(out, *v);
  } else {
    out += "null";
  }
}

void append_size(std::string& out, std::size_t v) { scan::compact::append_u64(out, v); }

// Appends or leaves `out` as it was.
template <class F>
std::expected<void, std::string> guarded(std::string& out, F&& write) {
  const std::size_t start = out.size();
  if (!write()) {
    out.resize(start);
    return std::unexpected(std::string(scan::compact::kInvalidUtf8));
  }
  return {};
}

bool append_tracks(std::string& out, const std::vector<scan::TrackV2>& tracks) {
  out += '[';
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (i != 0) out += ',';
    if (!scan::write_track_v2_json(tracks[i], out)) return false;
  }
  out += ']';
  return true;
}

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

bool append_group_v2(std::string& out, const DuplicateGroupV2& g) {
  out += "{\"groupId\":";
  if (!scan::compact::append_text(out, g.group_id)) return false;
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
  if (g.file_relations) {
    out += ",\"fileRelations\":";
    append_relations(out, *g.file_relations);
  }
  out += '}';
  return true;
}

bool append_groups(std::string& out, const std::vector<DuplicateGroupV2>& groups) {
  out += '[';
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i != 0) out += ',';
    if (!append_group_v2(out, groups[i])) return false;
  }
  out += ']';
  return true;
}

}  // namespace

std::string_view duplicate_type_text(DuplicateType type) {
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
  return "scanning";
}

std::optional<DuplicateReason> duplicate_reason_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) {
    if (kReasonTexts[i] == text) return static_cast<DuplicateReason>(i);
  }
  return std::nullopt;
}

std::expected<void, std::string> write_file_relations_json(const FileRelations& relations, std::string& out) {
  append_relations(out, relations);
  return {};
}

std::expected<void, std::string> write_duplicate_group_v2_json(const DuplicateGroupV2& group, std::string& out) {
  return guarded(out, [&] { return append_group_v2(out, group); });
}

std::expected<void, std::string> write_duplicate_check_result_json(const DuplicateCheckResult& result,
                                                                   std::string& out) {
  // At least the final length: a reply of hundreds of megabytes (a thousand copies of one file name
  // relate to each other) is then built without regrowing, and briefly doubling, the buffer. Pages
  // reserved and never written cost no memory.
  std::size_t estimate = 64;
  for (const auto* groups : {&result.certain_groups, &result.possible_groups}) {
    for (const auto& g : *groups) {
      estimate += 200;
      for (const auto& t : g.tracks) {
        estimate += 320 + 2 * (t.id.size() + t.name.size() + t.rel_path.size() + t.abs_path.size() +
                               t.file_hash.size() + t.acoust_id.size() + t.source.size());
        for (const auto* o : {&t.format, &t.title, &t.artist, &t.album}) estimate += *o ? 2 * (*o)->size() : 0;
      }
      if (g.file_relations) {
        // {"otherFileIndex":<20 digits>,"reason":"fingerprintSimilar","similarity":<24 characters>}
        for (const auto& [position, list] : *g.file_relations) estimate += 26 + 110 * list.size();
      }
    }
  }
  out.reserve(out.size() + estimate);
  memory::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  return guarded(out, [&] {
    out += "{\"certainGroups\":";
    if (!append_groups(out, result.certain_groups)) return false;
    out += ",\"possibleGroups\":";
    if (!append_groups(out, result.possible_groups)) return false;
    out += '}';
    return true;
  });
}

std::expected<void, std::string> write_duplicate_group_json(const DuplicateGroup& group, std::string& out) {
  return guarded(out, [&] {
    out += "{\"acoustId\":";
    if (!scan::compact::append_text(out, group.acoust_id)) return false;
    out += ",\"tracks\":";
    if (!append_tracks(out, group.tracks)) return false;
    out += ",\"bestQualityIndex\":";
    append_size(out, group.best_quality_index);
    out += '}';
    return true;
  });
}

std::expected<void, std::string> write_track_list_json(const std::vector<scan::TrackV2>& tracks, std::string& out) {
  return guarded(out, [&] { return append_tracks(out, tracks); });
}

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
  if (!w.ok()) return {};
  return out;
}

}  // namespace audiary::duplicates
