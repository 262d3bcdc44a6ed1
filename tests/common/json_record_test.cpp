/*
 * Tests the record reader by describing a sample record as a table of fields, each with a key, a
 * required flag and a function that reads that member from a Reader into the record. read_sample
 * runs read_record and then finish, and turns either the filled record or the error text into one
 * line, so each table case compares a single string. Further tests cover records nested in
 * sequences, maps built with read_map, array length rules through read_record_of_length, lists
 * appended by read_list, and the optional_* readers. Errors are checked through message alone, or
 * through text(), which adds "at line L column C".
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace audiary::json {
namespace {

// A small record with the shapes the program's records have: texts, integers, optionals.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  // duration and title stay nullopt when the key is absent or given as null, and describe prints
  // that as none.
  std::optional<double> duration;
  std::optional<std::string> title;
  std::int32_t version = 0;
};

// Each reader pulls one value of its kind from the Reader and passes its error on unchanged, so
// the position in the error is the one the Reader reported.
Status read_name(Reader& r, Sample& s) {
  auto v = r.string();
  if (!v) return std::unexpected(v.error());
  s.name = std::move(*v);
  return {};
}
Status read_size(Reader& r, Sample& s) {
  auto v = r.u64();
  if (!v) return std::unexpected(v.error());
  s.size = *v;
  return {};
}
// optional_f64 turns JSON null into nullopt; read_name uses r.string(), where null fails with
// "expected a string".
Status read_duration(Reader& r, Sample& s) {
  auto v = optional_f64(r);
  if (!v) return std::unexpected(v.error());
  s.duration = *v;
  return {};
}
Status read_title(Reader& r, Sample& s) {
  auto v = optional_string(r);
  if (!v) return std::unexpected(v.error());
  s.title = std::move(*v);
  return {};
}
Status read_version(Reader& r, Sample& s) {
  auto v = r.i32();
  if (!v) return std::unexpected(v.error());
  s.version = *v;
  return {};
}

// Table order is declaration order: it decides which missing field is reported first and which
// element of the array form goes to which member. The bool marks a field as required, so only
// duration and title may be left out.
const std::array<Field<Sample>, 5> kSampleFields{{
    {"name", true, &read_name},
    {"size", true, &read_size},
    {"duration", false, &read_duration},
    {"title", false, &read_title},
    {"version", true, &read_version},
}};

// std::to_string prints six decimals, so a duration of 180 shows as 180.000000. The title is
// quoted so that an empty title ("") differs from none.
std::string describe(const Sample& s) {
  std::string out = s.name + "|" + std::to_string(s.size) + "|";
  out += s.duration ? std::to_string(*s.duration) : "none";
  out += "|";
  out += s.title ? "\"" + *s.title + "\"" : "none";
  out += "|" + std::to_string(s.version);
  return out;
}

// finish runs only after the record has read without error, and it reports any text left after the
// record, as in the case with "{...} {}".
std::string read_sample(std::string_view text) {
  Reader r(text);
  Sample s;
  if (auto st = read_record(r, s, "struct Sample", kSampleFields); !st) return st.error().text();
  if (auto st = r.finish(); !st) return st.error().text();
  return describe(s);
}

// Object form: members may come in any order, and null or absent optionals both end as none.
TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","size":5,"version":2})", "a|5|none|none|2"},
      {R"({"version":2,"title":"t","size":5,"duration":180,"name":"a"})", "a|5|180.000000|\"t\"|2"},
      {R"({"name":"a","size":5,"version":2,"title":null,"duration":null})", "a|5|none|none|2"},
      {R"({"name":"a","size":5,"version":2,"title":""})", "a|5|none|\"\"|2"},
      // Keys are compared after unescaping; unknown members are skipped whatever they hold.
      {R"({"n\u0061me":"a","size":5,"version":2})", "a|5|none|none|2"},
      {R"({"name":"a","fingerprint":[1,2,{"x":[null]}],"size":5,"Name":7,"version":2})", "a|5|none|none|2"},
      {R"({"name":"a","extra":[1,2,,"size":5,"version":2})", "expected value at line 1 column 26"},
      // A field given twice fails, also when the first value was null.
      {R"({"name":"a","name":"b","size":5,"version":2})", "duplicate field `name` at line 1 column 19"},
      {R"({"title":null,"name":"a","size":5,"version":2,"title":"x"})", "duplicate field `title` at line 1 column 54"},
      // The first missing required field in declaration order.
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"version":2,"name":"a"})", "missing field `size` at line 1 column 24"},
      {R"({"name":"a","size":5,"ID":1})", "missing field `version` at line 1 column 28"},
      // Wrong kinds of value.
      {R"({"name":null,"size":5,"version":2})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","size":1.5,"version":2})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":-1,"version":2})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":5,"version":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 41"},
      {R"({"name":"a","size":5,"version":2,"duration":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 47"},
      // Array form: every field in declaration order, optional ones as null.
      {R"(["a",5,null,null,2])", "a|5|none|none|2"},
      {R"(["a",5,200,"t",-3])", "a|5|200.000000|\"t\"|-3"},
      {R"(["a",5,null,null])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 17"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["a",5,null,null,2,0])", "trailing characters at line 1 column 19"},
      {R"(["a",5,null,null,2,])", "trailing comma at line 1 column 20"},
      {R"([5,"a",null,null,2])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      // Anything else is the wrong type for the record.
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      // The record is one whole value.
      {R"({"name":"a","size":5,"version":2} {})", "trailing characters at line 1 column 35"},
      {R"({"name":"a","size":5,"version":2)", "EOF while parsing an object at line 1 column 32"},
  };
  // SCOPED_TRACE adds the input text to any failure, so the failing case can be found in the
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_sample(c.text), c.expected);
  }
}

// A record whose only field is optional, used to check the singular "element" wording.
struct One {
  std::optional<std::string> root;
};

TEST(JsonRecord, SingleFieldArrayLengthWording) {
  // The array form still wants one element per field even though root is optional, so [] fails
  // with a length error instead of reading as nullopt.
  static const std::array<Field<One>, 1> fields{{{"root", false, [](Reader& r, One& o) -> Status {
                                                   auto v = optional_string(r);
                                                   if (!v) return std::unexpected(v.error());
                                                   o.root = *v;
                                                   return {};
                                                 }}}};
  Reader r("[]");
  One o;
  auto s = read_record(r, o, "struct One", fields);
  ASSERT_FALSE(s);
  // message holds the wording without the position that text() adds.
  EXPECT_EQ(s.error().message, "invalid length 0, expected struct One with 1 element");
}

// The third element lacks name, so read_sequence stops there. Column 65 is its closing brace,
// which is where a missing field is reported, just as {} reports at column 2.
TEST(JsonRecord, RecordsInsideSequences) {
  Reader r(R"([{"name":"a","size":1,"version":2},["b",2,null,null,2],{"size":3}])");
  std::vector<Sample> got;
  auto s = read_sequence(r, [&](Reader& x) -> Status {
    Sample one;
    if (auto st = read_record(x, one, "struct Sample", kSampleFields); !st) return st;
    got.push_back(std::move(one));
    return {};
  });
  ASSERT_FALSE(s);
  // One bad record fails the whole list.
  EXPECT_EQ(s.error().text(), "missing field `name` at line 1 column 65");
  // The first two records were already pushed before the failure, so the callback's side effects
  // are not undone.
  EXPECT_EQ(got.size(), 2u);

  Reader wrong(R"({"a":1})");
  // skip would accept any element. The failure comes from read_sequence finding an object where it
  // wants an array.
  auto t = read_sequence(wrong, [](Reader& x) { return x.skip(); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid type: map, expected a sequence");
}

TEST(JsonRecord, MapsKeepTheLaterOfRepeatedKeys) {
  Reader r(R"({"x":[1,2],"y":[],"x":[3]})");
  std::map<std::string, std::vector<std::uint64_t>> index;
  // read_map hands each key and a Reader placed at its value to the callback. Unlike record
  // fields, a repeated key is not rejected here, and insert_or_assign keeps the later "x", so x
  // ends as [3].
  auto s = read_map(r, [&](std::string key, Reader& x) -> Status {
    std::vector<std::uint64_t> positions;
    if (auto st = read_sequence(x, [&](Reader& e) -> Status {
          auto v = e.u64();
          if (!v) return std::unexpected(v.error());
          positions.push_back(*v);
          return {};
        });
        !st) {
      return st;
    }
    index.insert_or_assign(std::move(key), std::move(positions));
    return {};
  });
  ASSERT_TRUE(s) << s.error().text();
  // finish succeeds, which shows that read_map consumed the whole object.
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index["x"], std::vector<std::uint64_t>{3});
  EXPECT_TRUE(index["y"].empty());

  Reader wrong("[]");
  auto t = read_map(wrong, [](std::string, Reader& x) { return x.skip(); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid type: sequence, expected a map");
}

TEST(JsonRecord, RecordsOfLengthTable) {
  struct Case {
    const char* text;
    std::size_t min;
    // longer picks how an array with more elements than fields fails. Trailing reports trailing
    // characters, while Counted reports the whole count (7 in the last array case).
    LongerArray longer;
    const char* error;  // empty: reads
  };
  // An array shorter than min fails with the full field count in the message: one element against
  // a min of 2 still says 5 elements. Any length from min up to the field count reads.
  const Case cases[] = {
      {R"(["a",1,null,"t",2])", 2, LongerArray::Trailing, ""},
      {R"(["a",1])", 2, LongerArray::Trailing, ""},
      {R"(["a"])", 2, LongerArray::Counted, "invalid length 1, expected struct Sample with 5 elements"},
      {R"(["a",1])", 5, LongerArray::Counted, "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["a",1,null,"t",2,3])", 5, LongerArray::Trailing, "trailing characters"},
      {R"(["a",1,null,"t",2,3,[4]])", 5, LongerArray::Counted, "invalid length 7, expected fewer elements in array"},
      // The object form is the shared record walk whatever the length rules.
      {R"({"name":"a","size":1,"version":2,"extra":0})", 5, LongerArray::Counted, ""},
      {R"({"name":"a"})", 0, LongerArray::Counted, "missing field `size`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Reader r(c.text);
    Sample s;
    // In object form min and longer do not apply, but required fields are still enforced: a min of
    // 0 still fails on the missing size.
    auto st = read_record_of_length(r, s, "struct Sample", kSampleFields, c.min, c.longer);
    if (*c.error == '\0') {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(s.name, "a");
      EXPECT_EQ(s.size, 1u);
      EXPECT_TRUE(r.finish());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.error);
    }
  }
}

TEST(JsonRecord, ListsAppendEveryElementUntilTheFirstBadOne) {
  // read_list appends to the vector it is given, so the 7 already there stays first.
  std::vector<std::uint32_t> codes{7};
  Reader r("[1, 2, 3]");
  ASSERT_TRUE(read_list(r, codes, [](Reader& x) { return x.u32(); }));
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{7, 1, 2, 3}));

  std::vector<std::uint32_t> partial;
  Reader bad("[1, -2, 3]");
  // After -2 fails, the 1 read before it stays in partial.
  auto s = read_list(bad, partial, [](Reader& x) { return x.u32(); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid value: integer `-2`, expected u32");
  EXPECT_EQ(partial, std::vector<std::uint32_t>{1});

  Reader wrong("{}");
  // partial is reused, and {} fails before any element is appended.
  auto t = read_list(wrong, partial, [](Reader& x) { return x.u32(); });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "invalid type: map, expected a sequence");
}

TEST(JsonRecord, OptionalReaders) {
  {
    // The optional readers turn null into nullopt and give back a number that is in range. Values
    // out of range or of the wrong kind still fail, as they do with the plain readers.
    Reader r("[null, 5, 4294967296, \"s\", 1.5]");
    ASSERT_TRUE(r.begin_array());
    // next_element dereferences to true while another element remains, and the Reader then stands
    // at that element.
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*optional_u32(r), std::nullopt);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*optional_u64(r), 5u);
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(optional_u32(r).error().message, "invalid value: integer `4294967296`, expected u32");
  }
  {
    Reader r("\"s\"");
    EXPECT_EQ(optional_f64(r).error().message, "invalid type: string \"s\", expected f64");
  }
  {
    // "nul" is cut short, so the error reports the end of input rather than a type mismatch.
    Reader r("nul");
    EXPECT_EQ(optional_string(r).error().message, "EOF while parsing a value");
  }
}

}  // namespace
}  // namespace audiary::json
