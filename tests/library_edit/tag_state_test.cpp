/*
 * Checks a library's tag state from text to disk to the page's commands. library_state_from_json
 * turns JSON text into a LibraryStateV1, and summary flattens a result into one line to compare,
 * while read_library_state_arg reads the same shape from a command argument with its own message
 * for extra array elements. library_state_to_json writes a fixed pretty layout that reads back
 * equal. The TagStateFiles fixture gives each test a fresh library folder where read_tag_state and
 * write_tag_state keep the file under _data, moving an unreadable file aside. Dispatch sends the
 * same operations through the command table, which accepts only the stored library root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json/value.hpp"
#include "host/testing/fake_app.hpp"
#include "library_edit/commands.hpp"
#include "library_edit/tag_state.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "support/temp_dir.hpp"

namespace audiary::library_edit {
namespace {

namespace stdfs = std::filesystem;

// The bare message, without the line and column that text() appends.
std::string message_of(const json::Error& e) { return e.message; }

// One line per state, enough to tell the parsed values apart.
std::string summary(const LibraryStateV1& s) {
  std::ostringstream out;
  out << "v" << s.version;
  for (const auto& g : s.tagGroups) {
    out << " G(" << g.id << "," << g.name << "," << g.order << "," << g.color;
    for (const auto& t : g.tags) out << " T(" << t.id << "," << t.groupId << "," << t.name << "," << t.color.value_or("-") << ")";
    out << ")";
  }
  for (const auto& [k, ids] : s.assignments) {
    out << " " << k << "=[";
    for (std::size_t i = 0; i < ids.size(); ++i) out << (i ? "," : "") << ids[i];
    out << "]";
  }
  return out.str();
}

TEST(TagStateReader, FileForms) {
  struct Case {
    std::string text;
    std::string expected;  // the summary, or the reader's message when it starts with "!"
  };
  // Each record may be an object with members in any order or an array in field order, and the
  // forms mix at every level; an array tag may leave out its color. Only inside assignments may a
  // key repeat. Integers must be literals that fit a signed 64-bit integer, so 1e0 counts as a
  // float and 9223372036854775808 is out of range. After the value only space, tab, CR and LF may
  // follow, so a form feed fails, and a leading byte order mark is no value.
  const Case cases[] = {
      // Accepted forms.
      {"[1,[],{}]", "v1"},
      {R"({"assignments":{},"tagGroups":[],"version":7})", "v7"},
      {R"({"version":-3,"tagGroups":[],"assignments":{}})", "v-3"},
      {R"({"version":9223372036854775807,"tagGroups":[],"assignments":{}})", "v9223372036854775807"},
      {R"({"version":1,"tagGroups":[{"id":"g","name":"N","order":2,"color":"rose","tags":[
           {"id":"a","groupId":"g","name":"A"},
           {"id":"b","groupId":"x","name":"B","color":null},
           {"id":"c","groupId":"g","name":"C","color":"#ff0000"},
           ["d","g","D"],
           ["e","g","E","teal"],
           ["f","g","F",null]]}],"assignments":{"t1":["a","zz"],"t2":[]}})",
       "v1 G(g,N,2,rose T(a,g,A,-) T(b,x,B,-) T(c,g,C,#ff0000) T(d,g,D,-) T(e,g,E,teal) T(f,g,F,-)) t1=[a,zz] t2=[]"},
      {R"([1,[["g","N",1,"slate",[]]],{"t":["a"]}])", "v1 G(g,N,1,slate) t=[a]"},
      // Unknown members are skipped whatever they hold, at every level.
      {R"({"x":{"version":[1,2]},"version":1,"tagGroups":[{"id":"g","name":"N","order":1,"color":"c","more":null,
           "tags":[{"id":"a","groupId":"g","name":"A","extra":[{"id":1}]}]}],"assignments":{},"y":"z"})",
       "v1 G(g,N,1,c T(a,g,A,-))"},
      // Inside assignments a key given twice is no error: the later list wins.
      {R"({"version":1,"tagGroups":[],"assignments":{"t":["a"],"u":["b"],"t":["c","d"]}})", "v1 t=[c,d] u=[b]"},
      {"[1,[],{}] \t\r\n", "v1"},

      // Record forms.
      {"[1,[],{},5]", "!trailing characters"},
      {"[1,[]]", "!invalid length 2, expected struct LibraryStateV1 with 3 elements"},
      {"[]", "!invalid length 0, expected struct LibraryStateV1 with 3 elements"},
      {R"([1,[["g","N",1,"c"]],{}])", "!invalid length 4, expected struct TagGroup with 5 elements"},
      {R"([1,[["g","N",1,"c",[],0]],{}])", "!trailing characters"},
      {R"([1,[["g","N",1,"c",[["a","g"]]]],{}])", "!invalid length 2, expected struct Tag with 4 elements"},
      {R"([1,[["g","N",1,"c",[["a","g","A",null,0]]]],{}])", "!trailing characters"},
      {R"({"version":1,"version":1,"tagGroups":[],"assignments":{}})", "!duplicate field `version`"},
      {R"([1,[{"id":"g","id":"h","name":"N","order":1,"color":"c","tags":[]}],{}])", "!duplicate field `id`"},
      {R"([1,[["g","N",1,"c",[{"id":"a","groupId":"g","name":"A","name":"B"}]]],{}])", "!duplicate field `name`"},
      {R"({"version":1})", "!missing field `tagGroups`"},
      {R"({"assignments":{}})", "!missing field `version`"},
      {R"([1,[{"id":"g","name":"N","order":1,"tags":[]}],{}])", "!missing field `color`"},
      {R"([1,[["g","N",1,null,[]]],{}])", "!invalid type: null, expected a string"},
      {R"([1,[["g","N",1,"c",[["a",null,"A"]]]],{}])", "!invalid type: null, expected a string"},
      {R"([1,[["g","N",1,"c",[{"id":"a","name":"A"}]]],{}])", "!missing field `groupId`"},
      {R"(["g"])", "!invalid type: string \"g\", expected i64"},
      {"5", "!invalid type: integer `5`, expected struct LibraryStateV1"},
      {R"([1,["g"],{}])", "!invalid type: string \"g\", expected struct TagGroup"},
      {R"([1,[["g","N",1,"c",[7]]],{}])", "!invalid type: integer `7`, expected struct Tag"},
      {R"([1,{},{}])", "!invalid type: map, expected a sequence"},
      {R"([1,[],[]])", "!invalid type: sequence, expected a map"},
      {R"([1,[],{"t":"a"}])", "!invalid type: string \"a\", expected a sequence"},
      {R"([1,[],{"t":[5]}])", "!invalid type: integer `5`, expected a string"},

      // Integers: literals within the signed 64-bit range.
      {"[1.0,[],{}]", "!invalid type: floating point `1.0`, expected i64"},
      {"[1e0,[],{}]", "!invalid type: floating point `1.0`, expected i64"},
      {"[9223372036854775808,[],{}]", "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"([1,[["g","N",1.5,"c",[]]],{}])", "!invalid type: floating point `1.5`, expected i64"},

      // The text around the value.
      {"\xEF\xBB\xBF[1,[],{}]", "!expected value"},
      {"[1,[],{}] x", "!trailing characters"},
      {"[1,[],{}]\f", "!trailing characters"},
      {"", "!EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto s = library_state_from_json(c.text);
    if (c.expected.starts_with("!")) {
      // The streamed text is built only when the assertion fails, that is when a value exists, so
      // summary(*s) never touches an error.
      ASSERT_FALSE(s.has_value()) << c.text << " -> " << summary(*s);
      EXPECT_EQ(message_of(s.error()), c.expected.substr(1)) << c.text;
      // text() is the message followed by its position.
      EXPECT_TRUE(s.error().text().starts_with(s.error().message + " at line ")) << s.error().text();
    } else {
      // s.error() is read only when the assertion fails, so only when there is no value.
      ASSERT_TRUE(s.has_value()) << c.text << " -> " << s.error().text();
      EXPECT_EQ(summary(*s), c.expected) << c.text;
    }
  }
}

TEST(TagStateReader, ErrorPositionPointsAtTheFault) {
  auto s = library_state_from_json("{\n  \"version\": 1,\n  \"version\": 2\n}");
  ASSERT_FALSE(s);
  // The column is the reader's business; the line must be the one of the second key.
  EXPECT_TRUE(s.error().text().starts_with("duplicate field `version` at line 3 column ")) << s.error().text();
}

// The command argument reads like the file, except for an array form with too many elements.
TEST(TagStateReader, ArgumentForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A record array with one element too many is reported as an invalid length against a smaller
  // limit, where the file reader says trailing characters; a short array and a wrong type give the
  // same messages as the file form.
  const Case cases[] = {
      {"[1,[],{}]", "v1"},
      {R"([1,[["g","N",1,"c",[["a","g","A"]]]],{"t":["a"]}])", "v1 G(g,N,1,c T(a,g,A,-)) t=[a]"},
      {"[1,[],{},5]", "!invalid length 4, expected fewer elements in array"},
      {R"([1,[["g","N",1,"c",[],0,[1]]],{}])", "!invalid length 7, expected fewer elements in array"},
      {R"([1,[["g","N",1,"c",[["a","g","A",null,0]]]],{}])", "!invalid length 5, expected fewer elements in array"},
      {"[1,[]]", "!invalid length 2, expected struct LibraryStateV1 with 3 elements"},
      {R"([1,[["g","N",1,null,[]]],{}])", "!invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    auto s = read_library_state_arg(r);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().message, c.expected.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(s.has_value()) << c.text << " -> " << s.error().text();
      EXPECT_EQ(summary(*s), c.expected) << c.text;
    }
  }
}

// Fills every case the writer treats specially: a tag name with a quote, a backslash, a tab,
// U+001F and a slash, a null and a set color, non-ASCII names, a negative order, a group without
// tags and an empty assignment list.
LibraryStateV1 sample_state() {
  LibraryStateV1 s;
  s.version = 1;
  s.tagGroups.push_back({"group:mood", "情绪", 1, "slate",
                         {{"mood:happy", "group:mood", "开心 \"q\"\\\t\x1f/", std::nullopt},
                          {"mood:sad", "group:mood", "悲伤", "#ff0000"}}});
  s.tagGroups.push_back({"group:empty", "空", -2, "#123456", {}});
  s.assignments["abc"] = {"mood:happy", "mood:sad"};
  s.assignments["def"] = {};
  return s;
}

TEST(TagStateWriter, ByteLayout) {
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"tagGroups\": [\n"
      "    {\n"
      "      \"id\": \"group:mood\",\n"
      "      \"name\": \"情绪\",\n"
      "      \"order\": 1,\n"
      "      \"color\": \"slate\",\n"
      "      \"tags\": [\n"
      "        {\n"
      "          \"id\": \"mood:happy\",\n"
      "          \"groupId\": \"group:mood\",\n"
      "          \"name\": \"开心 \\\"q\\\"\\\\\\t\\u001f/\",\n"
      "          \"color\": null\n"
      "        },\n"
      "        {\n"
      "          \"id\": \"mood:sad\",\n"
      "          \"groupId\": \"group:mood\",\n"
      "          \"name\": \"悲伤\",\n"
      "          \"color\": \"#ff0000\"\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"group:empty\",\n"
      "      \"name\": \"空\",\n"
      "      \"order\": -2,\n"
      "      \"color\": \"#123456\",\n"
      "      \"tags\": []\n"
      "    }\n"
      "  ],\n"
      "  \"assignments\": {\n"
      "    \"abc\": [\n"
      "      \"mood:happy\",\n"
      "      \"mood:sad\"\n"
      "    ],\n"
      "    \"def\": []\n"
      "  }\n"
      "}";
  auto text = library_state_to_json(sample_state());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);

  auto back = library_state_from_json(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample_state());

  // A default-built state writes version 1 with empty groups and assignments; the compact form
  // keeps the same member order without whitespace.
  EXPECT_EQ(*library_state_to_json(LibraryStateV1{}), "{\n  \"version\": 1,\n  \"tagGroups\": [],\n  \"assignments\": {}\n}");
  EXPECT_EQ(*library_state_to_compact_json(LibraryStateV1{}), R"({"version":1,"tagGroups":[],"assignments":{}})");
}

// Each test gets a fresh temporary folder whose lib subfolder is the library root; the tag state
// file lies in the root's _data folder, which no setup step creates.
class TagStateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_ / "lib").string();
    stdfs::create_directories(dir_ / "lib");
  }
  stdfs::path file() const { return tag_state_file(root_); }
  // Writes exact bytes, creating missing parent folders first.
  static void put(const stdfs::path& p, const std::string& bytes) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string get(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The names in _data, sorted, to catch files left beside the state file.
  std::vector<std::string> data_entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(stdfs::path(root_) / "_data")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  audiary::test_support::TempDir dir_{"audiary-tags"};
  std::string root_;
};

TEST_F(TagStateFiles, MissingFileIsNoStateAndCreatesNothing) {
  // An existing root without a file, a root that is not there and a root with a NUL and an x
  // appended (explicit length 2) all read as success with no state.
  for (const std::string& root : {root_, (dir_ / "no-such-library").string(), root_ + std::string("\0x", 2)}) {
    auto s = read_tag_state(root);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->has_value());
  }
  // Reading never creates the data folder or the root.
  EXPECT_FALSE(stdfs::exists(dir_ / "lib" / "_data"));
  EXPECT_FALSE(stdfs::exists(dir_ / "no-such-library"));
}

TEST_F(TagStateFiles, WriteCreatesTheDataFolderAndReadsBack) {
  const std::string root = root_;
  ASSERT_TRUE(write_tag_state(root, sample_state()));
  // The file holds exactly the pretty form from library_state_to_json.
  EXPECT_EQ(get(tag_state_file(root)), *library_state_to_json(sample_state()));
  auto back = read_tag_state(root);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, sample_state());

  // Same state, same bytes; a version the page never writes is stored as given.
  auto again = sample_state();
  ASSERT_TRUE(write_tag_state(root, again));
  EXPECT_EQ(get(tag_state_file(root)), *library_state_to_json(sample_state()));
  again.version = 7;
  ASSERT_TRUE(write_tag_state(root, again));
  EXPECT_EQ((*read_tag_state(root))->version, 7);
}

// After a scan of a folder that is gone (an unplugged disk), nothing appears at its old place.
TEST_F(TagStateFiles, MissingRootIsAnErrorAndNothingIsCreated) {
  // Writing creates only _data, inside a root that must already exist; the missing root and its
  // parents are not made.
  const std::string root = (dir_ / "unplugged" / "library").string();
  auto w = write_tag_state(root, sample_state());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "create cache dir failed: No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(dir_ / "unplugged"));
}

TEST_F(TagStateFiles, UnknownMembersAreGoneAfterTheNextWrite) {
  // legacy is dropped on reading, so the rewritten file holds only the known members, in writer
  // order.
  put(file(), R"({"version":1,"legacy":true,"tagGroups":[],"assignments":{"t":["a"]}})");
  auto s = read_tag_state(root_);
  ASSERT_TRUE(s && *s);
  ASSERT_TRUE(write_tag_state(root_, **s));
  EXPECT_EQ(get(file()), "{\n  \"version\": 1,\n  \"tagGroups\": [],\n  \"assignments\": {\n    \"t\": [\n      \"a\"\n    ]\n  }\n}");
}

TEST_F(TagStateFiles, FileSystemFaults) {
  // A folder where the file belongs: neither read nor written.
  stdfs::create_directories(file());
  // A folder at the file's path fails reading with error 21 instead of counting as no state.
  auto r = read_tag_state(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read tag state failed: Is a directory (os error 21)");
  auto w = write_tag_state(root_, sample_state());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("write tag state failed: ")) << w.error();
  EXPECT_TRUE(stdfs::is_directory(file()));
  stdfs::remove(file());

  // `_data` is a file: reading finds nothing, writing cannot create the folder.
  stdfs::remove_all(stdfs::path(root_) / "_data");
  put(stdfs::path(root_) / "_data", "x");
  // Unlike a folder in the file's place, a file named _data makes the state read as missing.
  r = read_tag_state(root_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  w = write_tag_state(root_, sample_state());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("create cache dir failed: ")) << w.error();
  // The file that blocks the folder keeps its byte.
  EXPECT_EQ(get(stdfs::path(root_) / "_data"), "x");

  // A NUL would hand the system a shorter path: refused before anything is created.
  w = write_tag_state(root_ + std::string("\0/elsewhere", 11), sample_state());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "create cache dir failed: Invalid argument (os error 22)");
}

TEST_F(TagStateFiles, DeviceInPlaceOfTheFile) {
  stdfs::create_directories(file().parent_path());
  // The state file is a link to /dev/full, which reports a full disk to every write: both
  // operations fail, the link stays, and _data holds nothing else.
  stdfs::create_symlink("/dev/full", file());
  auto r = read_tag_state(root_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read tag state failed: ")) << r.error();
  auto w = write_tag_state(root_, sample_state());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("write tag state failed: ")) << w.error();
  EXPECT_TRUE(stdfs::is_symlink(file()));
  EXPECT_EQ(data_entries(), std::vector<std::string>{"audiary.tags.v1.json"});  // no temporary file left behind
}

TEST_F(TagStateFiles, SerializeFailureWritesNothing) {
  put(file(), "[1,[],{}]");
  auto bad = sample_state();
  // A key that is not valid UTF-8 makes serializing fail, and the file still holds its earlier
  // bytes.
  bad.assignments["\xff"] = {"a"};
  auto w = write_tag_state(root_, bad);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "serialize tag state failed: invalid UTF-8 in string");
  EXPECT_EQ(get(file()), "[1,[],{}]");
}

// The page writes its state back 350 ms after every load, so an unreadable file must not stay where
// that write would land; its bytes are kept beside it.
TEST_F(TagStateFiles, CorruptFileIsMovedAsideBeforeTheErrorIsAnswered) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  // Three faults: a missing field, bytes after the value, and a byte that is not UTF-8, which
  // fails while reading rather than while parsing.
  const Case cases[] = {
      {R"({"version":1,"tagGroups":[{"id":"g"}],"assignments":{}})", "parse tag state failed: missing field `name`"},
      {"[1,[],{}] trailing", "parse tag state failed: trailing characters"},
      {"[1,[],{\"t\":[\"\xff\"]}]", "read tag state failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    put(file(), c.bytes);
    // The file operation itself only reports.
    auto plain = read_tag_state_file(root_);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with(c.prefix)) << plain.error();
    EXPECT_TRUE(stdfs::exists(file()));

    // read_tag_state reports the same error but first renames the file in the same folder to a
    // name starting audiary.tags.v1.json.corrupt-, and its message says moved aside and names the
    // new file.
    auto r = read_tag_state(root_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_NE(r.error().find("moved aside"), std::string::npos) << r.error();
    EXPECT_FALSE(stdfs::exists(file()));
    auto names = data_entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("audiary.tags.v1.json.corrupt-")) << names[0];
    // The kept copy holds the original bytes unchanged.
    EXPECT_EQ(get(stdfs::path(root_) / "_data" / names[0]), c.bytes);
    EXPECT_NE(r.error().find(names[0]), std::string::npos) << r.error();

    // The library now reads as one without tags, and the next write starts a fresh file.
    auto after = read_tag_state(root_);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
    // Clearing _data lets the next case count exactly one moved file.
    stdfs::remove_all(stdfs::path(root_) / "_data");
  }
}

// Through the dispatcher, as the page calls them: after load_settings or save_settings has stored the
// root the page names (`stored`).
struct Dispatch {
  main::CommandTable table;
  main::AppState state;
  // Declared after state and given its address, so state is built before app.
  host::testing::FakeApp app{&state};
  explicit Dispatch(const std::string& stored) {
    // Registers the library_edit commands, then stores the root; an empty string leaves no root
    // stored, as the last case of CommandsRequireTheStoredRoot shows.
    register_commands(table);
    (void)main::set_library_root(state, stored);
  }

  // Sends the arguments as their JSON text and waits for the captured reply; a call that ends
  // without any answer fails the test and returns a placeholder error.
  host::testing::CapturedReply::Answer call(const std::string& name, const json::Value& args) {
    auto reply = std::make_shared<host::testing::CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(), host::Invocation{name, args.dump(), {"main"}, reply});
    auto answer = reply->wait();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(host::testing::CapturedReply::Answer{false, "<no answer>"});
  }
};

TEST_F(TagStateFiles, Commands) {
  Dispatch d(root_);
  // Before any write there is no file, and the command answers null.
  auto a = d.call("read_tag_state", {{"libraryRoot", root_}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");

  // The group comes in array form with a three-element tag.
  auto state = json::parse_value(R"({"version":1,"tagGroups":[["g","组",1,"slate",[["a","g","A"]]]],
                                     "assignments":{"t":["a"]}})");
  ASSERT_TRUE(state);
  a = d.call("write_tag_state", {{"libraryRoot", root_}, {"state", *state}});
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");

  a = d.call("read_tag_state", {{"libraryRoot", root_}});
  EXPECT_TRUE(a.ok);
  // The read answer is the compact object form, with the left-out tag color written as null.
  EXPECT_EQ(a.json, R"({"version":1,"tagGroups":[{"id":"g","name":"组","order":1,"color":"slate","tags":[)"
                    R"({"id":"a","groupId":"g","name":"A","color":null}]}],"assignments":{"t":["a"]}})");

  // A state that breaks the reading rules is refused before the file is touched.
  const std::string before = get(file());
  struct Bad {
    std::string state;
    std::string error;
  };
  const Bad bad[] = {
      {R"([1,[["g","N",1,null,[]]],{}])",
       "invalid args `state` for command `write_tag_state`: invalid type: null, expected a string"},
      {"[1,[],{},2]",
       "invalid args `state` for command `write_tag_state`: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& b : bad) {
    // Each bad state is parsed to a json::Value and passed as the state member; the answer is a
    // JSON string whose text begins with the expected error.
    a = d.call("write_tag_state", {{"libraryRoot", root_}, {"state", *json::parse_value(b.state)}});
    EXPECT_FALSE(a.ok);
    auto text = json::parse_value(a.json);
    ASSERT_TRUE(text && text->is_string()) << a.json;
    EXPECT_TRUE(text->get<std::string>().starts_with(b.error)) << a.json;
  }
  // Leaving out state entirely is refused the same way.
  a = d.call("write_tag_state", {{"libraryRoot", root_}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"("invalid args `state` for command `write_tag_state`: command write_tag_state missing required key state")");
  // None of the refused writes changed the file.
  EXPECT_EQ(get(file()), before);
}

// Only the stored library root is read or written, whatever root the page names: the table holds
// roots that are not the stored one, and the NUL forms that would name it to the system.
TEST_F(TagStateFiles, CommandsRequireTheStoredRoot) {
  const stdfs::path other = dir_ / "other";
  stdfs::create_directories(other);
  stdfs::create_directories(dir_ / "lib" / "sub");
  const auto state = *json::parse_value(R"({"version":1,"tagGroups":[],"assignments":{}})");
  struct Case {
    const char* what;
    std::string root;    // as the page names it
    std::string stored;  // the stored root; empty: none
    std::string error;
  };
  // A subfolder or the parent names a different folder from the stored root; a missing folder
  // fails canonicalizing first; a NUL after the root or after a leading slash would hand the
  // system the root or /, and both are refused as not the stored root.
  const Case cases[] = {
      {"another folder", other.string(), root_, "path not under library root"},
      {"a folder inside the root", root_ + "/sub", root_, "path not under library root"},
      {"the parent of the root", root_ + "/..", root_, "path not under library root"},
      {"a missing folder", (other / "gone").string(), root_, "canonicalize failed: No such file or directory (os error 2)"},
      {"NUL after the root", root_ + std::string("\0/x", 3), root_, "path not under library root"},
      {"NUL before the root", std::string("/\0", 2) + root_, root_, "path not under library root"},
      {"no root stored", root_, "", "library root not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh dispatcher per case, holding that case's stored root.
    Dispatch d(c.stored);
    auto w = d.call("write_tag_state", {{"libraryRoot", c.root}, {"state", state}});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.json, json::Value(c.error).dump());
    auto r = d.call("read_tag_state", {{"libraryRoot", c.root}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, json::Value(c.error).dump());
  }
  // No case left anything in the library, the other folder or the subfolder.
  EXPECT_FALSE(stdfs::exists(dir_ / "lib" / "_data"));
  EXPECT_TRUE(stdfs::is_empty(other));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "lib" / "sub"));

  // The stored root spelled another way is the same folder.
  Dispatch d(root_);
  // root_/./ canonicalizes to the stored root, so the write goes through and creates the file.
  EXPECT_TRUE(d.call("write_tag_state", {{"libraryRoot", root_ + "/./"}, {"state", state}}).ok);
  EXPECT_TRUE(stdfs::exists(file()));
}

}  // namespace
}  // namespace audiary::library_edit
