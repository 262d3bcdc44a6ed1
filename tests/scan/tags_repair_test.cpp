// The text side of tag reading: control characters, the mojibake test, the repair and its log lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scan/tags/read_tags.hpp"

namespace audiary::scan {
namespace {

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Repaired {
  std::string text;
  std::vector<std::string> log;
};

Repaired repair(std::string_view candidate, std::string_view field = "title") {
  testing::internal::CaptureStderr();
  std::string text = repair_candidate_text(candidate, field, "/music/a.mp3");
  return {std::move(text), lines_of(testing::internal::GetCapturedStderr())};
}

TEST(ReplaceControlChars, ControlRangesBecomeSpacesOthersPass) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string("a\0b", 3), "a b"},
      {"\x01\x08", "  "},
      {"\t\n\r", "\t\n\r"},
      {"\x0B\x0C", "  "},
      {"\x0E\x1F", "  "},
      {" ~", " ~"},
      {"\x7F", " "},
      {"x\u0080y\u0085z\u009F", "x y z "},  // C1: two bytes, one character, one space
      {"\u00A0\u00A1\u4E2D", "\u00A0\u00A1\u4E2D"},
      {"\xFF\xC2", "\xFF\xC2"},  // not UTF-8: left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_control_chars(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextLooksClean, TenTimesLatinSupplementAgainstBytes) {
  struct Case {
    const char* text;
    bool clean;
  };
  const Case cases[] = {
      {"", true},
      {"\u00D6\u00D0\u00CE\u00C4", false},  // 40 > 8
      {"Caf\u00E9", false},                 // 10 > 5
      {"Beyonc\u00E9 Knowles", true},       // 10 <= 16
      {"abcdefgh\u00E9", true},             // exactly 10 <= 10
      {"abcdefg\u00E9", false},             // 10 > 9
      {"\u00A0\u00A0", true},               // U+00A0 does not count
      {"\u00A1", false},
      {"\u00FF", false},
      {"\u0100\u0100", true},  // above U+00FF does not count
      {"\u5218\u5FB7\u534E", true},
  };
  for (const auto& c : cases) EXPECT_EQ(text_looks_clean(c.text), c.clean) << c.text;
}

TEST(HexDumpBytes, AppendsLowerCaseDigits) {
  std::string out = "x";
  hex_dump_bytes(std::string("\x00\xAB\x7F\xFF", 4), out);
  EXPECT_EQ(out, "x00ab7fff");
}

TEST(RepairCandidateText, GbkSuccessLogsEveryStepExactly) {
  const Repaired r = repair("\u00D6\u00D0\u00CE\u00C4");
  EXPECT_EQ(r.text, "\u4E2D\u6587");
  const std::vector<std::string> expected = {
      "[ENCODING] 检测到乱码 [title] 文件: /music/a.mp3",
      "[ENCODING] 原始文本 (len=8): \u00D6\u00D0\u00CE\u00C4",
      "[ENCODING] 字节序列 (len=4): [214, 208, 206, 196]",
      "[ENCODING] 字节序列 (hex): d6d0cec4",
      "[ENCODING] GBK解码成功 [title]: \u00D6\u00D0\u00CE\u00C4 -> \u4E2D\u6587",
  };
  EXPECT_EQ(r.log, expected);
}

TEST(RepairCandidateText, UnrepairableWordComesBackAfterBothAttempts) {
  const Repaired r = repair("Caf\u00E9", "album");
  EXPECT_EQ(r.text, "Caf\u00E9");
  const std::vector<std::string> expected = {
      "[ENCODING] 检测到乱码 [album] 文件: /music/a.mp3",
      "[ENCODING] 原始文本 (len=5): Caf\u00E9",
      "[ENCODING] 字节序列 (len=4): [67, 97, 102, 233]",
      "[ENCODING] 字节序列 (hex): 436166e9",
      "[ENCODING] GBK解码失败",
      "[ENCODING] GB18030解码失败",
      "[ENCODING] 无法修复，返回原文本",
  };
  EXPECT_EQ(r.log, expected);
}

