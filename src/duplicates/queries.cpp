// The synchronous duplicate queries over library.json, and group similarity on demand.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "duplicates/commands.hpp"
#include "duplicates/grouping.hpp"
#include "duplicates/ignored.hpp"
#include "duplicates/rules.hpp"
#include "duplicates/stored_library.hpp"

namespace audiary::duplicates {

namespace {

// The labels the report and the review window give each reason, in the reasons' order.
constexpr std::array<std::string_view, 5> kReasonLabels = {"文件指纹相同", "声纹ID相同", "歌曲信息相同", "文件名相同",
                                                           "声纹相似"};
// Indexes the table by the reason's enumerator value, so the labels must stay in the declaration
// order of DuplicateReason.
std::string_view reason_label(DuplicateReason reason) { return kReasonLabels[static_cast<std::size_t>(reason)]; }

// Reads the stored library and passes on its error unchanged. A library without a cache gives an
// empty result with both lists empty. Otherwise it runs the full grouping over the cached tracks,
// leaving out the group ids collected from the root's ignored list. Only the `result` part of what
// grouping returns is kept.
std::expected<DuplicateCheckResult, std::string> full_grouping(main::AppState& state) {
  auto library = read_stored_library(state);
  if (!library) return std::unexpected(std::move(library.error()));
  if (!library->cache) return DuplicateCheckResult{};
  const auto ignored = collect_ignored_group_ids(library->root);
  return std::move(group_duplicate_tracks(library->cache->tracks, ignored, PossibleRelations::AtFormation).result);
}

std::string summary(std::size_t certain, std::size_t possible) {
  return fmt::format("检测完成：一定重复 {} 组，可能重复 {} 组", certain, possible);
}

// Appends a label line per group, then each member's path indented, then a blank line. A group
// with a similarity shows it as a percentage with one decimal, so 0.934 prints as "93.4%".
void print_groups(std::string& report, const std::vector<DuplicateGroupV2>& groups) {
  for (const auto& g : groups) {
    std::string note;
    if (g.similarity) note = fmt::format(" (相似度: {:.1f}%)", *g.similarity * 100.0);
    report += fmt::format("  [{}] {} 个文件{}\n", reason_label(g.reason), g.tracks.size(), note);
    for (const auto& t : g.tracks) report += fmt::format("    - {}\n", t.abs_path);
    report += "\n";
  }
}

}  // namespace

// Runs the same grouping as the test command but hands the whole result to check_reply for the
// page.
main::CommandResult find_all_duplicates(main::AppState& state) {
  auto result = full_grouping(state);
  if (!result) return std::unexpected(std::move(result.error()));
  return check_reply(*result);
}

// Prints a readable report of both group lists to standard output. The reply carries only the
// one-line summary with the two group counts.
main::CommandResult test_duplicate_detection(main::AppState& state) {
  auto result = full_grouping(state);
  if (!result) return std::unexpected(std::move(result.error()));
  std::string report = "\n=== 重复检测结果 ===\n\n";
  report += fmt::format("【一定重复】共 {} 组\n", result->certain_groups.size());
  print_groups(report, result->certain_groups);
  report += fmt::format("【可能重复】共 {} 组\n", result->possible_groups.size());
  print_groups(report, result->possible_groups);
  // The report goes to the process's standard output, not into the reply.
  std::fputs(report.c_str(), stdout);
  return main::reply_value(json::Value(summary(result->certain_groups.size(), result->possible_groups.size())));
}

// Builds a JSON array by hand, with one object per acoustic-id index group that resolves to at
// least two tracks. A library without a cache replies "[]". The first group that fails to write
// turns the whole reply into that error, and the partly built text is dropped.
main::CommandResult find_duplicate_tracks(main::AppState& state) {
  auto library = read_stored_library(state);
  if (!library) return std::unexpected(std::move(library.error()));
  std::string out = "[";
  if (library->cache) {
    bool first = true;
    for (const auto& refs : duplicate_groups_from_index(*library->cache)) {
      // A comma goes before every group except the first.
      if (!first) out += ',';
      first = false;
      if (auto w = write_duplicate_group_json(build_duplicate_group(refs), out); !w) {
        return std::unexpected(std::move(w.error()));
      }
    }
  }
  out += ']';
  return out;
}

// Replies with copies of the tracks listed under one acoustic id. A library without a cache or
// index, or an unknown id, gives "[]".
main::CommandResult get_track_versions(main::AppState& state, std::string_view acoust_id) {
  auto library = read_stored_library(state);
  if (!library) return std::unexpected(std::move(library.error()));
  std::vector<records::TrackV2> tracks;
  if (library->cache) {
    for (const auto* t : acoust_index_lookup(*library->cache, acoust_id))
      tracks.push_back(records::clone_track_record(*t));
  }
  std::string out;
  if (auto w = write_track_list_json(tracks, out); !w) return std::unexpected(std::move(w.error()));
  return out;
}

// Relates the requested files to one another by path and replies with their FileRelations as JSON.
// Fewer than two distinct known paths gives "{}". The positions in the reply follow `found`, which
// holds the requested paths in first-appearance order with unknown and repeated paths skipped, so
// they are not the request's own indexes. For example, with paths [x, unknown, y], y is position
// 1.
main::CommandResult calculate_duplicate_group_similarity(main::AppState& state,
                                                         const std::vector<std::string>& file_paths) {
  // Checked first, so a request for one file never reads the library.
  if (file_paths.size() <= 1) return std::string("{}");
  auto library = read_stored_library(state);
  if (!library) return std::unexpected(std::move(library.error()));
  if (!library->cache) return std::string("{}");
  const auto& tracks = library->cache->tracks;
  std::unordered_map<std::string_view, std::size_t> path_index;
  // When two cached tracks share a path, the later index wins. The keys view strings inside
  // `tracks`, which the library keeps alive for the whole call.
  for (std::size_t i = 0; i < tracks.size(); ++i) path_index.insert_or_assign(tracks[i].abs_path, i);

  std::unordered_set<std::string_view> taken;
  std::vector<records::TrackV2> found;
  for (const auto& path : file_paths) {
    // A path asked for twice takes part only once.
    if (!taken.insert(path).second) continue;
    auto it = path_index.find(path);
    if (it == path_index.end()) continue;
    // Works on a copy, so a fingerprint computed here never changes the cached record.
    records::TrackV2 copy = records::clone_track(tracks[it->second]);
    // The stored record has no codes, so the file is fingerprinted now. The computed acoustic id
    // and duration are used only where the record has none of its own.
    if (!copy.fingerprint) {
      // A file that cannot be decoded takes part without codes.
      if (auto fp = duplicates_testing::fingerprint_file(std::filesystem::path(copy.abs_path))) {
        copy.fingerprint = std::move(fp->fingerprint);
        if (copy.acoust_id.empty()) copy.acoust_id = std::move(fp->acoust_id);
        if (!copy.duration) copy.duration = fp->duration;
      }
    }
    found.push_back(std::move(copy));
  }
  if (found.size() < 2) return std::string("{}");
  std::vector<const records::TrackV2*> refs;
  // `found` is not resized after this point, so these pointers stay valid.
  for (const auto& t : found) refs.push_back(&t);
  std::string out;
  // compute_file_relations builds every code-class similarity, however many classes there are.
  if (auto w = write_file_relations_json(compute_file_relations(refs), out); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return out;
}

}  // namespace audiary::duplicates
