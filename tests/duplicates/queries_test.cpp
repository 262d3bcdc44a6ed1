// The synchronous queries over library.json and group similarity on demand.
#include <gtest/gtest.h>

#include <map>

#include "duplicates/commands.hpp"
#include "duplicates/support.hpp"

namespace audiary::duplicates {
namespace {

using records::TrackV2;
using testing::canonical;
using testing::file_relations_of;
using testing::RootedState;
using testing::TempLibrary;
using testing::track;

// Seven tracks. two.mp3 and two.flac share hash "h", and one.mp3 and four.mp3 share acoustic id
// "aid". The index lists "aid" at positions 0, 5 and 40, past the seven tracks, and "lone" at
// one.flac alone.
struct QueryLibrary {
  TempLibrary lib{"dup-queries"};
  // rooted is declared after lib so that lib.path() exists when rooted is built.
  RootedState rooted{lib.path()};
  QueryLibrary() {
    std::vector<TrackV2> tracks{track("/m/a/one.mp3"),   track("/m/b/one.flac"), track("/m/c/two.mp3"),
                                track("/m/d/two.flac"),  track("/m/e/three.mp3"), track("/m/f/four.mp3"),
                                track("/m/g/three.ogg")};
    tracks[2].file_hash = tracks[3].file_hash = "h";
    tracks[0].acoust_id = tracks[5].acoust_id = "aid";
    tracks[1].format = "flac";
    auto cache = testing::cache_of(std::move(tracks));
    cache.acoust_index = records::AcoustIndex{{"aid", {0, 5, 40}}, {"lone", {1}}};
    testing::write_cache(lib.cache_file(), cache);
  }
};

TEST(Queries, AnswersFromLibraryJson) {
  QueryLibrary q;
  auto& state = q.rooted.state;
  // one.mp3 and four.mp3 share an acoustic id, the two files named two a hash; one.flac then finds
  // its stem partner placed; the two files named three share their stem.
  auto all = canonical(*find_all_duplicates(state));
  ASSERT_EQ(all["certainGroups"].size(), 2u);
  ASSERT_EQ(all["possibleGroups"].size(), 1u);
  // The acoustic-id group comes first because it forms while visiting track 0, before the hash
  // group at track 2.
  const auto certain = all["certainGroups"][0];
  EXPECT_EQ(certain["reason"], "acoustId");
  EXPECT_EQ(certain["tracks"][0]["absPath"], "/m/a/one.mp3");
  EXPECT_EQ(certain["tracks"][1]["absPath"], "/m/f/four.mp3");
  // Only the acoustic id is shared. The stems "one" and "four" differ, and with no fingerprints
  // there are no code classes, hence an empty similarity table.
  EXPECT_EQ(certain["relationClasses"], canonical(R"({"fileHash":[null,null],"acoustId":[0,0],"metadata":[null,null],
                                                     "fileName":[null,null],"codes":[null,null],"codeSimilarity":[]})"));
  EXPECT_EQ(file_relations_of(certain), canonical(R"({"0":[{"otherFileIndex":1,"reason":"acoustId","similarity":null}],
                                                   "1":[{"otherFileIndex":0,"reason":"acoustId","similarity":null}]})"));
  EXPECT_EQ(all["certainGroups"][1]["reason"], "fileHash");
  const auto& possible = all["possibleGroups"][0];
  EXPECT_EQ(possible["reason"], "fileName");
  EXPECT_TRUE(possible["similarity"].is_null());
  EXPECT_EQ(possible["tracks"][1]["absPath"], "/m/g/three.ogg");
  EXPECT_EQ(file_relations_of(possible)["0"][0]["reason"], "fileName");

  testing::put_file(q.lib.path() / "_data" / "ignored_duplicates.json",
                    R"({"version":1,"items":[{"groupId":")" + certain["groupId"].get<std::string>() +
                        R"(","reason":"acoustId","filePaths":[],"ignoredAt":1}]})");
  // With that group ignored, one.flac still finds no partner: one.mp3 stays placed, so there is
  // still one possible group.
  all = canonical(*find_all_duplicates(state));
  ASSERT_EQ(all["certainGroups"].size(), 1u);
  EXPECT_EQ(all["certainGroups"][0]["reason"], "fileHash");
  EXPECT_EQ(all["possibleGroups"].size(), 1u);

  ::testing::internal::CaptureStdout();
  // The report goes to stdout, and the returned JSON string holds the summary counts.
  auto summary = test_duplicate_detection(state);
  const std::string report = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*summary, R"("检测完成：一定重复 1 组，可能重复 1 组")");
  EXPECT_EQ(report,
            "\n=== 重复检测结果 ===\n\n【一定重复】共 1 组\n  [文件指纹相同] 2 个文件\n    - /m/c/two.mp3\n"
            "    - /m/d/two.flac\n\n【可能重复】共 1 组\n  [文件名相同] 2 个文件\n    - /m/e/three.mp3\n"
            "    - /m/g/three.ogg\n\n");

  // The index: the entry past the end drops its index; an entry of one gives no group.
  auto index = canonical(*find_duplicate_tracks(state));
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["acoustId"], "aid");
  EXPECT_EQ(index[0]["tracks"].size(), 2u);
  // Positions refer to the two surviving tracks, one.mp3 at 0 and four.mp3 at 1.
  EXPECT_EQ(index[0]["bestQualityIndex"], 1);
  auto versions = canonical(*get_track_versions(state, "aid"));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[1]["absPath"], "/m/f/four.mp3");
  // The lookup matches the id exactly, so a different case finds nothing.
  EXPECT_EQ(*get_track_versions(state, "AID"), "[]");
  // A single-entry id still lists its one version, though find_duplicate_tracks forms no group for
  // it.
  EXPECT_EQ(canonical(*get_track_versions(state, "lone")).size(), 1u);
}