TEST(RepairCandidateText, DecodedTextThatStillLooksGarbled) {
  // 81 30 84 36 is the four-byte code of U+00A5, so the decoding is itself "garbled".
  const Repaired r = repair("\u0081" "0\u0084" "6\u00D6\u00D0");
  EXPECT_EQ(r.text, "0 6\u00D6\u00D0");  // the candidate, its C1 controls cleaned up
  ASSERT_EQ(r.log.size(), 7u);
  EXPECT_EQ(r.log[4], "[ENCODING] GBK解码后仍包含乱码: \u00A5\u4E2D");
  EXPECT_EQ(r.log[5], "[ENCODING] GB18030解码后仍包含乱码: \u00A5\u4E2D");
  EXPECT_EQ(r.log[6], "[ENCODING] 无法修复，返回原文本");
}

TEST(RepairCandidateText, OutcomeTable) {
  struct Case {
    const char* name;
    const char* candidate;
    const char* result;
    const char* last_log_line;  // nullptr: nothing is logged; control characters appear escaped
  };
  const Case cases[] = {
      {"real case 1", "\u00B0\u00AE\u00C4\u00E3\u00D2\u00BB\u00CD\u00F2\u00C4\u00EA", "\u7231\u4F60\u4E00\u4E07\u5E74",
       "[ENCODING] GBK解码成功 [title]: \u00B0\u00AE\u00C4\u00E3\u00D2\u00BB\u00CD\u00F2\u00C4\u00EA -> "
       "\u7231\u4F60\u4E00\u4E07\u5E74"},
      {"real case 2", "\u00C1\u00F5\u00B5\u00C2\u00BB\u00AA", "\u5218\u5FB7\u534E",
       "[ENCODING] GBK解码成功 [title]: \u00C1\u00F5\u00B5\u00C2\u00BB\u00AA -> \u5218\u5FB7\u534E"},
      {"real case 3", "\u00B2\u00CC\u00B4\u00BE\u00BC\u00D1", "\u8521\u6DF3\u4F73",
       "[ENCODING] GBK解码成功 [title]: \u00B2\u00CC\u00B4\u00BE\u00BC\u00D1 -> \u8521\u6DF3\u4F73"},
      {"correct Chinese stays", "\u5218\u5FB7\u534E", "\u5218\u5FB7\u534E", nullptr},
      {"one accent in sixteen bytes stays", "Beyonc\u00E9 Knowles", "Beyonc\u00E9 Knowles", nullptr},
      // C0 followed by a space is no GBK code.
      {"short Latin text that merely looks garbled", "\u00C0 la", "\u00C0 la",
       "[ENCODING] 无法修复，返回原文本"},
      {"UTF-8 behind a mark", "\u00EF\u00BB\u00BF\u00E4\u00B8\u00AD\u00E6\u0096\u0087", "\u4E2D\u6587",
       "[ENCODING] GBK解码成功 [title]: \u00EF\u00BB\u00BF\u00E4\u00B8\u00AD\u00E6\\u0096\\u0087 -> \u4E2D\u6587"},
      {"UTF-16LE behind a mark", "\u00FF\u00FE-N\u0087e", "\u4E2D\u6587",
       "[ENCODING] GBK解码成功 [title]: \u00FF\u00FE-N\\u0087e -> \u4E2D\u6587"},
      // Only the low byte of a character above U+00FF is kept: U+4E01 gives 01, a control.
      {"high characters lose their upper bits", "\u00D6\u00D0\u4E01", "\u4E2D",
       "[ENCODING] GBK解码成功 [title]: \u00D6\u00D0\u4E01 -> \u4E2D\\u0001"},
      {"repaired text is cleaned up", "\u00D6\u00D0 \t \u00CE\u00C4", "\u4E2D \u6587",
       "[ENCODING] GBK解码成功 [title]: \u00D6\u00D0 \\t \u00CE\u00C4 -> \u4E2D \\t \u6587"},
  };
  for (const auto& c : cases) {
    const Repaired r = repair(c.candidate);
    EXPECT_EQ(r.text, c.result) << c.name;
    if (!c.last_log_line) {
      EXPECT_TRUE(r.log.empty()) << c.name;
    } else {
      ASSERT_FALSE(r.log.empty()) << c.name;
      EXPECT_EQ(r.log.back(), c.last_log_line) << c.name;
    }
  }
}

