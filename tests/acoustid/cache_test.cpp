// fingerprints.json: its byte layout, strict reading, the merge rules, and that a file which cannot be
// read or parsed is never silently wiped.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "acoustid/fingerprint_cache.hpp"
#include "common/clock.hpp"
#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

// Builds a cache entry with a fixed acoust_id, two codes, a 1.5 s duration and an empty hash by
// default, so each test changes only the fields it checks. The braces follow the member order:
// path, acoust_id, fingerprint codes, duration, file_hash.
FingerprintData entry(std::string path, std::vector<std::uint32_t> codes = {1, 2}, double duration = 1.5,
                      std::string hash = "") {
  return {std::move(path), "0123456789abcdef", std::move(codes), duration, std::move(hash)};
}

class CacheTest : public ::testing::Test {
 protected:
  // _data is created here, so saves under root() find their folder. Tests that need the folder to
  // be absent use a separate TempDir.
  void SetUp() override { stdfs::create_directory(dir_ / "_data"); }
  stdfs::path root() const { return dir_.path(); }
  stdfs::path file() const { return dir_.path() / "_data" / "fingerprints.json"; }
  void put(const std::string& text) const { write_bytes(file(), text); }
  std::string text() const { return read_bytes(file()); }
  // Lists the abs_path values in file order, duplicates included, which the loader's map would
  // merge. It matches the writer's `"abs_path": "` spacing, and it is used only on paths that
  // contain no quote.
  std::vector<std::string> paths_in_file() const {
    std::vector<std::string> out;
    const std::string t = text();
    std::regex re("\"abs_path\": \"([^\"]*)\"");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), re); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    return out;
  }
  TempDir dir_;
};

// Checks the exact bytes written: two-space indentation, one code per line, an empty code list as
// [], a duration that always has a decimal part (215 becomes 215.0), escaped quotes and
// backslashes, and an empty hash written as "".
TEST_F(CacheTest, WrittenLayout) {
  // The save is bracketed by two clock readings, so the written last_updated must be an
  // epoch-millisecond value between them.
  const std::int64_t before = clock::now_epoch_ms();
  ::testing::internal::CaptureStdout();
  // The returned count covers paths new to the file: both paths here, since no file existed
  // before.
  auto n = save_fingerprint_cache(root(), std::vector<FingerprintData>{
                                              entry("/music/a.mp3", {1, 32767}, 215.0, "abc"),
                                              entry("/music/\"b\"\\c.flac", {}, 0.1),
                                          });
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::int64_t after = clock::now_epoch_ms();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 2u);
  // The save message names the file path and gives the new and total counts; it is compared
  // verbatim.
  EXPECT_EQ(out, "已保存 2 个新声纹指纹到 " + file().string() + "，总计 2 个\n");

  std::string t = text();
  std::smatch m;
  // The stamp is captured and put into the expected text, so the rest of the file can be compared
  // byte for byte.
  ASSERT_TRUE(std::regex_search(t, m, std::regex("\"last_updated\": (\\d+),")));
  const std::int64_t stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // clang-format off
  std::string expected = R"({
  "version": 1,
  "last_updated": STAMP,
  "fingerprints": [
    {
      "abs_path": "/music/a.mp3",
      "acoust_id": "0123456789abcdef",
      "fingerprint": [
        1,
        32767
      ],
      "duration": 215.0,
      "file_hash": "abc"
    },
    {
      "abs_path": "/music/\"b\"\\c.flac",
      "acoust_id": "0123456789abcdef",
      "fingerprint": [],
      "duration": 0.1,
      "file_hash": ""
    }
  ]
})";
  // clang-format on
  expected.replace(expected.find("STAMP"), 5, m[1].str());
  EXPECT_EQ(t, expected);

  ::testing::internal::CaptureStdout();
  // Reloading must give back what was saved, keyed by path, and print a message with the count.
  auto map = load_fingerprint_cache(root());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "已加载 2 个声纹指纹数据\n");
  ASSERT_EQ(map.size(), 2u);
  const auto& a = map.at("/music/a.mp3");
  EXPECT_EQ(a.fingerprint, (std::vector<std::uint32_t>{1, 32767}));
  EXPECT_EQ(a.duration, 215.0);
  EXPECT_EQ(a.file_hash, "abc");
  // The path written with escapes comes back unescaped as the map key.
  EXPECT_EQ(map.at("/music/\"b\"\\c.flac").duration, 0.1);
}

