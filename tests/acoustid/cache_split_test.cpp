// fingerprints.json read in pieces: whatever the pieces' size, a file reads to the same entries as
// the one-by-one strict reader, and a fault reads with the same text, line and column.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "acoustid/cache_entries.hpp"
#include "acoustid/fingerprint_cache.hpp"
#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

// The reader as it always was: streaming, entry by entry, a few bytes at a time.
class TrickleSource final : public json::Source {
 public:
  // Wraps the text without copying it, so the string passed in must outlive the source; one_by_one
  // keeps it alive for the whole read.
  explicit TrickleSource(std::string_view text) : text_(text) {}
  // Hands out at most seven bytes per call, whatever the capacity, so tokens and entries are split
  // across reads at many points; once the text is used up it returns 0. For 20 bytes and a large
  // buffer the calls give 7, 7, 6, then 0.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, std::size_t{7}, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string_view text_;
  // Bytes handed out so far; never beyond text_.size(), since each read takes at most what
  // remains.
  std::size_t at_ = 0;
};

// Entries read, or the error text.
struct Outcome {
  // Empty whenever error is set: both readers' outcomes drop the entries they had read before a
  // fault, so failing cases compare by error text alone.
  std::vector<FingerprintData> entries;
  std::string error;
};

// Compares every member the writer stores; duration is compared exactly, because both readers must
// parse the same digits to the same double.
bool same(const FingerprintData& a, const FingerprintData& b) {
  return a.abs_path == b.abs_path && a.acoust_id == b.acoust_id && a.fingerprint == b.fingerprint &&
         a.duration == b.duration && a.file_hash == b.file_hash;
}

bool same(const Outcome& a, const Outcome& b) {
  // The size check comes first because std::equal with three iterators walks b only as far as a's
  // length.
  return a.error == b.error && a.entries.size() == b.entries.size() &&
         std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(),
                    [](auto& x, auto& y) { return same(x, y); });
}

// The reference outcome comes from the strict streaming reader fed seven bytes at a time. finish()
// runs only after a successful read and rejects anything after the top-level value (the "trailing
// characters" case); a failed read's error is carried into the same status, so either kind of
// fault yields one text.
Outcome one_by_one(const std::string& text) {
  TrickleSource source(text);
  json::Reader r(source);
  auto cache = read_fingerprint_cache(r);
  json::Status done = cache ? r.finish() : json::Status(std::unexpected(cache.error()));
  // Entries read before the fault are dropped, as in_pieces drops them.
  if (!done) return {{}, done.error().text()};
  return {std::move(cache->fingerprints), {}};
}

class CacheSplitTest : public ::testing::Test {
 protected:
  // The cache file lives in the _data folder under the root given to for_each_fingerprint_entry,
  // so that folder must exist before in_pieces writes the file.
  void SetUp() override { stdfs::create_directory(dir_ / "_data"); }
  // Puts the piece size back to 0 so a size set by one test never carries into the next.
  void TearDown() override { detail::cache_testing::set_piece_bytes(0); }

  // Writes the text as the cache file, sets the piece size and reads through the piece-wise
  // reader, moving each entry out of the reference the callback is given.
  Outcome in_pieces(const std::string& text, std::size_t piece) {
    write_bytes(dir_.path() / "_data" / "fingerprints.json", text);
    detail::cache_testing::set_piece_bytes(piece);
    Outcome out;
    auto read = for_each_fingerprint_entry(dir_.path(),
                                           [&](FingerprintData& e) { out.entries.push_back(std::move(e)); });
    // Entries already collected are discarded here, matching one_by_one.
    if (!read) return {{}, read.error()};
    // The count the reader returns must equal the number of callbacks it made.
    EXPECT_EQ(*read, out.entries.size());
    return out;
  }

