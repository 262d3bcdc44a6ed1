/*
 * Checks reading of version-1 library cache JSON and its migration to the version-2 layout.
 * v1_record and v1_file build the input text from raw JSON fragments, and load_v1 runs
 * library_cache_v1_from_json and then migrate_cache_to_v2, so each Migration test exercises both
 * steps in that order. The migration tests pin how an old record maps onto a TrackV2: the new id
 * is the MD5 hex of relPath as stored, the old id moves to file_hash, and each track keeps version
 * 1 while the cache reports 2. The reader tests pin which inputs fail and the text of their
 * errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/digest.hpp"
#include "library_records/cache_v1.hpp"
#include "library_records/content_hash.hpp"

namespace audiary::records {

// Lets GoogleTest print a TrackV2 in failure messages; it is found by argument-dependent lookup,
// so it has to sit in the namespace of TrackV2, and it is inline because another test file defines
// the same function.
inline void PrintTo(const TrackV2& t, std::ostream* os) { *os << track_v2_debug_text(t); }

namespace {

// rel_path is inserted as raw JSON, so callers pass it already quoted, and extra is pasted just
// before the closing brace, so it must begin with a comma; for example an extra of ,"title":"t"
// adds one member.
std::string v1_record(std::string rel_path, std::string extra = "", std::string id = "old-id") {
  return R"({"id":")" + id + R"(","name":"n.mp3","relPath":)" + rel_path +
         R"(,"absPath":"/m/n.mp3","size":3,"lastModified":4,"source":"local")" + extra + "}";
}

// version is raw JSON text as well, which lets a test feed values such as 2147483648 that no int
// could hold; lastScan is always 77.
std::string v1_file(const std::vector<std::string>& records, std::string version = "1") {
  std::string out = R"({"version":)" + version + R"(,"lastScan":77,"tracks":[)";
  // Separates records with commas, writing none before the first.
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}";
}

LibraryCacheV2 load_v1(const std::string& text) {
  auto v1 = library_cache_v1_from_json(text);
  // EXPECT rather than ASSERT because ASSERT can only be used in a function returning void; on
  // failure the empty cache returned below makes the caller's size checks fail too.
  EXPECT_TRUE(v1.has_value()) << (v1 ? "" : v1.error().text());
  if (!v1) return {};
  return migrate_cache_to_v2(std::move(*v1));
}

TEST(Migration, RecordFields) {
  const LibraryCacheV2 c =
      load_v1(v1_file({v1_record(R"("a/n.mp3")", R"(,"title":"t","artist":"ar","album":"al")")}));
  EXPECT_EQ(c.version, 2);
  EXPECT_EQ(c.last_scan, 77u);
  // A migrated cache starts with no acoust index.
  EXPECT_FALSE(c.acoust_index.has_value());
  ASSERT_EQ(c.tracks.size(), 1u);
  TrackV2 expected;
  // The id is recomputed from relPath, not carried over.
  expected.id = digest::md5_hex("a/n.mp3");
  expected.name = "n.mp3";
  expected.rel_path = "a/n.mp3";
  expected.abs_path = "/m/n.mp3";
  expected.size = 3;
  expected.last_modified = 4;
  // The version-1 id survives as file_hash.
  expected.file_hash = "old-id";
  expected.acoust_id = "";
  expected.title = "t";
  expected.artist = "ar";
  expected.album = "al";
  expected.source = "local";
  // Each track keeps version 1 even though the cache reports 2.
  expected.version = 1;
  EXPECT_EQ(c.tracks[0], expected);
}

TEST(Migration, Table) {
  struct Case {
    const char* what;
    std::string text;
    // For a readable file: the migrated tracks' (rel_path, title) and ids, in order.
    std::vector<std::pair<std::string, std::optional<std::string>>> tracks;
  };
  // An absent and a null title both become none while an empty one stays an empty text; duplicate
  // relPaths are neither merged nor reordered; the file's version number does not change the
  // result; version-2 members are skipped wherever they appear; the array form is [version,
  // lastScan, tracks] with each record a ten-element array.
  const Case cases[] = {
      {"back-slash kept as stored", v1_file({v1_record(R"("a\\b.mp3")")}), {{"a\\b.mp3", std::nullopt}}},
      {"title absent, null, empty",
       v1_file({v1_record(R"("1")"), v1_record(R"("2")", R"(,"title":null)"),
                v1_record(R"("3")", R"(,"title":"")")}),
       {{"1", std::nullopt}, {"2", std::nullopt}, {"3", ""}}},
      {"duplicate relPath: both kept in place",
       v1_file({v1_record(R"("d.mp3")", "", "x"), v1_record(R"("e.mp3")"), v1_record(R"("d.mp3")", "", "y")}),
       {{"d.mp3", std::nullopt}, {"e.mp3", std::nullopt}, {"d.mp3", std::nullopt}}},
      {"version 2 is ignored", v1_file({v1_record(R"("v")")}, "2"), {{"v", std::nullopt}}},
      {"version 7 is ignored", v1_file({v1_record(R"("v")")}, "7"), {{"v", std::nullopt}}},
      {"version-2 keys skipped, any order",
       v1_file(
           {R"({"fileHash":"f","duration":1.5,"source":"local","version":2,"lastModified":4,"size":3,)"
            R"("absPath":"/m","relPath":"k","name":"n","id":"i","acoustId":"a","format":"mp3","bitrate":1})"}),
       {{"k", std::nullopt}}},
      {"array forms", R"([1,77,[["i","n","r","/a",3,4,null,"ar",null,"local"]]])", {{"r", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LibraryCacheV2 cache = load_v1(c.text);
    ASSERT_EQ(cache.tracks.size(), c.tracks.size());
    EXPECT_EQ(cache.version, 2);
    for (std::size_t i = 0; i < c.tracks.size(); ++i) {
      EXPECT_EQ(cache.tracks[i].rel_path, c.tracks[i].first);
      EXPECT_EQ(cache.tracks[i].title, c.tracks[i].second);
      // The id is hashed from the stored text, back-slash included, so no separator is normalised
      // first.
      EXPECT_EQ(cache.tracks[i].id, digest::md5_hex(c.tracks[i].first));
      EXPECT_EQ(cache.tracks[i].version, 1);
    }
  }
}

TEST(Migration, SeparatorIsPartOfTheId) {
  const LibraryCacheV2 c = load_v1(v1_file({v1_record(R"("a\\b.mp3")"), v1_record(R"("a/b.mp3")")}));
  ASSERT_EQ(c.tracks.size(), 2u);
  // A back-slash path and a slash path name different tracks.
  EXPECT_NE(c.tracks[0].id, c.tracks[1].id);
  EXPECT_EQ(c.tracks[1].id, compute_track_id("a/b.mp3"));
}

TEST(Migration, DuplicateRelPathsShareTheIdAndKeepTheirOldIds) {
  const LibraryCacheV2 c =
      load_v1(v1_file({v1_record(R"("d.mp3")", "", "x"), v1_record(R"("d.mp3")", "", "y")}));
  ASSERT_EQ(c.tracks.size(), 2u);
  // Duplicates end up with equal ids; only file_hash still tells them apart.
  EXPECT_EQ(c.tracks[0].id, c.tracks[1].id);
  EXPECT_EQ(c.tracks[0].file_hash, "x");
  EXPECT_EQ(c.tracks[1].file_hash, "y");
}

// Each bad record sits between two good ones, so these cases show that a single bad record makes
// the whole file unreadable instead of being skipped.
TEST(V1Reader, UnreadableFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a part of the message; "*" for any
  };
  const std::string good = v1_record(R"("g")");
  auto with_record = [&](std::string bad) { return v1_file({good, bad, good}); };
  // Integers must be non-negative whole numbers without a fraction, a null title followed by a
  // title still counts as a duplicate, a record array needs exactly ten elements and a top-level
  // array exactly three, and any text after the closing brace fails.
  const Case cases[] = {
      {"name null",
       with_record(
           R"({"id":"i","name":null,"relPath":"r","absPath":"a","size":1,"lastModified":2,"source":"s"})"),
       "invalid type: null"},
      {"size -1",
       with_record(
           R"({"id":"i","name":"n","relPath":"r","absPath":"a","size":-1,"lastModified":2,"source":"s"})"),
       "invalid value: integer `-1`"},
      {"size 1.5",
       with_record(
           R"({"id":"i","name":"n","relPath":"r","absPath":"a","size":1.5,"lastModified":2,"source":"s"})"),
       "invalid type: floating point"},
      {"size a string",
       with_record(
           R"({"id":"i","name":"n","relPath":"r","absPath":"a","size":"1","lastModified":2,"source":"s"})"),
       "invalid type: string"},
      {"source missing",
       with_record(R"({"id":"i","name":"n","relPath":"r","absPath":"a","size":1,"lastModified":2})"),
       "missing field `source`"},
      {"title null then title",
       with_record(
           R"({"id":"i","title":null,"name":"n","relPath":"r","absPath":"a","size":1,"lastModified":2,)"
           R"("source":"s","title":"t"})"),
       "duplicate field `title`"},
      {"record array of 9", with_record(R"(["i","n","r","a",1,2,null,null,null])"),
       "invalid length 9, expected struct TrackInfoV1 with 10 elements"},
      {"record array of 11", with_record(R"(["i","n","r","a",1,2,null,null,null,"s",1])"), "*"},
      {"record a string", with_record(R"("i")"), "expected struct TrackInfoV1"},
      {"top-level array of 2", "[1,2]", "invalid length 2, expected struct LibraryCacheV1 with 3 elements"},
      {"version beyond i32", v1_file({good}, "2147483648"), "*"},
      {"lastScan missing", R"({"version":1,"tracks":[]})", "missing field `lastScan`"},
      {"tracks null", R"({"version":1,"lastScan":1,"tracks":null})", "*"},
      {"text after the closing brace", v1_file({good}) + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = library_cache_v1_from_json(c.text);
    ASSERT_FALSE(r.has_value());
    // "*" only requires that reading fails, whatever the message says.
    if (c.error != "*") {
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().text();
    }
  }
}

// Indices follow the order of the ten-element array form; matching is case-sensitive, and keys
// known only to version 2, such as fileHash, have no index.
TEST(V1Reader, FieldIndex) {
  const char* keys[] = {"id",           "name",  "relPath", "absPath", "size",
                        "lastModified", "title", "artist",  "album",   "source"};
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(track_info_v1_field_index(keys[i]), i) << keys[i];
  for (const char* other : {"fileHash", "version", "Title", ""})
    EXPECT_EQ(track_info_v1_field_index(other), std::nullopt);
}

}  // namespace
}  // namespace audiary::records
