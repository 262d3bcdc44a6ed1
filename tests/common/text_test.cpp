#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace audiary::text {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;  // expected lossy_utf8 output
};

// Validity and the maximal-subpart replacement, case by case.
const Utf8Case kUtf8Cases[] = {
    {"", true, ""},
    {"plain ascii", true, "plain ascii"},
    {"a\0b"s, true, "a\0b"s},                    // NUL is a valid character
    {"\xC3\xA9", true, "\xC3\xA9"},               // U+00E9
    {"\xE4\xB8\xAD", true, "\xE4\xB8\xAD"},       // U+4E2D
    {"\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},  // U+1F3B5
    {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},       // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", true, "\xEE\x80\x80"},       // U+E000, just above them
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last scalar value
    // Overlong forms: the lead byte (or lead + first byte) alone cannot start a valid sequence.
    {"\xC0\xAF", false, R + R},
    {"\xC1\xBF", false, R + R},
    {"\xE0\x80\xAF", false, R + R + R},
    {"\xE0\x9F\xBF", false, R + R + R},
    {"\xF0\x8F\xBF\xBF", false, R + R + R + R},
    // Surrogates, encoded directly.
    {"\xED\xA0\x80", false, R + R + R},
    {"\xED\xBF\xBF", false, R + R + R},
    {"x\xED\xB0\x80y", false, "x" + R + R + R + "y"},
    // Beyond U+10FFFF, and bytes that never occur in UTF-8.
    {"\xF4\x90\x80\x80", false, R + R + R + R},
    {"\xF5\x80\x80\x80", false, R + R + R + R},
    {"\xFE\xFF", false, R + R},
    // Lone continuation bytes.
    {"\x80", false, R},
    {"a\xBF\xBF" "b", false, "a" + R + R + "b"},
    // Truncated sequences: each valid prefix is one maximal subpart.
    {"\xE4\xB8", false, R},
    {"\xF0\x9F\x8E", false, R},
    {"\xE4\xB8x", false, R + "x"},
    {"\xF0\x9F\x8E\xE4\xB8\xAD", false, R + "\xE4\xB8\xAD"},
    {"\xC3", false, R},
    // The worked example of the Unicode standard's "maximal subpart" practice.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
     "a" + R + R + R + "b" + R + "c" + R + R + "d"},
};

TEST(Utf8, ValidityAndLossyConversion) {
  for (const auto& c : kUtf8Cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    const std::string lossy = lossy_utf8(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy));
    // The code-point decoder applies the same replacement rule.
    EXPECT_EQ(from_code_points(to_code_points(c.bytes)), c.lossy);
  }
}

TEST(Utf8, PathWithInvalidBytesBecomesText) {
  const std::filesystem::path p("/music/\xD6\xDC/a\xFF.mp3");  // GBK bytes, not UTF-8
  EXPECT_EQ(path_to_text(p), "/music/" + R + R + "/a" + R + ".mp3");
  EXPECT_EQ(path_to_text("/music/\xE5\x91\xA8.mp3"), "/music/\xE5\x91\xA8.mp3");
}

TEST(Utf8, CodePointsRoundTripAtEncodingBoundaries) {
  const std::u32string cps = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  const std::string utf8 = from_code_points(cps);
  EXPECT_EQ(utf8, "\0\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                  "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s);
  EXPECT_EQ(to_code_points(utf8), cps);
}

TEST(Utf8, UnencodableCodePointsBecomeReplacement) {
  // A surrogate or a value beyond U+10FFFF must never produce invalid UTF-8.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out = "x";
    append_utf8(out, cp);
    EXPECT_EQ(out, "x" + R) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Trim, UsesTheUnicodeWhiteSpaceProperty) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80music\xE3\x80\x80", "music"},         // U+3000 ideographic space
      {"\xC2\xA0music\xC2\x85", "music"},                 // U+00A0, U+0085
      {"\xE2\x80\xA8music\xE2\x80\xA9", "music"},         // U+2028, U+2029
      {"\xE2\x80\x8Bmusic\xE2\x80\x8B", "\xE2\x80\x8Bmusic\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xEF\xBB\xBFmusic", "\xEF\xBB\xBFmusic"},         // U+FEFF is not White_Space either
      {" \xE5\x91\xA8 \xE6\x9D\xB0 ", "\xE5\x91\xA8 \xE6\x9D\xB0"},  // inner space kept
      {"\xFF music \xFF", "\xFF music \xFF"},             // invalid bytes are kept untouched
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Control, DecodedCharactersNotBytes) {
  const struct {
    std::string in;
    bool control;
  } cases[] = {
      {"", false},
      {"Track 01", false},
      {"a\0b"s, true},
      {"a\tb", true},
      {"a\x1F", true},
      {"\x7F", true},
      {"\xC2\x85", true},   // U+0085 (C1)
      {"\xC2\x9F", true},   // U+009F, last C1
      {"\xC2\xA0", false},  // U+00A0
      // The continuation bytes 0x80..0x9F of ordinary characters are not C1 controls.
      {"\xE4\xB8\x80\xE4\xB8\x9F", false},  // U+4E00 U+4E1F
  };
  for (const auto& c : cases) EXPECT_EQ(contains_control(c.in), c.control) << testing::PrintToString(c.in);
}

TEST(Control, EscapedForOneLogLine) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"/music/你好 a.mp3", "/music/你好 a.mp3"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      // A forged second line stays on the first.
      {"x.mp3\n[music-server] Serving file '/etc/passwd'", "x.mp3\\n[music-server] Serving file '/etc/passwd'"},
      {"\x1B[2J\x7F"s + "\0"s, "\\u001b[2J\\u007f\\u0000"},
      {"\xC2\x85\xC2\x9F\xC2\xA0", "\\u0085\\u009f\xC2\xA0"},  // C1 escaped, U+00A0 kept
      {"\xE4\xB8\x80", "\xE4\xB8\x80"},                      // continuation bytes are not C1
      {"a\xFF\xC2", "a\xEF\xBF\xBD\xEF\xBF\xBD"},            // invalid bytes become U+FFFD
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Case, LowerAsciiLeavesOtherBytesAlone) {
  EXPECT_EQ(to_lower_ascii("MP3 FLAC ogg"), "mp3 flac ogg");
  EXPECT_EQ(to_lower_ascii("\xC3\x84Z"), "\xC3\x84z");  // U+00C4 stays as it is
}

TEST(Case, LowerUnicodeIsTheFullRootMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x84\xC3\x96", "\xC3\xA4\xC3\xB6"},                    // Ä Ö
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ becomes two characters
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},        // ΣΑΣ: final sigma
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                              // full-width Ａ
      {"\xE2\x80\x93\xE3\x80\x80", "\xE2\x80\x93\xE3\x80\x80"},          // U+2013 and U+3000 stay
      {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                            // an invalid byte becomes U+FFFD
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace audiary::text