  // Every piece size from one byte to more than the file, against the one-by-one reader.
  void expect_as_one_by_one(const std::string& name, const std::string& text, std::size_t want_entries,
                            bool want_error) {
    // The reference is itself checked against the case's stated count and error, so a case cannot
    // pass just because both readers go wrong the same way.
    const Outcome want = one_by_one(text);
    EXPECT_EQ(want.entries.size(), want_entries) << name;
    EXPECT_EQ(!want.error.empty(), want_error) << name << ": " << want.error;
    // Small sizes split tokens and entries at many offsets, 64 and 300 hold a few entries per
    // piece, and 0 is the value TearDown restores.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13},
                              std::size_t{64}, std::size_t{300}, std::size_t{0}}) {
      const Outcome got = in_pieces(text, piece);
      EXPECT_TRUE(same(got, want)) << name << ", pieces of " << piece << " bytes: got " << got.entries.size()
                                   << " entries, error \"" << got.error << "\"; want " << want.entries.size()
                                   << ", \"" << want.error << "\"";
    }
  }

  // A fresh folder for each test, used as the library root.
  TempDir dir_;
};

FingerprintData entry(std::string path, std::vector<std::uint32_t> codes, std::string hash = "h") {
  // Fields in declaration order: path, a fixed 16-character acoust_id, the codes, a duration of
  // 215.5 and the hash.
  return {std::move(path), "0123456789abcdef", std::move(codes), 215.5, std::move(hash)};
}

// The file as the program writes it.
std::string written(const std::vector<FingerprintData>& entries) {
  FingerprintCache cache;
  // A fixed last_updated makes the same entries always write the same text.
  cache.last_updated = 1700000000000;
  cache.fingerprints = entries;
  std::string out;
  // The sink appends each chunk and reports success; the EXPECT below catches a writer failure,
  // which would leave a partial text.
  auto w = write_fingerprint_cache(cache, [&](std::string_view s) -> std::expected<void, std::string> {
    out += s;
    return {};
  });
  EXPECT_TRUE(w.has_value());
  return out;
}

// Entry i gets (i*7)%23 codes: 0 for i = 0, 21 for i = 3, 5 for i = 4. Each code is (i*31 + k*977)
// % 32768, so below 32768; for i = 1, k = 1 it is 1008. Paths are /music/<i>.mp3, which edit()
// uses as anchors.
std::vector<FingerprintData> several(std::size_t n) {
  std::vector<FingerprintData> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> codes;
    for (std::size_t k = 0; k < (i * 7) % 23; ++k)
      codes.push_back(static_cast<std::uint32_t>((i * 31 + k * 977) % 32768));
    out.push_back(entry("/music/" + std::to_string(i) + ".mp3", codes));
  }
  return out;
}