// Each case gives a file text and the number of entries it should load. The cases show what is
// accepted: a positional array form whose entries hold exactly four fields, unknown keys at any
// depth, and a null file_hash. They also show what rejects the whole file: codes that are
// negative, fractional or above 4294967295, a missing or string duration, duplicate keys, a
// negative version, a fractional last_updated, a byte-order mark, trailing text, invalid UTF-8 and
// an empty file.
TEST_F(CacheTest, StrictReading) {
  const std::string ok_entry = R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1,2],"duration":3.5})";
  // Wraps entries in the object form; the header can be overridden so header-level cases reuse one
  // valid entry.
  auto cache = [](const std::string& entries, const std::string& head = R"("version":1,"last_updated":5)") {
    return "{" + head + ",\"fingerprints\":[" + entries + "]}";
  };
  struct Case {
    std::string text;
    std::size_t entries;  // 0: the file does not read
  };
  const std::vector<Case> cases = {
      {cache(ok_entry), 1},
      {"{}", 0},
      {R"([1, 5, [["/a", "x", [1, 2], 3.5]]])", 1},  // array forms
      {R"([1, 5, [["/a", "x", [1, 2], 3.5, "hash"]]])", 0},
      {cache(R"({"abs_path":"/a","extra":{"deep":[1,{}]},"acoust_id":"x","fingerprint":[],"duration":0})",
             R"("unknown":null,"version":1,"last_updated":5)"),
       1},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[4294967295],"duration":215,"file_hash":null})"), 1},
      {cache(ok_entry + "," + R"({"abs_path":"/b","acoust_id":"x","fingerprint":[1],"duration":1})"), 2},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[-1],"duration":1})"), 0},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1.5],"duration":1})"), 0},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[4294967296],"duration":1})"), 0},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":"1"})"), 0},
      {cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1]})"), 0},
      {cache(R"({"abs_path":"/a","abs_path":"/b","acoust_id":"x","fingerprint":[1],"duration":1})"), 0},
      {cache(ok_entry, R"("version":1,"version":1,"last_updated":5)"), 0},
      {cache(ok_entry, R"("version":-1,"last_updated":5)"), 0},
      {cache(ok_entry, R"("version":1,"last_updated":5.5)"), 0},
      {"\xEF\xBB\xBF" + cache(ok_entry), 0},
      {cache(ok_entry) + " x", 0},
      {cache(R"({"abs_path":"/\xff","acoust_id":"x","fingerprint":[1],"duration":1})"), 0},
      {"", 0},
  };
  // The same file is overwritten for each case, so no case depends on an earlier load.
  for (const auto& c : cases) {
    put(c.text);
    ::testing::internal::CaptureStdout();
    auto map = load_fingerprint_cache(root());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(map.size(), c.entries) << c.text;
    // Silence is checked only for cases that load nothing, because a successful load prints its
    // count.
    if (c.entries == 0) {
      EXPECT_EQ(out, "") << c.text;
    }
  }
  // An integer duration is read as a double: 215 loads as 215.0.
  put(cache(R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":215})"));
  EXPECT_EQ(load_fingerprint_cache(root()).at("/a").duration, 215.0);
}

