/*
 * Exercises the library cache file end to end: the version-2 JSON writer and reader with their
 * error texts, and load_library_cache reading library.json under a root's _data folder, falling
 * back to the version-1 form. It also covers write_library_json, which replaces that file. The
 * fixed texts kTrackA, kTrackB and kValid describe the same cache as the records built by track_a,
 * track_b and valid_cache, so one equality checks writer and reader against each other. Loader
 * cases set up a fresh temporary library, call the loader and compare either the record or the
 * exact error string. A global environment puts every test in the C locale.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.hpp"
#include "common/text.hpp"
#include "library_records/cache_v1.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "scan/cache_commands.hpp"
#include "support/temp_dir.hpp"

namespace audiary::scan {

using records::AcoustIndex;
using records::cache_parse_error_text;
using records::compute_track_id;
using records::kCacheUnreadable;
using records::library_cache_to_value;
using records::library_cache_v1_from_json;
using records::library_cache_v2_from_json;
using records::LibraryCacheV2;
using records::track_v2_debug_text;
using records::TrackV2;
using records::write_library_cache_json;

// Lets gtest print a TrackV2 through track_v2_debug_text when a comparison of tracks fails.
inline void PrintTo(const TrackV2& t, std::ostream* os) { *os << track_v2_debug_text(t); }

namespace {

namespace stdfs = std::filesystem;

// Sets the C locale before the tests, so results do not vary with the locale of the environment
// running them.
class CLocale : public testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// The namespace-scope initialiser registers the environment before the tests run; gtest owns the
// object passed to it.
const auto* const kCLocale = testing::AddGlobalTestEnvironment(new CLocale);

using TempDir = test_support::TempLibrary;

// Creates the parent folders and truncates, so a setup can lay down any bytes as the cache file,
// including text that is not UTF-8.
void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two tracks and an index: every member kind once.
const std::string kTrackA =
    R"({"id":"5d41402abc4b2a76b9719d911017c592","name":"晴天.mp3","relPath":"周杰伦/晴天.mp3",)"
    R"("absPath":"/music/周杰伦/晴天.mp3","size":4404019,"lastModified":1700000000123,)"
    R"("fileHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
    R"("acoustId":"0123456789abcdef","duration":269.5,"format":"mp3","bitrate":320,"title":"晴天",)"
    R"("artist":"周杰伦","album":"叶惠美","source":"scanned","version":2})";
// Track B carries only the required members, with an empty acoustId, so the reader meets records
// whose optional members are absent.
const std::string kTrackB =
    R"({"id":"7d793037a0760186574b0282f2f435e7","name":"b.flac","relPath":"b.flac","absPath":"/music/b.flac",)"
    R"("size":10,"lastModified":20,"fileHash":"h","acoustId":"","source":"scanned","version":2})";
// Members are in the writer's field order, so kValid is both a reader input and the writer's exact
// expected output. The index maps the one acoustId to track positions 0 and 1.
const std::string kValid = R"({"version":2,"lastScan":1700000000999,"tracks":[)" + kTrackA + "," + kTrackB +
                           R"(],"acoustIndex":{"0123456789abcdef":[0,1]}})";

// Must match kTrackA member for member, since equality against the parsed text is how both reader
// and writer are checked.
TrackV2 track_a() {
  TrackV2 t;
  t.id = "5d41402abc4b2a76b9719d911017c592";
  t.name = "晴天.mp3";
  t.rel_path = "周杰伦/晴天.mp3";
  t.abs_path = "/music/周杰伦/晴天.mp3";
  t.size = 4404019;
  t.last_modified = 1700000000123;
  t.file_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  t.acoust_id = "0123456789abcdef";
  t.duration = 269.5;
  t.format = "mp3";
  t.bitrate = 320;
  t.title = "晴天";
  t.artist = "周杰伦";
  t.album = "叶惠美";
  t.source = "scanned";
  t.version = 2;
  return t;
}

// Sets only what kTrackB holds; acoust_id and the optional members are left at their defaults, as
// the JSON omits or empties them.
TrackV2 track_b() {
  TrackV2 t;
  t.id = "7d793037a0760186574b0282f2f435e7";
  t.name = "b.flac";
  t.rel_path = "b.flac";
  t.abs_path = "/music/b.flac";
  t.size = 10;
  t.last_modified = 20;
  t.file_hash = "h";
  t.source = "scanned";
  t.version = 2;
  return t;
}

LibraryCacheV2 valid_cache() {
  LibraryCacheV2 c;
  c.version = 2;
  c.last_scan = 1700000000999;
  c.tracks = {track_a(), track_b()};
  c.acoust_index = AcoustIndex{{"0123456789abcdef", {0, 1}}};
  return c;
}

// A write failure is recorded as a test failure, yet whatever text was produced is still returned.
std::string compact(const LibraryCacheV2& c) {
  std::string out;
  auto s = write_library_cache_json(c, out);
  EXPECT_TRUE(s.has_value()) << s.error();
  return out;
}

// An index reset to nullopt drops the acoustIndex member entirely, while an empty index is written
// as {}. The version is written as stored, even -1.
TEST(LibraryCacheWriter, CompactFormInFieldOrder) {
  EXPECT_EQ(compact(valid_cache()), kValid);
  LibraryCacheV2 c = valid_cache();
  c.acoust_index.reset();
  EXPECT_EQ(compact(c), R"({"version":2,"lastScan":1700000000999,"tracks":[)" + kTrackA + "," + kTrackB + "]}");
  c.acoust_index = AcoustIndex{};
  c.tracks.clear();
  c.version = -1;
  EXPECT_EQ(compact(c), R"({"version":-1,"lastScan":1700000000999,"tracks":[],"acoustIndex":{}})");
}

// The value form must encode to the very bytes the direct writer produces.
TEST(LibraryCacheWriter, ValueFormEncodesLikeTheFile) {
  const LibraryCacheV2 c = valid_cache();
  auto encoded = json::to_compact(library_cache_to_value(c));
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  EXPECT_EQ(*encoded, kValid);
  LibraryCacheV2 no_index = c;
  no_index.acoust_index.reset();
  EXPECT_FALSE(library_cache_to_value(no_index).contains("acoustIndex"));
}

// Extra index keys, including an empty key with an empty list, must come back unchanged.
TEST(LibraryCacheRoundTrip, WriteThenReadGivesTheSameRecord) {
  LibraryCacheV2 c = valid_cache();
  c.acoust_index = AcoustIndex{{"0123456789abcdef", {0, 1}}, {"fedcba9876543210", {1}}, {"", {}}};
  c.tracks[0].fingerprint = std::vector<std::uint32_t>{1, 2, 3};
  auto back = library_cache_v2_from_json(compact(c));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  c.tracks[0].fingerprint.reset();  // codes never reach the file
  EXPECT_EQ(*back, c);
}

// The position points at the closing brace: the text is 26 characters long and the brace is
// character 26, where tracks is found missing.
TEST(LibraryCacheParseErrorText, NamesTheProblemAndPosition) {
  auto r = library_cache_v2_from_json(R"({"version":2,"lastScan":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(cache_parse_error_text(r.error()), "parse cache failed: missing field `tracks` at line 1 column 26");
}

// deep(n) is n opening then n closing brackets, a valid value nested n levels deep.
std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The version-2 reader alone, as the scan and the other subsystems use it.
TEST(LibraryCacheV2Reader, Cases) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: reads; "*": fails with any message
  };
  // Error strings are matched as substrings of the message. The array form is positional (version,
  // lastScan, tracks, acoustIndex) and needs exactly four elements, so [2,1,[]] is refused with
  // length 3. Nesting 200000 levels deep reads inside an unknown member but fails where a track or
  // a position list is expected.
  const Case cases[] = {
      {"the valid file", kValid, ""},
      {"members in another order", R"({"tracks":[],"acoustIndex":null,"lastScan":1,"version":2})", ""},
      {"array form", R"([2,1,[],null])", ""},
      {"array form with an index", R"([2,1,[],{"a":[1]}])", ""},
      {"extra nested member skipped", R"({"version":2,"x":{"a":[1,{"b":[null,true,"s"]}],"c":-1.5e3},"lastScan":1,"tracks":[]})",
       ""},
      {"very deep skipped member", R"({"version":2,"lastScan":1,"tracks":[],"x":)" + deep(200000) + "}", ""},
      {"empty", "", "EOF while parsing a value"},
      {"white space only", " \n", "EOF while parsing a value"},
      {"byte order mark", "\xEF\xBB\xBF" + kValid, "*"},
      {"null", "null", "expected struct LibraryCacheV2"},
      {"array form without its fourth element", R"([2,1,[]])",
       "invalid length 3, expected struct LibraryCacheV2 with 4 elements"},
      {"array form with a fifth element", R"([2,1,[],null,5])", "*"},
      {"tracks twice, both empty", R"({"version":2,"lastScan":1,"tracks":[],"tracks":[]})", "duplicate field `tracks`"},
      {"acoustIndex null twice", R"({"version":2,"lastScan":1,"tracks":[],"acoustIndex":null,"acoustIndex":null})",
       "duplicate field `acoustIndex`"},
      {"version missing", R"({"lastScan":1,"tracks":[]})", "missing field `version`"},
      {"version beyond i32", R"({"version":2147483648,"lastScan":1,"tracks":[]})", "*"},
      {"lastScan fraction", R"({"version":2,"lastScan":1.5,"tracks":[]})", "invalid type: floating point"},
      {"lastScan exponent", R"({"version":2,"lastScan":1e3,"tracks":[]})", "invalid type: floating point"},
      {"lastScan negative", R"({"version":2,"lastScan":-1,"tracks":[]})", "invalid value: integer `-1`"},
      {"lastScan a string", R"({"version":2,"lastScan":"1","tracks":[]})", "invalid type: string"},
      {"lastScan null", R"({"version":2,"lastScan":null,"tracks":[]})", "invalid type: null"},
      {"tracks an object", R"({"version":2,"lastScan":1,"tracks":{}})", "*"},
      {"acoustIndex an array", R"({"version":2,"lastScan":1,"tracks":[],"acoustIndex":[]})", "*"},
      {"acoustIndex with a negative position", R"({"version":2,"lastScan":1,"tracks":[],"acoustIndex":{"a":[-1]}})",
       "invalid value: integer `-1`"},
      {"acoustIndex with a fractional position", R"({"version":2,"lastScan":1,"tracks":[],"acoustIndex":{"a":[1.0]}})",
       "invalid type: floating point"},
      {"trailing text", kValid + " x", "trailing characters"},
      {"a second value", kValid + "{}", "trailing characters"},
      {"one bad track among many",
       R"({"version":2,"lastScan":1,"tracks":[)" + kTrackB + "," + kTrackB + "," +
           kTrackB.substr(0, kTrackB.find(R"("size":10)")) + R"("size":-1)" +
           kTrackB.substr(kTrackB.find(R"("size":10)") + 9) + "," + kTrackB + "]}",
       "invalid value: integer `-1`"},
      {"a track lacking fileHash",
       R"({"version":2,"lastScan":1,"tracks":[{"id":"i","name":"n","relPath":"r","absPath":"a","size":1,)"
       R"("lastModified":2,"acoustId":"","source":"s","version":2}]})",
       "missing field `fileHash`"},
      {"deep nesting where a track is expected", R"({"version":2,"lastScan":1,"tracks":[)" + deep(200000) + "]}", "*"},
      {"deep nesting where positions are expected",
       R"({"version":2,"lastScan":1,"tracks":[],"acoustIndex":{"a":)" + deep(200000) + "}}", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = library_cache_v2_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error != "*") {
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().text();
      }
    }
  }
}

// read_index places one optional member into an otherwise minimal cache. Absent and null both read
// as nullopt, while {} reads as an empty index.
TEST(LibraryCacheV2Reader, AcoustIndexForms) {
  auto read_index = [](std::string index_member) {
    auto r = library_cache_v2_from_json(R"({"version":2,"lastScan":1,"tracks":[])" + index_member + "}");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? r->acoust_index : std::nullopt;
  };
  EXPECT_EQ(read_index(""), std::nullopt);
  EXPECT_EQ(read_index(R"(,"acoustIndex":null)"), std::nullopt);
  EXPECT_EQ(read_index(R"(,"acoustIndex":{})"), AcoustIndex{});
  // Inside the index a repeated key is allowed and the later list wins.
  EXPECT_EQ(read_index(R"(,"acoustIndex":{"a":[1,2],"b":[],"a":[7]})"),
            (AcoustIndex{{"a", {7}}, {"b", {}}}));
  // Positions are kept as stored, in range of `tracks` or not.
  EXPECT_EQ(read_index(R"(,"acoustIndex":{"a":[18446744073709551615,3,3]})"),
            (AcoustIndex{{"a", {18446744073709551615u, 3, 3}}}));
}

// n runs from 0 to size - 1, so every cut short of the full text, the empty one included, must
// fail in both readers.
TEST(LibraryCacheV2Reader, EveryProperPrefixFails) {
  for (std::size_t n = 0; n < kValid.size(); ++n) {
    EXPECT_FALSE(library_cache_v2_from_json(kValid.substr(0, n)).has_value()) << n;
    EXPECT_FALSE(library_cache_v1_from_json(kValid.substr(0, n)).has_value()) << n;
  }
}

// load_library_cache, as the page calls it.
TEST(LoadLibraryCache, Corpus) {
  // Each case runs in a fresh folder, and a success holding nullopt means no cache. Absent pieces,
  // or _data being a file, give no cache. A link, a folder or bad UTF-8 give read errors, and
  // every other JSON problem gives kCacheUnreadable. UTF-8 is checked over the whole file before
  // any JSON error is reported, as the lastScan 1.5 case shows.
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> setup;
    std::string error;  // empty: succeeds
    std::function<void(const std::optional<LibraryCacheV2>&)> check = nullptr;
  };
  // Makes a setup that writes the given text as the cache file, with put creating _data as needed.
  auto file = [](std::string text) { return [text](const TempDir& d) { put(d.cache_file(), text); }; };
  auto is_null = [](const std::optional<LibraryCacheV2>& c) { EXPECT_FALSE(c.has_value()); };
  const Case cases[] = {
      {"no _data folder", [](const TempDir&) {}, "", is_null},
      {"no library.json", [](const TempDir& d) { stdfs::create_directory(d.path() / "_data"); }, "", is_null},
      {"_data is a file", [](const TempDir& d) { put(d.path() / "_data", "x"); }, "", is_null},
      // A link is refused as the writers refuse it, wherever it leads.
      {"library.json is a dangling link",
       [](const TempDir& d) {
         stdfs::create_directory(d.path() / "_data");
         stdfs::create_symlink(d.path() / "nowhere", d.cache_file());
       },
       "read library cache failed: path not under library root"},
      {"library.json is a folder", [](const TempDir& d) { stdfs::create_directories(d.cache_file()); },
       "read library cache failed: Is a directory (os error 21)"},
      {"not UTF-8", file(R"({"version":2,"lastScan":1,"tracks":[],"x":")" + std::string("\xC3\x28") + "\"}"),
       "read library cache failed: stream did not contain valid UTF-8"},
      {"not UTF-8 after the first problem",
       file(R"({"version":2,"lastScan":1.5,"tracks":[],"x":")" + std::string("\xFF") + "\"}"),
       "read library cache failed: stream did not contain valid UTF-8"},
      {"not UTF-8 outside a string", file(R"({"version":2,)" + std::string("\xE6\x97") + "}"),
       "read library cache failed: stream did not contain valid UTF-8"},
      {"empty file", file(""), kCacheUnreadable},
      {"byte order mark", file("\xEF\xBB\xBF" + kValid), kCacheUnreadable},
      {"trailing text", file(kValid + "\n}"), kCacheUnreadable},
      {"tracks twice", file(R"({"version":2,"lastScan":1,"tracks":[],"tracks":[]})"), kCacheUnreadable},
      {"one bad track",
       file(R"({"version":2,"lastScan":1,"tracks":[)" + kTrackB + R"(,{"id":"x"}]})"), kCacheUnreadable},
      {"the valid file", file(kValid), "",
       [](const std::optional<LibraryCacheV2>& c) {
         ASSERT_TRUE(c.has_value());
         EXPECT_EQ(*c, valid_cache());
       }},
      {"version 7 answered as stored", file(R"({"version":7,"lastScan":5,"tracks":[]})"), "",
       [](const std::optional<LibraryCacheV2>& c) {
         ASSERT_TRUE(c.has_value());
         // A version other than 2 is neither rejected nor changed: re-encoding gives back the
         // stored text.
         auto encoded = json::to_compact(library_cache_to_value(*c));
         ASSERT_TRUE(encoded.has_value());
         EXPECT_EQ(*encoded, R"({"version":7,"lastScan":5,"tracks":[]})");
       }},
      {"acoustIndex null", file(R"({"version":2,"lastScan":5,"tracks":[],"acoustIndex":null})"), "",
       [](const std::optional<LibraryCacheV2>& c) {
         ASSERT_TRUE(c.has_value());
         EXPECT_FALSE(c->acoust_index.has_value());
         EXPECT_FALSE(library_cache_to_value(*c).contains("acoustIndex"));
       }},
      {"very deep nesting", file(R"({"version":2,"lastScan":1,"tracks":[)" + deep(500000) + "]}"), kCacheUnreadable},
      {"three-element array: read through the version-1 form", file("[7,5,[]]"), "",
       [](const std::optional<LibraryCacheV2>& c) {
         ASSERT_TRUE(c.has_value());
         // [7,5,[]] fails the four-element version-2 form, so it is read as version 1. It comes
         // back as version 2 with lastScan 5, whatever version it stored.
         EXPECT_EQ(c->version, 2);
         EXPECT_EQ(c->last_scan, 5u);
         EXPECT_TRUE(c->tracks.empty());
       }},
      {"a version-2 record lacking fileHash falls through to version 1",
       file(R"({"version":2,"lastScan":9,"tracks":[)" + kTrackB + R"(,{"id":"old","name":"n","relPath":"a/b.mp3",)"
            R"("absPath":"/m/a/b.mp3","size":1,"lastModified":2,"acoustId":"x","duration":3.5,"format":"mp3",)"
            R"("source":"scanned","version":2}],"acoustIndex":{"x":[1]}})"),
       "",
       [](const std::optional<LibraryCacheV2>& c) {
         ASSERT_TRUE(c.has_value());
         // One record without fileHash fails the whole version-2 read, so every record goes
         // through version 1. The id is recomputed from relPath and the stored id becomes
         // file_hash. acoustId, duration, format and bitrate are cleared, version is 1, and the
         // index is dropped.
         EXPECT_EQ(c->version, 2);
         EXPECT_EQ(c->last_scan, 9u);
         EXPECT_FALSE(c->acoust_index.has_value());
         ASSERT_EQ(c->tracks.size(), 2u);
         const TrackV2& t = c->tracks[1];
         EXPECT_EQ(t.id, compute_track_id("a/b.mp3"));
         EXPECT_EQ(t.file_hash, "old");
         EXPECT_EQ(t.acoust_id, "");
         EXPECT_FALSE(t.duration.has_value());
         EXPECT_FALSE(t.format.has_value());
         EXPECT_FALSE(t.bitrate.has_value());
         EXPECT_EQ(t.version, 1);
         // The first record's own fileHash is a member version 1 does not know: its old id wins.
         EXPECT_EQ(c->tracks[0].file_hash, track_b().id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir);
    // Errors are compared as whole strings, wording and os error suffix included.
    auto r = load_library_cache(dir.text());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A load with no cache leaves the library folder empty, making neither _data nor a lock file.
TEST(LoadLibraryCache, MissingFileCreatesNothing) {
  TempDir dir;
  auto r = load_library_cache(dir.text());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// A NUL in the root is answered as no cache rather than as an error.
TEST(LoadLibraryCache, RootWithNulIsNoCache) {
  TempDir dir;
  put(dir.cache_file(), kValid);
  // Cut at the NUL, the path would name the real cache.
  auto r = load_library_cache(dir.text() + std::string("\0/x", 3));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(LoadLibraryCache, EveryPrefixOfAFileIsAParseOrReadFailure) {
  TempDir dir;
  // For each n from 0 the file holds a cut of kValid, and the expected error depends only on
  // whether that cut is valid UTF-8.
  for (std::size_t n = 0; n < kValid.size(); ++n) {
    const std::string prefix = kValid.substr(0, n);
    put(dir.cache_file(), prefix);
    auto r = load_library_cache(dir.text());
    ASSERT_FALSE(r.has_value()) << n;
    // A cut inside a multi-byte character leaves text that is not UTF-8.
    EXPECT_EQ(r.error(), text::is_valid_utf8(prefix) ? std::string(kCacheUnreadable)
                                                     : "read library cache failed: stream did not contain valid UTF-8")
        << n;
  }
}

TEST(WriteLibraryJson, WritesTheCompactFormAndReplacesTheOldFile) {
  TempDir dir;
  put(dir.cache_file(), std::string(100000, 'x'));
  // The old 100000-byte file is longer than kValid, so any leftover tail would show in the
  // comparison.
  ASSERT_TRUE(library_store::write_library_json(dir.path(), valid_cache()).has_value());
  EXPECT_EQ(get(dir.cache_file()), kValid);
  // Nothing but the file itself is left in the folder.
  std::vector<stdfs::path> entries(stdfs::directory_iterator(dir.path() / "_data"), {});
  EXPECT_EQ(entries, std::vector<stdfs::path>{dir.cache_file()});
  auto back = load_library_cache(dir.text());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, valid_cache());
}

// Several megabytes, written whole.
LibraryCacheV2 large_cache(std::size_t tracks) {
  LibraryCacheV2 c = valid_cache();
  // Copies of track A differ only by a numeric suffix on rel_path; 20000 of them give several
  // megabytes of text.
  for (std::size_t i = 0; i < tracks; ++i) {
    TrackV2 t = track_a();
    t.rel_path += std::to_string(i);
    c.tracks.push_back(std::move(t));
  }
  return c;
}

TEST(WriteLibraryJson, LargeCacheWrittenWhole) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "_data");
  const LibraryCacheV2 c = large_cache(20000);
  ASSERT_TRUE(library_store::write_library_json(dir.path(), c).has_value());
  const std::string text = get(dir.cache_file());
  // 4u << 20 is 4 MiB.
  ASSERT_GT(text.size(), 4u << 20);
  EXPECT_EQ(text, compact(c));
  auto back = load_library_cache(dir.text());
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, c);

  // A text that cannot be written, met at the last record: the old file stays whole.
  LibraryCacheV2 bad = large_cache(20000);
  // Only the last record holds text that is not UTF-8, so the failure comes after nearly all the
  // output. The file on disk must still be the earlier text.
  bad.tracks.back().album = std::string("\xc0\xaf");
  auto s = library_store::write_library_json(dir.path(), bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "serialize failed: invalid UTF-8 in string");
  EXPECT_EQ(get(dir.cache_file()), text);
  // No temporary file is left; the load made the library's lock file.
  std::vector<stdfs::path> entries(stdfs::directory_iterator(dir.path() / "_data"), {});
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<stdfs::path>{dir.cache_file(), dir.path() / "_data" / "library.lock"}));
}

TEST(WriteLibraryJson, Failures) {
  {
    TempDir dir;  // no _data: the writer creates no folder
    auto s = library_store::write_library_json(dir.path(), valid_cache());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "write failed: No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(dir.path() / "_data"));
  }
  {
    TempDir dir;  // library.json is a folder
    stdfs::create_directories(dir.cache_file() / "keep");
    auto s = library_store::write_library_json(dir.path(), valid_cache());
    ASSERT_FALSE(s.has_value());
    // Only the prefix is fixed; the rest carries the system's text for a folder standing where the
    // file should be.
    EXPECT_EQ(s.error().rfind("write failed: ", 0), 0u) << s.error();
    EXPECT_TRUE(stdfs::is_directory(dir.cache_file() / "keep"));
  }
  {
    TempDir dir;  // a text that is not UTF-8: the old file stays as it was
    put(dir.cache_file(), kValid);
    LibraryCacheV2 c = valid_cache();
    c.tracks[1].title = std::string("\xff");
    auto s = library_store::write_library_json(dir.path(), c);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "serialize failed: invalid UTF-8 in string");
    EXPECT_EQ(get(dir.cache_file()), kValid);
  }
}

// Overlapping writers never leave a mixture, and a reader never sees a partial file.
TEST(WriteLibraryJson, OverlappingWritesLeaveAWholeFile) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "_data");
  LibraryCacheV2 small = valid_cache();
  LibraryCacheV2 large = valid_cache();
  // 2000 extra copies of track B make the large text far longer than the small one, and last_scan
  // 42 tells its reads apart.
  for (int i = 0; i < 2000; ++i) large.tracks.push_back(track_b());
  large.last_scan = 42;
  ASSERT_TRUE(library_store::write_library_json(dir.path(), small).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done) {
      auto r = load_library_cache(dir.text());
      // A read counts as bad if it fails, finds no cache, or shows a last_scan belonging to
      // neither writer.
      if (!r || !*r || ((*r)->last_scan != small.last_scan && (*r)->last_scan != 42)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (const LibraryCacheV2* c : {&small, &large}) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(library_store::write_library_json(dir.path(), *c).has_value());
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  const std::string final_text = get(dir.cache_file());
  // The last writer to finish leaves its text whole.
  EXPECT_TRUE(final_text == compact(small) || final_text == compact(large));
}

}  // namespace
}  // namespace audiary::scan