// `text` with the first `from` after `after` replaced by `to`.
std::string edit(std::string text, const std::string& after, const std::string& from, const std::string& to) {
  // The search for `from` starts at the first `after`, so anchoring on "/music/33.mp3" changes
  // text in that entry or later, never an earlier one; the EXPECT names the `from` that was not
  // found.
  const auto at = text.find(from, text.find(after));
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST_F(CacheSplitTest, ReadsAsOneByOne) {
  // Forty entries make a file long enough that faults placed near its end fall many pieces in, so
  // line and column must be counted correctly across every earlier piece.
  const std::string many = written(several(40));
  // A path whose text holds what a split could mistake for structure: brackets, braces, escaped
  // quotes and backslashes, an escaped line break followed by what opens an entry.
  const std::string tricky = written({entry("/m/a\"},\n    {\"abs_path\": [\\\"", {1, 2}),
                                      entry("/m/]}]\\", {3}), entry("/m/中文 ♪.flac", {4})});
  struct Case {
    std::string name;
    std::string text;
    // Entries the reference reader must return; 0 for every failing case, since a fault drops what
    // was read.
    std::size_t entries;
    // Whether the reference reader must fail.
    bool error;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0, true},
      {"white space only", " \n ", 0, true},
      {"no members", "{}", 0, true},
      {"empty array", R"({"version":1,"last_updated":5,"fingerprints":[]})", 0, false},
      {"empty array over lines", "{\"version\":1,\"last_updated\":5,\"fingerprints\":[\n\n  ]\n}", 0, false},
      {"one entry", written({entry("/a", {7})}), 1, false},
      {"one entry without codes", written({entry("/a", {})}), 1, false},
      {"many entries", many, 40, false},
      {"strings that look like structure", tricky, 3, false},
      {"CRLF line breaks",
       [&] {
         std::string t;
         // Every \n of a written file becomes \r\n, so both readers must take \r as white space
         // and count lines alike.
         for (char c : written(several(5))) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(),
       5, false},
      {"array forms", "[1, 5, [\n  [\"/a\", \"x\", [1, 2], 3.5],\n  [\"/b\", \"y\", [], 0]\n]]", 2, false},
      {"members after the array",
       "{\"fingerprints\": [\n  {\"abs_path\": \"/a\", \"acoust_id\": \"x\", \"fingerprint\": "
       "[1], \"duration\": 1}\n],\n\"version\": 1,\n\"last_updated\": 5}",
       1, false},
      {"members in any order, unknown ones, a null hash",
       "{\"version\":1,\"last_updated\":5,\"fingerprints\":[\n"
       "  {\"duration\": 1e2, \"extra\": {\"k\": [\n{\"nested\": 1}\n]}, \"fingerprint\": [0, -0, "
       "4294967295],\n"
       "   \"file_hash\": null, \"acoust_id\": \"x\", \"abs_path\": \"/a\\u00e9\"},\n"
       "  {\"abs_path\": \"/b\", \"acoust_id\": \"y\", \"fingerprint\": [\n5\n], \"duration\": 0.25}\n]}",
       2, false},
      {"a lone leading line that opens an object inside an entry",
       edit(many, "/music/20.mp3", "\"fingerprint\"", "\"more\": [\n    {\"x\": 1}],\n      \"fingerprint\""),
       40, false},
      // Faults late in the file: text, line and column as the one-by-one reader gives them.
      {"a negative code late", edit(many, "/music/33.mp3", "[\n", "[\n        -1,\n"), 0, true},
      {"a fraction late", edit(many, "/music/36.mp3", "215.5", "215.5e"), 0, true},
      {"a code beyond 32 bits late", edit(many, "/music/37.mp3", "[\n", "[\n        4294967296,\n"), 0, true},
      {"a leading zero late", edit(many, "/music/38.mp3", "[\n", "[\n        01,\n"), 0, true},
      {"a duplicate key late",
       edit(many, "/music/35.mp3", "\"acoust_id\"", "\"abs_path\": \"/z\",\n      \"acoust_id\""), 0, true},
      {"a missing member late", edit(many, "/music/34.mp3", "\"duration\": 215.5,", ""), 0, true},
      {"invalid UTF-8 late", edit(many, "/music/39.mp3", "39.mp3", "39\xff.mp3"), 0, true},
      {"a raw line break in a string late", edit(many, "/music/30.mp3", "30.mp3", "30\n.mp3"), 0, true},
      {"a missing comma between entries", edit(many, "/music/25.mp3", "},\n    {", "}\n    {"), 0, true},
      {"a trailing comma", edit(many, "/music/39.mp3", "}\n  ]", "},\n  ]"), 0, true},
      {"a stray value between entries", edit(many, "/music/25.mp3", "},\n    {", "},\n    7,\n    {"), 0,
       true},
      {"a duplicate member after the array", many.substr(0, many.size() - 1) + ",\n  \"version\": 2\n}", 0,
       true},
      {"a duplicate member on the line of the array's end",
       edit(many, "/music/39.mp3", "\n  ]\n}", "\n  ], \"version\": 2}"), 0, true},
      {"two entries on a line, the second faulty",
       "{\"version\":1,\"last_updated\":5,\"fingerprints\":[\n"
       "  {\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1],\"duration\":1},\n"
       "  {\"abs_path\":\"/b\",\"acoust_id\":\"x\",\"fingerprint\":[1],\"duration\":1}, "
       "{\"abs_path\":\"/c\",\"acoust_id\":\"x\",\"fingerprint\":[1],\"duration\":true}\n]}",
       0, true},
      {"trailing characters", many + "\n x", 0, true},
      {"a byte-order mark", "\xEF\xBB\xBF" + many, 0, true},
      {"truncated inside the last entry", many.substr(0, many.size() - 40), 0, true},
      {"truncated after a comma", many.substr(0, many.find("{", many.find("/music/39.mp3") - 40)), 0, true},
  };
  // Each case is checked against the reference, then read at every piece size.
  for (const auto& c : cases) expect_as_one_by_one(c.name, c.text, c.entries, c.error);
}

// Exhaustive over a small file whose second path holds an escaped quote and backslash: every
// prefix, then every byte swapped for each of five stray characters, each read in several piece
// sizes against the reference.
TEST_F(CacheSplitTest, EveryTruncationAndEveryStrayByteReadsAsOneByOne) {
  const std::string text = written({entry("/a", {1, 22}), entry("/b\\\"", {}), entry("/c", {333})});
  // n stops one short of the full length, so each cut is a true truncation; n = 0 gives the empty
  // file.
  for (std::size_t n = 0; n < text.size(); ++n) {
    const std::string cut = text.substr(0, n);
    const Outcome want = one_by_one(cut);
    for (std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{0}}) {
      EXPECT_TRUE(same(in_pieces(cut, piece), want))
          << "cut at " << n << ", pieces of " << piece << ": " << want.error;
    }
  }
  for (std::size_t n = 0; n < text.size(); ++n) {
    for (char stray : {'x', '}', ',', '"', '\n'}) {
      std::string t = text;
      // Replacing instead of inserting keeps every later byte at its offset, so a single byte is
      // the only change.
      t[n] = stray;
      const Outcome want = one_by_one(t);
      for (std::size_t piece : {std::size_t{1}, std::size_t{9}}) {
        EXPECT_TRUE(same(in_pieces(t, piece), want))
            << "byte " << n << " as '" << stray << "', pieces of " << piece << ": " << want.error;
      }
    }
  }
}