TEST(Queries, EmptyAndFailingLibraries) {
  main::AppState none;
  for (auto* f : {&find_all_duplicates, &test_duplicate_detection, &find_duplicate_tracks}) {
    EXPECT_EQ(f(none).error(), "library root not set");
  }
  EXPECT_EQ(get_track_versions(none, "x").error(), "library root not set");

  TempLibrary lib("dup-queries-empty");
  RootedState rooted(lib.path());
  // With no cache file every query succeeds with empty results.
  EXPECT_EQ(*find_all_duplicates(rooted.state), R"({"certainGroups":[],"possibleGroups":[]})");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(*test_duplicate_detection(rooted.state), R"("检测完成：一定重复 0 组，可能重复 0 组")");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*find_duplicate_tracks(rooted.state), "[]");
  EXPECT_EQ(*get_track_versions(rooted.state, "x"), "[]");
  // Not UTF-8 reads as no file at all.
  testing::put_file(lib.cache_file(), "\xff");
  EXPECT_EQ(*find_duplicate_tracks(rooted.state), "[]");

  testing::put_file(lib.cache_file(), R"({"version":2,"lastScan":1})");
  // Column 26 is the closing brace, where the reader finds that tracks never appeared.
  EXPECT_EQ(find_all_duplicates(rooted.state).error(), "parse cache failed: missing field `tracks` at line 1 column 26");
  EXPECT_EQ(get_track_versions(rooted.state, "x").error(), find_all_duplicates(rooted.state).error());
}

TEST(GroupSimilarity, RelatesTheNamedFiles) {
  QueryLibrary q;
  auto& state = q.rooted.state;
  std::map<std::string, std::vector<std::uint32_t>> codes{
      {"/m/c/two.mp3", std::vector<std::uint32_t>(20, 7)},
      {"/m/f/four.mp3", std::vector<std::uint32_t>(20, 7)},
      {"/m/b/one.flac", std::vector<std::uint32_t>(20, 0x7ff0)},
  };
  std::vector<std::string> decoded;
  // The fake records each path it is asked about and fails for any path outside codes.
  duplicates_testing::fingerprint_file =
      [&](const std::filesystem::path& p) -> std::expected<acoustid::AcousticFingerprint, std::string> {
    decoded.push_back(p.native());
    auto it = codes.find(p.native());
    if (it == codes.end()) return std::unexpected("cannot decode");
    return acoustid::AcousticFingerprint{"fresh" + p.native(), it->second, 1.0, std::nullopt};
  };
  // Fewer than two paths: no root needed.
  main::AppState none;
  // With fewer than two paths the answer is an empty map before the root is checked.
  EXPECT_EQ(*calculate_duplicate_group_similarity(none, {"/m/c/two.mp3"}), "{}");
  EXPECT_EQ(calculate_duplicate_group_similarity(none, {"/a", "/b"}).error(), "library root not set");

  // A path twice counts once; unknown paths leave no gap in the positions.
  EXPECT_EQ(*calculate_duplicate_group_similarity(state, {"/m/c/two.mp3", "/m/c/two.mp3"}), "{}");
  // /elsewhere is dropped, so the two known files take positions 0 and 1; their identical codes
  // give similarity 1.0.
  EXPECT_EQ(canonical(*calculate_duplicate_group_similarity(state, {"/m/c/two.mp3", "/elsewhere", "/m/f/four.mp3"})),
            canonical(R"({"0":[{"otherFileIndex":1,"reason":"fingerprintSimilar","similarity":1.0}],
                          "1":[{"otherFileIndex":0,"reason":"fingerprintSimilar","similarity":1.0}]})"));
  // Equal hashes relate by hash; a file that cannot be decoded has a null similarity.
  EXPECT_EQ(canonical(*calculate_duplicate_group_similarity(state, {"/m/c/two.mp3", "/m/d/two.flac"})),
            canonical(R"({"0":[{"otherFileIndex":1,"reason":"fileHash","similarity":null}],
                          "1":[{"otherFileIndex":0,"reason":"fileHash","similarity":null}]})"));
  // Not similar and nothing else in common: no relation.
  EXPECT_EQ(*calculate_duplicate_group_similarity(state, {"/m/c/two.mp3", "/m/b/one.flac"}), "{}");
  // Computing the similarity does not write a fingerprint cache.
  EXPECT_FALSE(std::filesystem::exists(q.lib.path() / "_data" / "fingerprints.json"));
  // Restores the real decoder so that later tests do not see the fake.
  duplicates_testing::fingerprint_file = [](const std::filesystem::path& p) {
    return acoustid::compute_acoustic_fingerprint(p);
  };
}

}  // namespace
}  // namespace audiary::duplicates