TEST_F(CacheTest, MergeRules) {
  // A path already in the file is replaced in place; order and length stay.
  ASSERT_EQ(save_fingerprint_cache(root(), std::vector{entry("/a"), entry("/b"), entry("/c")}).value(), 3u);
  // Returns 0 because /b was already in the file: only paths new to the file are counted.
  ASSERT_EQ(save_fingerprint_cache(root(), std::vector{entry("/b", {9}, 2.0)}).value(), 0u);
  EXPECT_EQ(paths_in_file(), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(load_fingerprint_cache(root()).at("/b").fingerprint, std::vector<std::uint32_t>{9});

  // One new path twice in a list: the second replaces the first and counts once.
  ASSERT_EQ(save_fingerprint_cache(root(), std::vector{entry("/d", {1}), entry("/d", {2})}).value(), 1u);
  // The repeated /d takes one slot at the end, and the check below shows it holds the later codes.
  EXPECT_EQ(paths_in_file(), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  EXPECT_EQ(load_fingerprint_cache(root()).at("/d").fingerprint, std::vector<std::uint32_t>{2});

  // A file that lists a path twice: loading keeps the later, saving replaces only the later.
  put(R"({"version":3,"last_updated":5,"fingerprints":[)"
      R"({"abs_path":"/x","acoust_id":"first","fingerprint":[1],"duration":1},)"
      R"({"abs_path":"/y","acoust_id":"y","fingerprint":[1],"duration":1},)"
      R"({"abs_path":"/x","acoust_id":"second","fingerprint":[1],"duration":1}]})");
  // The map keeps the later /x, so two entries load from three.
  auto map = load_fingerprint_cache(root());
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("/x").acoust_id, "second");
  // Saving /x counts 0 and overwrites only the last /x entry; "first" survives and the /x, /y, /x
  // layout stays.
  ASSERT_EQ(save_fingerprint_cache(root(), std::vector{entry("/x")}).value(), 0u);
  const std::string t = text();
  EXPECT_NE(t.find("\"acoust_id\": \"first\""), std::string::npos);
  EXPECT_EQ(t.find("\"acoust_id\": \"second\""), std::string::npos);
  EXPECT_EQ(paths_in_file(), (std::vector<std::string>{"/x", "/y", "/x"}));
  EXPECT_TRUE(t.starts_with("{\n  \"version\": 3,\n")) << "an existing file's version is kept";
}

// An empty list returns 0 without creating _data and without reading or rewriting the file, so
// even unparsable text is left as it was.
TEST_F(CacheTest, EmptyListTouchesNothing) {
  TempDir bare;  // no _data folder
  EXPECT_EQ(save_fingerprint_cache(bare.path(), {}).value(), 0u);
  EXPECT_FALSE(stdfs::exists(bare / "_data"));
  put("not json");
  EXPECT_EQ(save_fingerprint_cache(root(), {}).value(), 0u);
  EXPECT_EQ(text(), "not json");
}

TEST_F(CacheTest, FailuresKeepWhatTheFileHeld) {
  TempDir bare;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With no _data folder the save fails with the OS error text, prints nothing on either stream
  // and creates nothing.
  auto missing_dir = save_fingerprint_cache(bare.path(), std::vector{entry("/a")});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(bare / "_data"));

  // Unreadable: the save fails instead of starting afresh over it.
  stdfs::create_directory(file());
  auto unreadable = save_fingerprint_cache(root(), std::vector{entry("/a")});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "read fingerprint cache failed: Is a directory (os error 21)");
  // The directory stays, and loading it gives an empty map instead of an error.
  EXPECT_TRUE(stdfs::is_directory(file()));
  EXPECT_TRUE(load_fingerprint_cache(root()).empty());
  stdfs::remove(file());

  // A text the writer cannot write fails the save and leaves the old file as it was.
  ASSERT_TRUE(save_fingerprint_cache(root(), std::vector{entry("/a")}).has_value());
  const std::string before = text();
  // A path holding the byte 0xff is not valid UTF-8, so the writer refuses it and the save fails.
  auto bad_text = save_fingerprint_cache(root(), std::vector{entry("/\xff")});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(text(), before);
  // _data holds a single entry afterwards, so the failed save left no side file behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root() / "_data"), stdfs::directory_iterator()), 1);
}

// A file cut off mid-entry cannot be parsed. The save renames it to
// fingerprints.json.corrupt-<digits>, writes a fresh file holding only the new entry, counts 1 and
// names the renamed file on stderr.
TEST_F(CacheTest, UnparsableFileIsMovedAsideBeforeAFreshOne) {
  const std::string damaged = R"({"version":1,"last_updated":5,"fingerprints":[{"abs_path":"/old")";
  put(damaged);
  ::testing::internal::CaptureStderr();
  auto n = save_fingerprint_cache(root(), std::vector{entry("/new")});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(paths_in_file(), std::vector<std::string>{"/new"});
  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(root() / "_data")) {
    if (e.path() != file()) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(fingerprints\.json\.corrupt-\d+)")));
  // The renamed file keeps the damaged bytes unchanged.
  EXPECT_EQ(read_bytes(aside[0]), damaged);
  EXPECT_NE(err.find(aside[0].string()), std::string::npos) << err;
}

// Four threads each make six single-entry saves of distinct paths. All 24 paths must survive, so
// each save must see the entries written by saves that finished before it.
TEST_F(CacheTest, ConcurrentSavesKeepEachOthersEntries) {
  ::testing::internal::CaptureStdout();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 6; ++i) {
        auto r = save_fingerprint_cache(root(), std::vector{entry("/t" + std::to_string(t) + "/" + std::to_string(i))});
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  // Clearing the vector joins the jthreads, so every save has finished before the final load.
  threads.clear();
  ::testing::internal::GetCapturedStdout();
  // The save messages were captured only to keep them off the output; the count is what is
  // checked.
  EXPECT_EQ(load_fingerprint_cache(root()).size(), 24u);
}

}  // namespace
}  // namespace audiary::acoustid
