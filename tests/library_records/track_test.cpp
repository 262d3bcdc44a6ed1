/*
 * Checks the JSON reading and writing of TrackV2 records, their field index, and clone_track.
 * object builds record text from kRequired with members replaced, removed or appended, and parse
 * reads one record with track_v2_from_json and then calls finish on the reader. Writer tests
 * compare write_track_v2_json output byte for byte and require track_v2_to_value, encoded by
 * json::to_compact, to give the same text; round-trip tests feed the writer's output back to the
 * reader. The fingerprint is not written, so it is the one member that does not survive a round
 * trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "library_records/track.hpp"

namespace audiary::records {

// Same printer as in the cache test, inline so both definitions may coexist; it must be in the
// namespace of TrackV2 for GoogleTest to find it.
inline void PrintTo(const TrackV2& t, std::ostream* os) { *os << track_v2_debug_text(t); }

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The smallest valid record: its ten required members.
const Members kRequired = {
    {"id", R"("i")"},       {"name", R"("n")"},    {"relPath", R"("r")"},
    {"absPath", R"("a")"},  {"size", "1"},         {"lastModified", "2"},
    {"fileHash", R"("h")"}, {"acoustId", R"("")"}, {"source", R"("scanned")"},
    {"version", "2"},
};

// The required members with some replaced (a value of "-" removes the member) or added at the end.
std::string object(const Members& changes, const Members& base = kRequired) {
  // Works on a copy, so kRequired itself is never changed.
  Members members = base;
  for (const auto& [key, value] : changes) {
    bool found = false;
    // Only the first member with the key is touched; the break is also needed after erase, which
    // invalidates it.
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first == key) {
        found = true;
        if (value == "-") {
          members.erase(it);
        } else {
          it->second = value;
        }
        break;
      }
    }
    // A key not yet present goes at the end, after the required members.
    if (!found) members.emplace_back(key, value);
  }
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // out starts as "{", so a comma is written before every member but the first.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + value;
  }
  return out + '}';
}

// Equal to what object({}) reads as: the ten required members set, every optional none.
TrackV2 minimal() {
  TrackV2 t;
  t.id = "i";
  t.name = "n";
  t.rel_path = "r";
  t.abs_path = "a";
  t.size = 1;
  t.last_modified = 2;
  t.file_hash = "h";
  t.acoust_id = "";
  t.source = "scanned";
  t.version = 2;
  return t;
}

// Every member set, with edge values: quotes, a back-slash and non-ASCII text in the paths, the
// largest u64 size, control characters in the title, an empty album, a negative version, and a
// fingerprint that the writer leaves out.
TrackV2 full() {
  TrackV2 t;
  t.id = "0123456789abcdef0123456789abcdef";
  t.name = "晴天 \"live\".mp3";
  t.rel_path = "周杰伦/晴天 \"live\".mp3";
  t.abs_path = "/music/a\\b/周杰伦/晴天 \"live\".mp3";
  t.size = std::numeric_limits<std::uint64_t>::max();
  t.last_modified = 1700000000123;
  t.file_hash = std::string(64, 'a');
  t.acoust_id = "0123456789abcdef";
  t.fingerprint = std::vector<std::uint32_t>{1, 2, 32767};
  t.duration = 180.0;
  t.format = "mp3";
  t.bitrate = 320;
  t.title = "line\nbreak\ttab\x01\x1f";
  t.artist = "A/B";
  t.album = "";
  t.source = "scanned";
  t.version = -3;
  return t;
}

// On a write failure the test is marked failed and out is returned as it stands.
std::string compact(const TrackV2& t) {
  std::string out;
  auto s = write_track_v2_json(t, out);
  EXPECT_TRUE(s.has_value()) << s.error();
  return out;
}

// Leading and trailing white space is accepted, as one read case shows; an error from finish
// replaces the parsed record.
json::Result<TrackV2> parse(std::string_view text) {
  json::Reader r(text);
  auto t = track_v2_from_json(r);
  if (!t) return t;
  if (auto s = r.finish(); !s) return std::unexpected(s.error());
  return t;
}

// Optional members that are none are left out entirely instead of written as null, while the
// required empty acoustId is still written.
TEST(TrackWriter, LeavesOutEveryNoneOptional) {
  EXPECT_EQ(compact(minimal()),
            R"({"id":"i","name":"n","relPath":"r","absPath":"a","size":1,"lastModified":2,"fileHash":"h",)"
            R"("acoustId":"","source":"scanned","version":2})");
}

TEST(TrackWriter, FullRecordInMemberOrderWithoutCodes) {
  EXPECT_EQ(
      compact(full()),
      R"({"id":"0123456789abcdef0123456789abcdef","name":"晴天 \"live\".mp3",)"
      R"("relPath":"周杰伦/晴天 \"live\".mp3","absPath":"/music/a\\b/周杰伦/晴天 \"live\".mp3",)"
      R"("size":18446744073709551615,"lastModified":1700000000123,)"
      R"("fileHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("acoustId":"0123456789abcdef","duration":180.0,"format":"mp3","bitrate":320,)"
      R"("title":"line\nbreak\ttab\u0001\u001f","artist":"A/B","album":"","source":"scanned","version":-3})");
}

// Finite values print without losing precision, with an exponent for very large or very small
// values; NaN and both infinities are written as null.
TEST(TrackWriter, Durations) {
  const std::pair<double, const char*> cases[] = {
      {180.0, "180.0"},
      {0.1, "0.1"},
      {245.33333333333334, "245.33333333333334"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    TrackV2 t = minimal();
    t.duration = value;
    const std::string out = compact(t);
    // In minimal every other optional is none, so duration has to sit directly between acoustId
    // and source.
    EXPECT_NE(out.find(std::string(R"("acoustId":"","duration":)") + text + R"(,"source")"),
              std::string::npos)
        << value << " -> " << out;
    // The value form, as the command interface encodes it, is the same text.
    auto encoded = json::to_compact(track_v2_to_value(t));
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, out);
  }
}

// Covers the all-none and the all-set record, so each optional is checked both absent and present.
TEST(TrackWriter, ValueFormEncodesLikeCompactForm) {
  for (const TrackV2& t : {minimal(), full()}) {
    auto encoded = json::to_compact(track_v2_to_value(t));
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, compact(t));
  }
}

// artist comes late in member order, yet after the failure out must still hold only its prior
// content.
TEST(TrackWriter, InvalidUtf8FailsAndLeavesTheBufferAlone) {
  TrackV2 t = full();
  t.artist = std::string("bad \xff byte");
  std::string out = "prefix";
  auto s = write_track_v2_json(t, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "invalid UTF-8 in string");
  EXPECT_EQ(out, "prefix");
}

// t is a copy per iteration, so dropping its fingerprint before comparing leaves full() untouched.
TEST(TrackRoundTrip, WrittenAndReadBackEqualsWithoutCodes) {
  for (TrackV2 t : {minimal(), full()}) {
    auto back = parse(compact(t));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_FALSE(back->fingerprint.has_value());
    t.fingerprint.reset();
    EXPECT_EQ(*back, t);
  }
}

// NaN is written as null and null reads back as none, so the duration is lost instead of kept as
// NaN.
TEST(TrackRoundTrip, NonFiniteDurationReadsBackAsNone) {
  TrackV2 t = minimal();
  t.duration = std::nan("");
  auto back = parse(compact(t));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_FALSE(back->duration.has_value());
}

// expected defaults to minimal, which is what object({}) reads as, so only cases that change a
// member need to supply one.
struct ReadCase {
  const char* what;
  std::string text;
  // Empty: the text reads as `expected`; otherwise a part of the error message.
  std::string error;
  TrackV2 expected = minimal();
};

// Takes a plain function pointer, which the captureless lambdas in the table convert to.
TrackV2 with(void (*change)(TrackV2&)) {
  TrackV2 t = minimal();
  change(t);
  return t;
}

// k16 is the array form: all sixteen members by position, in the order of track_v2_field_index,
// with null for each optional that is none.
TEST(TrackReader, Cases) {
  const std::string k16 = R"(["i","n","r","a",1,2,"h","",null,null,null,null,null,null,"scanned",2])";
  // Keys are matched after unescaping and case-sensitively, unknown members and fingerprint are
  // skipped however nested, null means none while an empty text is kept, integers must be written
  // without fraction or exponent even when whole, duration accepts an integer, each integer member
  // has its own range check, a repeated key fails even when the first was null, and the array form
  // needs exactly sixteen elements.
  const ReadCase cases[] = {
      {"required members only", object({}), ""},
      {"any member order",
       R"({"version":2,"source":"scanned","acoustId":"","fileHash":"h","lastModified":2,"size":1,)"
       R"("absPath":"a","relPath":"r","name":"n","id":"i"})",
       ""},
      {"white space around everything", " \t\r\n" + object({}) + " \n", ""},
      {"keys compared after unescaping",
       R"({"\u0069d":"i","name":"n","rel\u0050ath":"r","absPath":"a","size":1,)"
       R"("lastModified":2,"fileHash":"h","acoustId":"","source":"scanned","version":2})",
       ""},
      {"fingerprint member skipped", object({{"fingerprint", "[1,2,3]"}}), ""},
      {"unknown nested member skipped", object({{"extra", R"({"a":[1,{"b":null}],"c":"x"})"}}), ""},
      {"title null is none", object({{"title", "null"}}), ""},
      {"title empty is a text", object({{"title", R"("")"}}), "", with([](TrackV2& t) { t.title = ""; })},
      {"duration integer reads as double", object({{"duration", "200"}}), "",
       with([](TrackV2& t) { t.duration = 200.0; })},
      {"size -0 is 0", object({{"size", "-0"}}), "", with([](TrackV2& t) { t.size = 0; })},
      {"size at the u64 maximum", object({{"size", "18446744073709551615"}}), "",
       with([](TrackV2& t) { t.size = std::numeric_limits<std::uint64_t>::max(); })},
      {"version at the i32 minimum", object({{"version", "-2147483648"}}), "",
       with([](TrackV2& t) { t.version = std::numeric_limits<std::int32_t>::min(); })},
      {"bitrate at the u32 maximum", object({{"bitrate", "4294967295"}}), "",
       with([](TrackV2& t) { t.bitrate = 4294967295u; })},
      {"array form of 16", k16, ""},
      {"array form with optionals", R"(["i","n","r","a",1,2,"h","",1.5,"mp3",128,"t","ar","al","scanned",2])",
       "", with([](TrackV2& t) {
         // Array positions 8 to 13 hold duration, format, bitrate, title, artist and album.
         t.duration = 1.5;
         t.format = "mp3";
         t.bitrate = 128;
         t.title = "t";
         t.artist = "ar";
         t.album = "al";
       })},

      {"null", "null", "expected struct TrackV2"},
      {"a string", R"("x")", "expected struct TrackV2"},
      {"empty object", "{}", "missing field `id`"},
      {"ID is not id", object({{"id", "-"}, {"ID", R"("i")"}}), "missing field `id`"},
      {"only version missing", object({{"version", "-"}}), "missing field `version`"},
      {"acoustId missing", object({{"acoustId", "-"}}), "missing field `acoustId`"},
      {"acoustId null", object({{"acoustId", "null"}}), "invalid type: null"},
      {"name a number", object({{"name", "5"}}), "invalid type: integer `5`"},
      {"size fraction", object({{"size", "1.5"}}), "invalid type: floating point"},
      {"size 1.0", object({{"size", "1.0"}}), "invalid type: floating point"},
      {"size exponent", object({{"size", "1e3"}}), "invalid type: floating point"},
      {"size negative", object({{"size", "-1"}}), "invalid value: integer `-1`"},
      {"size a string", object({{"size", R"("5")"}}), "invalid type: string"},
      {"size null", object({{"size", "null"}}), "invalid type: null"},
      {"size beyond u64", object({{"size", "18446744073709551616"}}), "u64"},
      {"lastModified fraction", object({{"lastModified", "2.5"}}), "invalid type: floating point"},
      {"version beyond i32", object({{"version", "2147483648"}}), "i32"},
      {"version fraction", object({{"version", "2.0"}}), "invalid type: floating point"},
      {"bitrate beyond u32", object({{"bitrate", "4294967296"}}), "u32"},
      {"bitrate negative", object({{"bitrate", "-1"}}), "invalid value: integer `-1`"},
      {"duration a string", object({{"duration", R"("3")"}}), "invalid type: string"},
      {"title a number", object({{"title", "1"}}), "invalid type: integer `1`"},
      {"key twice", R"({"name":"x",)" + object({}).substr(1), "duplicate field `name`"},
      {"duration null then duration", R"({"duration":null,)" + object({{"duration", "1"}}).substr(1),
       "duplicate field `duration`"},
      {"version twice at the end", object({}).substr(0, object({}).size() - 1) + R"(,"version":3})",
       "duplicate field `version`"},
      {"array of 15", R"(["i","n","r","a",1,2,"h","",null,null,null,null,null,null,"scanned"])",
       "invalid length 15, expected struct TrackV2 with 16 elements"},
      {"empty array", "[]", "invalid length 0, expected struct TrackV2 with 16 elements"},
      {"array of 17", R"(["i","n","r","a",1,2,"h","",null,null,null,null,null,null,"scanned",2,3])", "*"},
      {"array with a wrong type",
       R"(["i","n","r","a","1",2,"h","",null,null,null,null,null,null,"scanned",2])", "invalid type: string"},
      {"array with a none required",
       R"(["i","n","r","a",1,2,"h",null,null,null,null,null,null,null,"scanned",2])", "invalid type: null"},
      {"unknown member malformed", object({{"extra", "[1,}"}}), "*"},
      {"cut off", object({}).substr(0, 40), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().text();
      EXPECT_EQ(*t, c.expected);
    } else {
      // track_v2_debug_text(*t) is only evaluated when the assertion fails, that is when t holds a
      // record.
      ASSERT_FALSE(t.has_value()) << track_v2_debug_text(*t);
      if (c.error != "*") {
        EXPECT_NE(t.error().message.find(c.error), std::string::npos) << t.error().text();
      }
      EXPECT_NE(t.error().text().find(" at line 1 column "), std::string::npos) << t.error().text();
    }
  }
}

// Indices match the array-form positions; fingerprint, which neither form carries, and near-miss
// spellings have none.
TEST(TrackFieldIndex, KeysInMemberOrder) {
  const char* keys[] = {"id",       "name",     "relPath",  "absPath", "size",    "lastModified",
                        "fileHash", "acoustId", "duration", "format",  "bitrate", "title",
                        "artist",   "album",    "source",   "version"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(track_v2_field_index(keys[i]), i) << keys[i];
  for (const char* other : {"fingerprint", "ID", "rel_path", "", "versions"}) {
    EXPECT_EQ(track_v2_field_index(other), std::nullopt) << other;
  }
}

// Unlike a round trip, cloning keeps the fingerprint; the copy must own new storage, so its
// buffers differ and growing the copy leaves the original's three codes and its title unchanged.
TEST(CloneTrack, DeepCopyIncludingCodes) {
  const TrackV2 original = full();
  TrackV2 copy = clone_track(original);
  EXPECT_EQ(copy, original);
  ASSERT_TRUE(copy.fingerprint.has_value());
  EXPECT_NE(copy.fingerprint->data(), original.fingerprint->data());
  EXPECT_NE(copy.title->data(), original.title->data());
  copy.fingerprint->push_back(7);
  copy.title->append("x");
  EXPECT_EQ(original.fingerprint->size(), 3u);
  EXPECT_EQ(*original.title, "line\nbreak\ttab\x01\x1f");
}

}  // namespace
}  // namespace audiary::records
