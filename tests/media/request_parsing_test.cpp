/*
 * Table tests for the request-parsing helpers: percent decoding, query-string splitting, single
 * Range header parsing against a known file size, and file-extension to MIME lookup. Each table
 * pairs an input with the exact expected output and prints the input on failure, so a failing row
 * names itself. The rows pin edge behaviour, such as a malformed escape falling back to raw text,
 * or a range being refused rather than clamped.
 */
#include "media/request_parsing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace audiary::media {
namespace {

// A malformed escape passes through as text. In %%41 the first % is kept and %41 then decodes to
// A, and %00 decodes to a real NUL byte in the result.
TEST(PercentDecode, Table) {
  struct Case {
    std::string raw, decoded;
  } cases[] = {
      {"C%3A%5CMusic%5Ca%20b.mp3", "C:\\Music\\a b.mp3"},
      {"%2fhome%2Fme", "/home/me"},  // either letter case
      {"a+b.mp3", "a+b.mp3"},        // no form decoding
      {"%E4%BD%A0.mp3", "\xE4\xBD\xA0.mp3"},
      {"%FF.mp3", "%FF.mp3"},        // not UTF-8 once decoded: the raw text
      {"%E4%BD.mp3", "%E4%BD.mp3"},  // a cut sequence as well
      {"x%4", "x%4"},
      {"%4", "%4"},
      {"%zz%", "%zz%"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.raw), c.decoded) << c.raw;
}

// Only the text after the first ? is parsed, so a later ? stays in a value. Pieces split on &,
// empty pieces are skipped, each piece splits at its first =, and a target with no query or an
// empty one gives an empty map.
TEST(ParseQueryString, Table) {
  struct Case {
    std::string target;
    QueryMap expected;
  } cases[] = {
      {"/music?path=C%3A%5CMusic%5Ca%20b.mp3", {{"path", "C:\\Music\\a b.mp3"}}},
      {"/music?path=a&path=b", {{"path", "b"}}},  // a later duplicate replaces the value
      {"/music?x&path=a", {{"path", "a"}}},       // a piece without "=" is skipped
      {"/music?=a", {{"", "a"}}},
      {"/music?path=a=b", {{"path", "a=b"}}},
      {"/music?p%61th=x", {{"path", "x"}}},  // keys are decoded too
      {"/music?path=a?b", {{"path", "a?b"}}},
      {"/music?path=", {{"path", ""}}},
      {"/music?&&path=1&", {{"path", "1"}}},
      {"/music?a=1&b=%FF", {{"a", "1"}, {"b", "%FF"}}},
      {"/music", {}},
      {"/music?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.target), c.expected) << c.target;
}

// With 1000 bytes the last index is 999: open or too-large ends clamp to 999, and a suffix -N
// gives the last N bytes (-100 gives 900 to 999). A suffix at or past the file size gives all of
// it. Outer blanks are trimmed and one + sign is allowed. A start at 1000, a start after the end,
// inner spaces, Bytes, several ranges, -0 and numbers past 2^64 - 1 are all refused.
TEST(ParseRangeHeader, TruthTableForAThousandBytes) {
  using R = std::optional<ByteRange>;
  const R none;
  struct Case {
    std::string value;
    R expected;
  } cases[] = {
      {"bytes=0-", ByteRange{0, 999}},
      {"  bytes=0-99  ", ByteRange{0, 99}},
      {"\tbytes=0-99\r\n", ByteRange{0, 99}},
      {"bytes=+5-+9", ByteRange{5, 9}},
      {"bytes=990-5000", ByteRange{990, 999}},
      {"bytes=999-999", ByteRange{999, 999}},
      {"bytes=5-", ByteRange{5, 999}},
      {"bytes=-100", ByteRange{900, 999}},
      {"bytes=-1000", ByteRange{0, 999}},
      {"bytes=-5000", ByteRange{0, 999}},
      {"bytes=0-18446744073709551615", ByteRange{0, 999}},
      {"bytes=1000-", none},
      {"bytes=5-3", none},
      {"bytes= 5-9", none},
      {"bytes=5 -9", none},
      {"Bytes=0-9", none},
      {"bytes=0-1,5-6", none},
      {"bytes=abc", none},
      {"bytes=-", none},
      {"bytes=-0", none},
      {"bytes=--5", none},
      {"bytes=++5-9", none},
      {"bytes=+-9", none},
      {"bytes=0-+", none},
      {"bytes=99999999999999999999-", none},
      {"bytes=0-99999999999999999999", none},
      {"bytes=-99999999999999999999", none},
      {"bytes=0", none},
      {"bytes", none},
      {"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, 1000), c.expected) << c.value;
}

// With size 0 there is no last byte, so every form, suffixes included, gives nullopt.
TEST(ParseRangeHeader, EmptyFileHasNoRange) {
  for (const char* v : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-100"}) {
    EXPECT_EQ(parse_range_header(v, 0), std::nullopt) << v;
  }
}

// For one byte the only range is 0-0: a suffix of 5 clamps to it, and a start of 1 is past the
// end.
TEST(ParseRangeHeader, OneByteFile) {
  EXPECT_EQ(parse_range_header("bytes=0-", 1), (ByteRange{0, 0}));
  EXPECT_EQ(parse_range_header("bytes=-5", 1), (ByteRange{0, 0}));
  EXPECT_EQ(parse_range_header("bytes=1-", 1), std::nullopt);
}

// The extension after the last dot of the last component is matched without regard to case. A name
// that is only .mp3 counts as having no extension, while .hidden.mp3 has one. Unknown or malformed
// extensions fall back to application/octet-stream.
TEST(ContentTypeForExtension, Table) {
  struct Case {
    std::string path;
    std::string mime;
  } cases[] = {
      {"/m/song.MP3", "audio/mpeg"},
      {"/m/song.Flac", "audio/flac"},
      {"/m/a.b.ogg", "audio/ogg"},
      {"/m/lyrics.lrc", "text/plain; charset=utf-8"},
      {"/m/x.wav", "audio/wav"},
      {"/m/x.m4a", "audio/mp4"},
      {"/m/x.aac", "audio/aac"},
      {"/m/x.opus", "audio/opus"},
      {"/m/.hidden.mp3", "audio/mpeg"},
      {"/m.mp3/song", "application/octet-stream"},  // only the last component counts
      {"/m/song.mp4", "application/octet-stream"},
      {"/m/song.mpeg", "application/octet-stream"},
      {"/m/song.mp3 ", "application/octet-stream"},
      {"/m/song", "application/octet-stream"},
      {"/m/.mp3", "application/octet-stream"},
      {"/m/song.", "application/octet-stream"},
      {"/m/song.\xFF", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_extension(c.path), c.mime) << c.path;
}

}  // namespace
}  // namespace audiary::media