// Where the fast parse takes an entry, it takes what the strict reader takes, with the same values.
TEST(CacheFastEntry, AcceptsOnlyWhatTheStrictReaderReadsAlike) {
  // Ten well-formed entries come first; every later text must be declined by the fast parse or,
  // where taken, read alike by the strict reader.
  const std::vector<std::string> entries = {
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1,2],"duration":215})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[],"duration":0.1,"file_hash":"h"})",
      R"({ "duration" : 1e3 , "fingerprint" : [ 0 , 4294967295 ] , "acoust_id" : "" , "abs_path" : "é" })",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1.5E-3,"file_hash":null})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":12345678901234567890123})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":0})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[12345678,99999999,123456789,7,10,100,1000000],"duration":1})",
      // Separators between codes that change along the list, or are too long to be taken whole.
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n    3,\n 4, 5,6 ,7],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\r\n  2,\r\n  3\r\n],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n                    2,\n                    3],"
      "\"duration\":1}",
      // Not for the fast parse, or faults: the strict reader decides.
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":-1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[-0],"duration":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[01],"duration":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[4294967296],"duration":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1.0],"duration":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1,],"duration":1})",
      // The same faults after a run of codes with one separator.
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  -3],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  03],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  3.5],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  4294967296],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  ],\"duration\":1}",
      "{\"abs_path\":\"/a\",\"acoust_id\":\"x\",\"fingerprint\":[1,\n  2,\n  3,\n  ,4],\"duration\":1}",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":01})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1e999})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1,})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1]})",
      R"({"abs_path":"/a","abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1})",
      R"({"abs_path":"\u002fa","acoust_id":"x","fingerprint":[1],"duration":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1,"other":1})",
      R"({"abs_path":"/a","acoust_id":"x","fingerprint":[1],"duration":1,"file_hash":nul})",
      "{\"abs_path\":\"/\xed\xa0\x80\",\"acoust_id\":\"x\",\"fingerprint\":[1],\"duration\":1}",
      "{\"abs_path\":\"/\xc0\xaf\",\"acoust_id\":\"x\",\"fingerprint\":[1],\"duration\":1}",
      R"(["/a","x",[1],1])",
  };
  // How many texts the fast parse accepted.
  std::size_t taken = 0;
  for (const auto& text : entries) {
    FingerprintData fast;
    // fast_entry gives the number of bytes it consumed, or 0 when it declines and leaves the text
    // to the strict reader.
    const std::size_t n = detail::fast_entry(text, fast);
    json::Reader r(text);
    // The strict reader runs on every text, taken or not.
    auto strict = read_fingerprint_data(r);
    if (n == 0) continue;
    ++taken;
    ASSERT_TRUE(strict.has_value()) << text << ": " << strict.error().text();
    // The fast parse must stop exactly where the strict reader stops, at the end of the object.
    EXPECT_EQ(n, r.offset()) << text;
    EXPECT_TRUE(same(fast, *strict)) << text;
  }
  // Exactly ten: every well-formed entry at the top must be taken, and any later text taken as
  // well would raise the count.
  EXPECT_EQ(taken, 10u) << "the well-formed entries at the top go the fast way";
}

}  // namespace
}  // namespace audiary::acoustid
