/*
 * Tests the JSON writer against the Value type's own dump. emit walks a Value and replays it
 * through the Writer's calls, so that compact output (indent 0) and indented output (indent 2) can
 * be compared with dump() and dump(2). Other tests cover raw fragments, escaping by
 * append_json_string, ascii_json's escaping of non-ASCII text, rejection of invalid UTF-8 on every
 * writing path, the text chosen for doubles and that it reads back bit for bit, and a parse
 * followed by to_compact. Writer failures are read after the calls through ok() and error().
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace audiary::json {
namespace {

// Emits a value through the writer's own calls, so that both layouts can be checked.
void emit(Writer& w, const Value& v) {
  // Unsigned and signed integers go to u64 and i64 separately, so the extreme values in the last
  // test value keep their exact digits. The default branch writes null.
  switch (v.type()) {
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        emit(w, item);
      }
      w.end_object();
      break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& item : v) emit(w, item);
      w.end_array();
      break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: w.f64(v.get<double>()); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    default: w.null(); break;
  }
}

std::string written(const Value& v, int indent) {
  std::string out;
  Writer w(out, indent);
  emit(w, v);
  // EXPECT_TRUE records a failure without stopping, so the text is still returned for comparison.
  EXPECT_TRUE(w.ok()) << w.error();
  return out;
}

TEST(JsonWriter, LayoutsMatchTheReferenceDumps) {
  const std::vector<Value> values = {
      Value(nullptr),
      Value(true),
      Value("x"),
      Value::object(),
      Value::array(),
      Value::parse(R"({"libraryRoot":"C:\\Music"})"),
      Value::parse(R"({"libraryRoot":null})"),
      Value::parse(R"({"b":1,"a":[1,-2,[],{},[[]],{"x":{}}],"c":{"d":"e/f","g":[true,false,null]}})"),
      Value::parse(R"([[1,[2,[3,[4]]]],{"k":[{"a":0.5},{"b":-2.25}]}])"),
      Value::parse(R"(["quote\" back\\ slash/ tab\t nl\n cr\r bs\b ff\f \u0001 \u001f \u007f","中文 🎵 é"])"),
      Value::parse(R"({"big":18446744073709551615,"neg":-9223372036854775808,"d":[1.0,1e21,1e-7,123456789.125]})"),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(written(v, 0), v.dump());
    EXPECT_EQ(written(v, 2), v.dump(2));
    // to_compact returns an expected result, and the dereference assumes that it succeeded.
    EXPECT_EQ(*to_compact(v), v.dump());
  }
}

TEST(JsonWriter, SettingsLayoutBytes) {
  std::string out;
  Writer w(out, 2);
  w.begin_object();
  w.key("libraryRoot");
  w.string("C:\\Music");
  w.end_object();
  // With indent 2 a space follows the colon, and the backslash in the path is written doubled.
  EXPECT_EQ(out, "{\n  \"libraryRoot\": \"C:\\\\Music\"\n}");
}

TEST(JsonWriter, RawValuesTakeTheirPlace) {
  std::string out;
  Writer w(out, 2);
  w.begin_array();
  w.raw(R"({"a":1})");
  w.raw("2");
  w.end_array();
  // Raw text is put in unchanged and is not reindented, while the commas and newlines around it
  // still follow the layout.
  EXPECT_EQ(out, "[\n  {\"a\":1},\n  2\n]");
  std::string compact;
  Writer c(compact);
  c.begin_object();
  c.key("t");
  c.raw("[1]");
  c.key("u");
  c.null();
  c.end_object();
  EXPECT_EQ(compact, R"({"t":[1],"u":null})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"a/b", R"("a/b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    // The prefix shows that append_json_string appends to its output without clearing it.
    std::string out = "prefix";
    EXPECT_TRUE(append_json_string(out, c.in));
    EXPECT_EQ(out, "prefix" + c.out);
  }
}

// Each character above U+007F becomes its escape (a surrogate pair above U+FFFF); everything else,
// escapes already there included, is left as it was, and the text reads back as the same value.
TEST(JsonWriter, AsciiJsonKeepsTheValue) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {R"({"a":[1,2.5,true,null]})", R"({"a":[1,2.5,true,null]})"},
      {"\"\xC3\xA9\"", R"("\u00e9")"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87 Latin\"", R"("\u4e2d\u6587 Latin")"},
      {"\"\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF\"", R"("\ud83c\udfb5\udbff\udfff")"},
      {"\"\xE2\x80\xA8\xEF\xBB\xBF\x7f\"", "\"\\u2028\\ufeff\x7f\""},
      {R"({"k\u00e9\"\\":"\n\u0001"})", R"({"k\u00e9\"\\":"\n\u0001"})"},
      {"{\"\xE6\xAD\x8C\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\"}",
       R"({"\u6b4c":"\u0080\u07ff\u0800\uffff\ud800\udc00"})"},
  };
  // Runs of ASCII read a word at a time, with a character ending each at every offset within one;
  // and text that is Chinese throughout, which outgrows the room first set aside.
  for (std::size_t lead = 0; lead < 20; ++lead) {
    const std::string run(lead, 'x');
    cases.push_back({"\"" + run + "\xE4\xB8\xAD" + run + "\"", "\"" + run + "\\u4e2d" + run + "\""});
  }
  std::string chinese = "\"";
  std::string escaped = "\"";
  for (int k = 0; k < 3000; ++k) {
    chinese += "\xE6\xAD\x8C";
    escaped += "\\u6b4c";
  }
  cases.push_back({chinese + "\"", escaped + "\""});
  for (const auto& c : cases) {
    const std::string ascii = ascii_json(c.in);
    EXPECT_EQ(ascii, c.out) << c.in;
    // Parsing both texts and comparing the results checks that the escaping kept the value.
    auto before = parse_value(c.in);
    auto after = parse_value(ascii);
    ASSERT_TRUE(before.has_value() && after.has_value()) << c.in;
    EXPECT_EQ(*before, *after) << c.in;
  }
}

TEST(JsonWriter, InvalidUtf8Fails) {
  const std::vector<std::string> bad = {
      "\xFF", "a\x80", "\xC3", "\xC3(", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "ok\xE4\xB8",
  };
  for (const auto& s : bad) {
    SCOPED_TRACE(testing::PrintToString(s));
    std::string out = "kept";
    // On failure append_json_string leaves its output exactly as it was.
    EXPECT_FALSE(append_json_string(out, s));
    EXPECT_EQ(out, "kept");

    std::string w_out;
    Writer w(w_out);
    w.begin_array();
    w.string("fine");
    // The valid string before it does not hide the error, and a bad key fails in the same way, as
    // does to_compact of a Value that holds the string.
    w.string(s);
    w.end_array();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "invalid UTF-8 in string");

    std::string k_out;
    Writer k(k_out);
    k.begin_object();
    k.key(s);
    k.null();
    k.end_object();
    EXPECT_EQ(k.error(), "invalid UTF-8 in string");

    Value v = Value::object();
    v["x"] = Value::array({1, s});
    auto compact = to_compact(v);
    ASSERT_FALSE(compact);
    EXPECT_EQ(compact.error(), "invalid UTF-8 in string");
  }
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  // Integral values keep ".0" so they read back as floating point. Values are written in full up
  // to 1e15 and in exponent form from 1e16, and small values switch to an exponent between 1.5e-5
  // and 1e-7. Exponents are signed and have at least two digits. NaN and both infinities become
  // null.
  const std::vector<Case> cases = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {215.0, "215.0"},
      {180.0, "180.0"},
      {1e-7, "1e-07"},
      {123456789.125, "123456789.125"},
      {1e21, "1e+21"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {1.5e-5, "0.000015"},
      {240.00000000000003, "240.00000000000003"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_double(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriter, DoublesReadBackBitForBit) {
  // The seed is fixed so that a failure repeats. The first half are durations in the given range,
  // and the second half are arbitrary bit patterns, with non-finite values dropped.
  std::mt19937_64 gen(20240601);
  std::uniform_real_distribution<double> durations(0.0, 7200.0);
  std::vector<double> values;
  for (int i = 0; i < 20000; ++i) values.push_back(durations(gen));
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(gen());
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double d : values) {
    std::string out;
    append_json_double(out, d);
    Reader r(out);
    auto back = r.f64();
    ASSERT_TRUE(back) << out;
    // Comparing bits instead of values also separates -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d)) << out;
    ASSERT_TRUE(r.finish());
  }
}

TEST(JsonWriter, ValueRoundTrip) {
  const std::string text =
      R"({"cmd":"x","args":{"z":1,"a":[-1,0.5,"\u00e9",null,true,{}],"n":18446744073709551615,"f":180.0}})";
  auto v = parse_value(text);
  ASSERT_TRUE(v) << v.error().text();
  // Member order is kept, integers stay integers and doubles keep their fraction.
  EXPECT_EQ(*to_compact(*v), R"({"cmd":"x","args":{"z":1,"a":[-1,0.5,"é",null,true,{}],"n":18446744073709551615,"f":180.0}})");
}

}  // namespace
}  // namespace audiary::json
