/*
 * Tests a JSON reader by parsing the same text from memory and through streamed sources, and
 * checks that values, error messages and line/column positions agree. The helpers run read_value,
 * then finish, then to_compact, and fold the result into one string: either the error text or "ok
 * " followed by the compact rendering. Other tests call the pull interface directly: typed reads,
 * begin_object/next_key/next_element, peek and skip. They also check the depth and duplicate-key
 * limits, line counting across large chunks, and that an error from the source is reported at the
 * position reached.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "support/piece_source.hpp"

namespace audiary::json {
namespace {

using test_support::PieceSource;

// Gives its text and then fails, like a file whose read breaks off.
class FailingSource : public Source {
 public:
  // Holds only a view, so the text passed in must outlive the source.
  explicit FailingSource(std::string_view text) : text_(text) {}
  // The first call copies min(capacity, text size) bytes and returns that count; every later call
  // returns the error. With "[1, 2" and a large enough buffer, the reader gets 5 bytes and then
  // the failure.
  std::expected<std::size_t, std::string> read(char* buf, std::size_t capacity) override {
    if (done_) return std::unexpected(std::string("Input/output error (os error 5)"));
    done_ = true;
    const std::size_t n = std::min(capacity, text_.size());
    std::memcpy(buf, text_.data(), n);
    return n;
  }

 private:
  std::string_view text_;
  // Set by the first read, so only one read ever delivers data.
  bool done_ = false;
};

// Errors are checked in order: parse errors from read_value, then finish (which catches trailing
// text, so "1 2" fails at column 3), then rendering.
std::string outcome_of(Reader& r) {
  auto v = read_value(r);
  if (!v) return v.error().text();
  if (auto s = r.finish(); !s) return s.error().text();
  // Rendering can fail too; that outcome is prefixed "unwritable: " so it cannot be mistaken for a
  // parse error.
  auto text = to_compact(*v);
  return text ? "ok " + *text : "unwritable: " + text.error();
}

std::string outcome(std::string_view text) {
  Reader r(text);
  return outcome_of(r);
}

// The piece size is passed to PieceSource; the tests use 1 and 3 to split tokens, escapes and
// multibyte sequences across reads.
std::string streamed(std::string_view text, std::size_t piece) {
  PieceSource src(text, piece);
  Reader r(src);
  return outcome_of(r);
}

// One input text and the single outcome string all three reading modes must produce.
struct Case {
  std::string text;
  std::string expected;
};

// Reading from memory and streaming one byte (or three) at a time must agree on values and errors,
// positions included.
void expect_cases(const std::vector<Case>& cases) {
  // Each case runs three times: whole text in memory, one byte per read, and three bytes per read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.expected);
    EXPECT_EQ(streamed(c.text, 1), c.expected);
    EXPECT_EQ(streamed(c.text, 3), c.expected);
  }
}

// Columns count bytes consumed on the current line, so empty input is column 0 and "[1,]" fails at
// column 4 on the `]`. A newline starts the next line at column 0. The three leading bytes in the
// third case are not skipped as whitespace, so the error lands on the first byte.
TEST(JsonReader, SyntaxErrorsWithPositions) {
  expect_cases({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,]", "expected value at line 1 column 2"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"'a'", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"[1,\r\n\t2 3]", "expected `,` or `]` at line 2 column 4"},
      {"[]\n \n", "ok []"},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n", "ok {\"a\":[1,2]}"},
  });
}

// Integer literals stay integers while they fit u64 or i64; past that they become doubles. "-0"
// renders as 0 but "-0.0" keeps its sign. Underflow gives 0.0, while overflow is an error
// positioned at the end of the literal (column 5 for "1e400"). A fault inside a literal points at
// the offending byte, and a literal cut short by EOF reports EOF.
TEST(JsonReader, Numbers) {
  expect_cases({
      {"0", "ok 0"},
      {"-0", "ok 0"},
      {"-0.0", "ok -0.0"},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      // Beyond 64 bits an integer literal is a double.
      {"18446744073709551616", "ok 1.8446744073709552e+19"},
      {"-9223372036854775809", "ok -9.223372036854776e+18"},
      {"1.5", "ok 1.5"},
      {"1E2", "ok 100.0"},
      {"1e-2", "ok 0.01"},
      {"25e+1", "ok 250.0"},
      {"1e-400", "ok 0.0"},
      {"1e400", "number out of range at line 1 column 5"},
      // Exponents at the ends of 64 bits still tell overflow from underflow.
      {"11e9223372036854775807", "number out of range at line 1 column 22"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"0.01e-9223372036854775808", "ok 0.0"},
      {"-0.01e-99999999999999999999", "ok -0.0"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[1x]", "expected `,` or `]` at line 1 column 3"},
  });
}

// Escapes are decoded and surrogate pairs are combined into one code point. A lone leading
// surrogate is only reported once the next character or escape shows no trailing half follows. Raw
// control bytes are rejected, and UTF-8 is validated byte by byte: "\xC3" followed by a quote
// fails at column 3, where the sequence breaks.
TEST(JsonReader, Strings) {
  expect_cases({
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"(ok "a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u4e2d")", "ok \"A\xC3\xA9\xE4\xB8\xAD\""},
      {R"("\uD83D\uDE00")", "ok \"\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"(ok "\u0000")"},
      {"\"\xE4\xB8\xAD\xF0\x9F\x8E\xB5\"", "ok \"\xE4\xB8\xAD\xF0\x9F\x8E\xB5\""},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\ud800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {std::string("\"\0\"", 3), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\x7F\"", "ok \"\x7F\""},
      {"\"\xFF\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\x80\"", "invalid UTF-8 at line 1 column 2"},
      {"\"\xC3\"", "invalid UTF-8 at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid UTF-8 at line 1 column 2"},          // overlong '/'
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 at line 1 column 3"},      // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 3"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 3"},  // above U+10FFFF
      {"\"\xE4\xB8", "EOF while parsing a string at line 1 column 3"},
      // Keys are strings like any other.
      {"{\"\\u0061\":1}", "ok {\"a\":1}"},
      {"{\"\xFF\":1}", "invalid UTF-8 at line 1 column 3"},
  });
}

// Each case calls one typed read on a fresh Reader. Errors name what was found and what was
// expected, positioned at the end of the offending token: "1.0" fails at column 3, and a container
// fails at its opening bracket. "-0" is accepted as u64 0, and literals too large for u64 are
// shown in their double form.
TEST(JsonReader, TypedReads) {
  struct TypedCase {
    const char* kind;
    std::string text;
    std::string expected;
  };
  const std::vector<TypedCase> cases = {
      {"u64", "5", "5"},
      {"u64", "-0", "0"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"u64", "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"u64", "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"u64", "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"u64", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"u64", "1e21", "invalid type: floating point `1000000000000000000000.0`, expected u64 at line 1 column 4"},
      {"u64", "-1.5e-7", "invalid type: floating point `-0.00000015`, expected u64 at line 1 column 7"},
      {"u64", "null", "invalid type: null, expected u64 at line 1 column 4"},
      {"u64", "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"u64", " [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
      {"u64", "{}", "invalid type: map, expected u64 at line 1 column 1"},
      {"u64", "\"a\\\"b\\n\\u0001\"", "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64 at line 1 column 14"},
      {"u64", "x", "expected value at line 1 column 1"},
      {"u64", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"u32", "4294967295", "4294967295"},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"u32", "-3", "invalid value: integer `-3`, expected u32 at line 1 column 2"},
      {"i32", "-2147483648", "-2147483648"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"f64", "5", "5.000000"},
      {"f64", "-2.5e1", "-25.000000"},
      {"f64", "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 3"},
      {"string", "\"\"", ""},
      {"string", "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"string", "null", "invalid type: null, expected a string at line 1 column 4"},
      {"boolean", "false", "0"},
      {"boolean", "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"null", "null", "null"},
      {"null", "false", "invalid type: boolean `false`, expected unit at line 1 column 5"},
      {"object", "[]", "invalid type: sequence, expected a map at line 1 column 1"},
      {"array", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
  };
  // Strings pass through unchanged; everything else goes through std::to_string, so f64 5 shows as
  // "5.000000" and boolean false as "0".
  auto show = [](auto&& v) -> std::string {
    if (!v) return v.error().text();
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return *v;
    } else {
      return std::to_string(*v);
    }
  };
  // For calls returning only a Status, success shows the given label instead of a value.
  auto status = [](const Status& s, std::string ok) { return s ? ok : s.error().text(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    const std::string k = c.kind;
    std::string got;
    // At most one branch matches a kind; an unknown kind would leave got empty.
    if (k == "u64") got = show(r.u64());
    if (k == "u32") got = show(r.u32());
    if (k == "i32") got = show(r.i32());
    if (k == "i64") got = show(r.i64());
    if (k == "f64") got = show(r.f64());
    if (k == "string") got = show(r.string());
    if (k == "boolean") got = show(r.boolean());
    if (k == "null") got = status(r.null(), "null");
    if (k == "object") got = status(r.begin_object(), "object");
    if (k == "array") got = status(r.begin_array(), "array");
    EXPECT_EQ(got, c.expected);
  }
}

// Non-negative integers, including -0, are stored as unsigned and negative integers as signed. Any
// fraction, exponent or value past 64 bits is stored as floating point.
TEST(JsonReader, NumberKindsAreKept) {
  auto v = parse_value(R"([0, -0, 7, -7, 7.0, 1e2, 18446744073709551616])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_unsigned());
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), -7);
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
}

// next_key and next_element return an expected wrapping a yes/no: the outer layer is the error,
// and an empty or false inner value means the current container has closed. Each close returns
// control to the enclosing container, which is why the key calls after the inner arrays and
// objects continue the outer object.
TEST(JsonReader, PullInterfaceWalksContainers) {
  Reader r(R"( {"a": [1, {"b": null}], "c": "d", "e": {}} )");
  ASSERT_TRUE(r.begin_object());
  auto k = r.next_key();
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, "a");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  EXPECT_EQ(*r.u64(), 1u);
  ASSERT_TRUE(*r.next_element());
  // peek reports the kind of the next value without consuming it, so skip can still pass over the
  // whole inner object.
  EXPECT_EQ(*r.peek(), Kind::Object);
  ASSERT_TRUE(r.skip());
  EXPECT_FALSE(*r.next_element());
  auto c = r.next_key_view();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(**c, "c");
  EXPECT_EQ(*r.string(), "d");
  k = r.next_key();
  EXPECT_EQ(**k, "e");
  ASSERT_TRUE(r.begin_object());
  // This closes the empty object under "e"; the next call closes the outer object, and finish then
  // confirms only whitespace remains.
  EXPECT_FALSE(*r.next_key());
  k = r.next_key();
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);
  EXPECT_TRUE(r.finish());
}

// skip checks syntax, trailing commas, key types, escapes and UTF-8 even though it keeps nothing.
// An empty expectation means skip and finish both succeeded.
TEST(JsonReader, SkipValidatesWhatItSkips) {
  const std::vector<Case> cases = {
      {R"({"a":[1,2,{"b":[true,false,null,"x"]}],"c":{}} 5)", "trailing characters at line 1 column 48"},
      {R"([[[]],[{}]])", ""},
      {R"([1,{"a":2,}])", "trailing comma at line 1 column 11"},
      {R"([1,[2,]])", "trailing comma at line 1 column 7"},
      {R"({"a":[}])", "expected value at line 1 column 7"},
      {R"([{"a":1]])", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"([1e400])", ""},  // magnitude is not checked when nothing is kept
      {R"(["\ud800"])", "lone leading surrogate in hex escape at line 1 column 9"},
      {"[\"\xFF\"]", "invalid UTF-8 at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Piece 0 selects the in-memory Reader (the PieceSource is built but unused); piece 1 streams
    // byte by byte.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      PieceSource src(c.text, piece);
      auto r = piece == 0 ? std::make_unique<Reader>(std::string_view(c.text)) : std::make_unique<Reader>(src);
      auto s = r->skip();
      // finish runs only after a successful skip, so trailing text such as the " 5" in the first
      // case is caught here.
      if (s) s = r->finish();
      EXPECT_EQ(s ? "" : s.error().text(), c.expected);
    }
  }
}

// 100000 levels alternating arrays and objects, far past the 128-level value limit, so skip must
// keep no per-level recursion.
TEST(JsonReader, DeepNestingIsSkippedWithoutRecursion) {
  constexpr std::size_t kDepth = 100000;
  std::string text;
  for (std::size_t i = 0; i < kDepth; ++i) text += (i % 2 == 0) ? "[" : "{\"k\":";
  text += "0";
  // The closing loop runs i from kDepth-1 down to 0, matching each closer to the opener built at
  // the same i.
  for (std::size_t i = kDepth; i-- > 0;) text += (i % 2 == 0) ? "]" : "}";
  {
    Reader r(text);
    EXPECT_TRUE(r.skip());
    EXPECT_TRUE(r.finish());
  }
  {
    PieceSource src(text, 7);
    Reader r(src);
    EXPECT_TRUE(r.skip());
    EXPECT_TRUE(r.finish());
  }
  // A mismatched bracket at the bottom is still found.
  const std::string broken = std::string(kDepth, '[') + "}" + std::string(kDepth - 1, ']');
  Reader r(broken);
  auto s = r.skip();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "expected value at line 1 column 100001");
}

// 128 nested arrays parse; the 129th `[`, at column 129, exceeds the limit. Objects count toward
// the same limit.
TEST(JsonReader, ValueDepthIsLimited) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_value(nested(128)));
  auto v = parse_value(nested(129));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
  auto deep = parse_value(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_value(objects).error().message, "recursion limit exceeded");
}

TEST(JsonReader, DuplicateKeysInValuesFail) {
  expect_cases({
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
      {R"({"a":null,"b":{"a":1},"a":null})", "duplicate field `a` at line 1 column 26"},
      {R"({"\u0061":1,"a":2})", "duplicate field `a` at line 1 column 16"},
      {R"([{"a":1},{"a":2}])", R"(ok [{"a":1},{"a":2}])"},
  });
  // Past the small-object search too.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Dropping big's trailing comma gives a valid 40-key object with distinct keys.
  EXPECT_TRUE(parse_value(big.substr(0, big.size() - 1) + "}"));
  // Appending "k3" to the still-open object repeats a key among the 40.
  auto dup = parse_value(big + "\"k3\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `k3`");
}

TEST(JsonReader, PositionsCountLinesAcrossChunks) {
  // More than one 64 KiB chunk of lines before the fault, read in chunks of several sizes.
  std::string text = "[\n";
  for (int i = 0; i < 20000; ++i) text += "  \"line\",\n";
  text += "  \"last\"\n  x]";
  const std::string expected = "expected `,` or `]` at line 20003 column 3";
  EXPECT_EQ(outcome(text), expected);
  // These piece sizes put chunk boundaries at many different offsets, including one smaller than
  // and one larger than 64 KiB.
  for (std::size_t piece : {1, 4096, 65536, 100000}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(streamed(text, piece), expected);
  }
}

TEST(JsonReader, LongStringsAcrossChunks) {
  // Every 1000 bytes a three-byte UTF-8 sequence overwrites three of the 'a's, so multibyte
  // characters are spread through the string.
  std::string big(200000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 1000) big.replace(i, 3, "\xE4\xB8\xAD");
  const std::string text = "[\"" + big + "\\n\\u00e9\"]";
  const std::string expected = "ok [\"" + big + "\\n\xC3\xA9\"]";
  EXPECT_EQ(outcome(text), expected);
  EXPECT_EQ(streamed(text, 65535), expected);
  EXPECT_EQ(streamed(text, 1), expected);
}

// The source delivers "[1, 2" and then fails; the reader reports the source's message at column 5,
// the position it had reached.
TEST(JsonReader, SourceFailureIsReported) {
  FailingSource src("[1, 2");
  Reader r(src);
  auto v = read_value(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "Input/output error (os error 5) at line 1 column 5");
}

}  // namespace
}  // namespace audiary::json