// Accented Latin whose bytes form GBK pairs stays as it is; Chinese beside Latin is still repaired.
TEST(RepairCandidateText, TakesOnlyAGbkReadingThatReadsAsChinese) {
  struct Case {
    const char* candidate;
    const char* result;
  };
  const Case cases[] = {
      // One accented letter with the ASCII letter after it: F3 67, C9 63, FC 6C, E1 73, ...
      {"J\u00F3ga", "J\u00F3ga"},
      {"\u00C9chelle", "\u00C9chelle"},
      {"M\u00FCller", "M\u00FCller"},
      {"M\u00E1s", "M\u00E1s"},
      {"\u00C7a va", "\u00C7a va"},
      {"R\u00F3s", "R\u00F3s"},
      {"Bj\u00F6rk", "Bj\u00F6rk"},
      {"Stra\u00DFe", "Stra\u00DFe"},
      {"\u00D3lafur", "\u00D3lafur"},
      {"Dvo\u0159\u00E1k", "Dvo\u0159\u00E1k"},  // U+0159 gives the byte 59, an ASCII letter
      // Runs of two: between Latin letters, or made with ASCII letters beside one.
      {"H\u00E9l\u00E8ne", "H\u00E9l\u00E8ne"},
      {"P\u00E9r\u00E9grine", "P\u00E9r\u00E9grine"},
      {"\u00C9l\u00E9gie", "\u00C9l\u00E9gie"},
      {"Can\u00E7\u00E3o", "Can\u00E7\u00E3o"},
      {"A\u00E7\u00FAcar", "A\u00E7\u00FAcar"},
      // GBK Chinese beside Latin letters, and traditional characters that take an ASCII trail byte.
      {"K\u00B8\u00E8\u00D6\u00AE\u00CD\u00F5", "K\u6B4C\u4E4B\u738B"},           // K歌之王
      {"\u00CE\u00D2Love\u00C4\u00E3", "\u6211Love\u4F60"},                        // 我Love你
      {"T\u00D0\u00F4", "T\u6064"},                                                // T恤
      {"\u00BF\u00A8\u00C0\u00ADOK", "\u5361\u62C9OK"},                            // 卡拉OK
      {"\u00CF\u00EB\u00C4\u00E3(Live)", "\u60F3\u4F60(Live)"},                    // 想你(Live)
      {"\u008F\u0088\u008CW\u00D3\u00D1", "\u5F35\u5B78\u53CB"},                   // 張學友
  };
  for (const auto& c : cases) {
    const Repaired r = repair(c.candidate);
    EXPECT_EQ(r.text, c.result) << c.candidate;
    ASSERT_FALSE(r.log.empty()) << c.candidate;
    const bool repaired = std::string_view(c.candidate) != c.result;
    EXPECT_EQ(r.log.back().starts_with("[ENCODING] GBK解码成功"), repaired) << r.log.back();
    EXPECT_EQ(r.log.back() == "[ENCODING] 无法修复，返回原文本", !repaired) << r.log.back();
  }
}

TEST(RepairCandidateText, CleanUpOfCleanText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"A\tB  C\r\nD", "A B C D"},
      {"Hello\aWorld", "Hello World"},
      {"Hello \a World", "Hello World"},
      {std::string("\0", 1), ""},  // not none: an empty text
      {"\u3000A\u3000\u3000B\u3000", "A B"},
      {"A\u0085B", "A B"},
  };
  for (const auto& c : cases) {
    const Repaired r = repair(c.in);
    EXPECT_EQ(r.text, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(r.log.empty());
  }
}

}  // namespace
}  // namespace audiary::scan
