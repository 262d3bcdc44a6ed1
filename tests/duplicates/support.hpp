#pragma once
// Shared helpers of the duplicate tests: track records, library files, the application state with a
// root, events decoded from the fake shell, and canonical JSON for comparing answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/value.hpp"
#include "host/testing/fake_app.hpp"
#include "library_records/library_cache.hpp"
#include "library_records/track.hpp"
#include "main/app_state.hpp"
#include "main/library_root.hpp"
#include "scan/scan_support.hpp"
#include "support/temp_dir.hpp"

namespace audiary::duplicates::testing {

namespace stdfs = std::filesystem;
using records::TrackV2;
using test_support::TempLibrary;

inline TrackV2 track(std::string abs_path) {
  TrackV2 t;
  t.abs_path = std::move(abs_path);
  const auto slash = t.abs_path.rfind('/');
  t.name = slash == std::string::npos ? t.abs_path : t.abs_path.substr(slash + 1);
  t.rel_path = t.name;
  t.id = "id-" + t.abs_path;
  t.source = "scanned";
  return t;
}

// Files and library caches as the scan tests write and read them.
using scan::testing::get_file;
using scan::testing::put_file;
using scan::testing::read_cache;
using scan::testing::write_cache;

inline records::LibraryCacheV2 cache_of(std::vector<TrackV2> tracks) {
  records::LibraryCacheV2 c;
  c.last_scan = 1700000000000;
  c.tracks = std::move(tracks);
  return c;
}

// An application state whose root is the given folder.
struct RootedState {
  main::AppState state;
  explicit RootedState(const stdfs::path& root) {
    auto set = main::set_library_root(state, root.native());
    if (!set) throw std::runtime_error("set_library_root: " + set.error());
  }
};

// Parsed into a map-ordered document, so that answers compare whatever order their maps were written in.
inline nlohmann::json canonical(const std::string& json_text) { return nlohmann::json::parse(json_text); }

// The per-pair relations that a group's `relationClasses` stand for, in the form of
// calculate_duplicate_group_similarity's answer: the reading the page makes of them.
inline nlohmann::json file_relations_of(const nlohmann::json& group) {
  const auto& c = group.at("relationClasses");
  const auto& codes = c.at("codes");
  const std::size_t n = codes.size();
  nlohmann::json out = nlohmann::json::object();
  for (std::size_t p = 0; p < n; ++p) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      nlohmann::json similarity;
      if (!codes[p].is_null() && !codes[q].is_null()) {
        const std::size_t a = codes[p], b = codes[q];
        similarity = a == b ? nlohmann::json(1.0)
                            : c.at("codeSimilarity").at(std::min(a, b)).at(std::max(a, b) - std::min(a, b) - 1);
      }
      std::string reason;
      for (const char* test : {"fileHash", "acoustId", "metadata", "fileName"}) {
        const auto& x = c.at(test);
        if (!x[p].is_null() && x[p] == x[q]) {
          reason = test;
          break;
        }
      }
      if (reason.empty() && !similarity.is_null() && similarity.get<double>() > 0.9) reason = "fingerprintSimilar";
      if (!reason.empty()) list.push_back({{"otherFileIndex", q}, {"reason", reason}, {"similarity", similarity}});
    }
    if (!list.empty()) out[std::to_string(p)] = list;
  }
  return out;
}

struct Progress {
  std::string phase;
  std::uint64_t current;
  std::uint64_t total;
  std::optional<std::string> group_id;
  std::string message;
};

inline std::vector<Progress> progress_events(const host::testing::FakeApp& app) {
  std::vector<Progress> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, "duplicate_check_progress");
    auto v = nlohmann::ordered_json::parse(e.payload_json);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "current", "total", "groupId", "message"}));
    out.push_back({v["phase"], v["current"], v["total"],
                   v["groupId"].is_null() ? std::nullopt : std::optional<std::string>(v["groupId"]),
                   v["message"]});
  }
  return out;
}

}  // namespace audiary::duplicates::testing
