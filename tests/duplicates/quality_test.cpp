// Copies of one song at different bitrates, scanned from real files: the duplicate check ranks them by
// the bitrate the scan measured, not by their size.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "duplicates/commands.hpp"
#include "duplicates/support.hpp"
#include "scan/scan.hpp"

namespace audiary::duplicates {
namespace {

using testing::canonical;
using testing::get_file;
using testing::put_file;
using testing::RootedState;
using testing::TempLibrary;
namespace stdfs = std::filesystem;

std::string fixture(const std::string& name) {
  return get_file(stdfs::path(AUDIARY_SOURCE_DIR) / "tests" / "fixtures" / "audio" / name);
}

// An ID3v2.4 tag of nothing but padding, as editors leave room for tags to grow: it makes a file larger
// without touching its audio.
std::string padded(std::string mp3, std::uint32_t padding) {
  std::string tag = "ID3";
  tag += '\x04';
  tag += '\0';
  tag += '\0';
  for (int shift : {21, 14, 7, 0}) tag += static_cast<char>((padding >> shift) & 0x7f);
  tag.append(padding, '\0');
  return tag + mp3;
}

TEST(DuplicateQuality, ScannedBitratesChooseTheCopyToKeep) {
  const std::string low = fixture("mp3_128k.mp3");
  const std::string high = fixture("mp3_320k.mp3");
  // The 128 kbit/s copy is the larger file, so its size alone would keep it.
  const std::string low_padded = padded(low, static_cast<std::uint32_t>(high.size()));
  ASSERT_GT(low_padded.size(), high.size());
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relPath -> bytes
    std::map<std::string, std::optional<std::uint32_t>> bitrates;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"two mp3 bitrates",
       {{"a/song.mp3", low_padded}, {"b/song.mp3", high}},
       {{"a/song.mp3", 128}, {"b/song.mp3", 320}},
       "b/song.mp3"},
      {"the same, listed the other way",
       {{"a/song.mp3", high}, {"b/song.mp3", low_padded}},
       {{"a/song.mp3", 320}, {"b/song.mp3", 128}},
       "a/song.mp3"},
      {"a flac over a 320 kbit/s mp3",
       {{"a/song.mp3", high}, {"c/song.flac", fixture("flac.flac")}},
       {{"a/song.mp3", 320}, {"c/song.flac", 341}},
       "c/song.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLibrary lib("dup-quality");
    for (const auto& [rel, bytes] : c.files) put_file(lib.path() / rel, bytes);
    RootedState rooted(lib.path());
    host::testing::FakeApp app(&rooted.state);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto scanned = scan::scan_library(lib.path().native(), nullptr);
    auto reply = find_all_duplicates_with_progress(rooted.state, app.handle());
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    ASSERT_TRUE(reply.has_value()) << reply.error();

    // One group, certain or possible, of every copy.
    const auto result = canonical(*reply);
    std::vector<nlohmann::json> groups;
    for (const char* list : {"certainGroups", "possibleGroups"}) {
      for (const auto& g : result[list]) groups.push_back(g);
    }
    ASSERT_EQ(groups.size(), 1u) << result.dump();
    const auto& group = groups.front();
    ASSERT_EQ(group["tracks"].size(), c.files.size());
    std::map<std::string, std::optional<std::uint32_t>> bitrates;
    for (const auto& t : group["tracks"]) {
      bitrates[t["relPath"]] =
          t.contains("bitrate") ? std::optional<std::uint32_t>(t["bitrate"]) : std::nullopt;
    }
    // The page labels each copy by these figures (128k, 320k; 无损 by the flac's format).
    EXPECT_EQ(bitrates, c.bitrates);
    const std::size_t best = group["bestQualityIndex"];
    ASSERT_LT(best, group["tracks"].size());
    EXPECT_EQ(group["tracks"][best]["relPath"], c.kept);
  }
}

}  // namespace
}  // namespace audiary::duplicates
