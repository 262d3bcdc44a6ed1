// The ignored-groups file: its reader, its bytes, and the three commands around it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "duplicates/commands.hpp"
#include "duplicates/ignored.hpp"
#include "duplicates/support.hpp"

namespace audiary::duplicates {
namespace {

using testing::get_file;
using testing::put_file;
using testing::RootedState;
using testing::TempLibrary;

// The reader accepts the object form and a positional array form, signed 32-bit versions, unknown
// extra fields, reasons as names or as unit-variant objects, and surrounding whitespace. It
// rejects the rest with the messages listed.
TEST(IgnoredFile, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // "ok <version> <items>" or the reader's message
  };
  const Case cases[] = {
      {R"({"version":1,"items":[]})", "ok 1 0"},
      {R"({"items":[],"version":-1,"extra":{"x":[1]}})", "ok -1 0"},
      {R"([5,[["g","fileName",["/a","/b"],7]]])", "ok 5 1"},
      {R"({"version":1,"items":[{"groupId":"","reason":{"fileHash":null},"filePaths":[],"ignoredAt":0}]})", "ok 1 1"},
      {" \r\n\t{\"version\":1,\"items\":[]}\n ", "ok 1 0"},
      {R"({"version":2147483648,"items":[]})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"version":1.0,"items":[]})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"version":1,"items":[{"groupId":"g","reason":"fileHash","filePaths":[],"ignoredAt":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"version":1,"items":[{"groupId":"g","reason":"fileHash","filePaths":[],"ignoredAt":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":1,"items":[{"groupId":"g","reason":"FileHash","filePaths":[],"ignoredAt":1}]})",
       "unknown variant `FileHash`, expected one of `fileHash`, `acoustId`, `metadata`, `fileName`, `fingerprintSimilar`"},
      {R"({"version":1,"items":[{"groupId":"g","reason":{"fileHash":0},"filePaths":[],"ignoredAt":1}]})",
       "invalid type: integer `0`, expected unit"},
      {R"({"version":1,"version":2,"items":[]})", "duplicate field `version`"},
      {R"({"version":1})", "missing field `items`"},
      {R"([1])", "invalid length 1, expected struct IgnoredDuplicatesList with 2 elements"},
      {R"([1,[],3])", "trailing characters"},
      {R"([1,[["g","fileHash",[]]]])", "invalid length 3, expected struct IgnoredDuplicate with 4 elements"},
      {R"({"version":1,"items":[]} x)", "trailing characters"},
      {"\xEF\xBB\xBF{\"version\":1,\"items\":[]}", "expected value"},
  };
  for (const auto& c : cases) {
    auto r = ignored_duplicates_from_json(c.text);
    // The reader's message carries no position; the commands in the tests below add a prefix and a
    // position.
    const std::string got =
        r ? "ok " + std::to_string(r->version) + " " + std::to_string(r->items.size()) : r.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(IgnoredFile, CompactBytes) {
  IgnoredDuplicatesList list{5, {{"0eab8a0a3380abf4", DuplicateReason::FingerprintSimilar,
                                  {"/m/\"q\"\\ \xE4\xBD\xA0.mp3", "/m/\x01.mp3"}, 1700000000123}}};
  EXPECT_EQ(*ignored_duplicates_to_json(list),
            "{\"version\":5,\"items\":[{\"groupId\":\"0eab8a0a3380abf4\",\"reason\":\"fingerprintSimilar\","
            "\"filePaths\":[\"/m/\\\"q\\\"\\\\ \xE4\xBD\xA0.mp3\",\"/m/\\u0001.mp3\"],\"ignoredAt\":1700000000123}]}");
  // Reading back the written bytes gives an equal list.
  EXPECT_EQ(*ignored_duplicates_from_json(*ignored_duplicates_to_json(list)), list);
}

// lib is declared before rooted, and members are built in declaration order, so lib.path() already
// exists when rooted is built.
struct IgnoredLibrary {
  TempLibrary lib{"dup-ignored"};
  RootedState rooted{lib.path()};
  std::filesystem::path file() const { return lib.path() / "_data" / "ignored_duplicates.json"; }
  // Dereferences the command's result, so it must only be called where listing succeeds.
  std::string listed() { return *get_ignored_duplicates(rooted.state); }
};

TEST(IgnoredCommands, IgnoreAndUnignore) {
  IgnoredLibrary l;
  // With no file the list is an empty JSON array.
  EXPECT_EQ(l.listed(), "[]");
  // Unignoring with no file creates nothing.
  ASSERT_TRUE(unignore_duplicate_group(l.rooted.state, "x"));
  EXPECT_FALSE(std::filesystem::exists(l.lib.path() / "_data"));

  ASSERT_TRUE(ignore_duplicate_group(l.rooted.state, "g1", DuplicateReason::FileName, {"/a", "/b"}));
  const std::string first = get_file(l.file());
  // The first write uses version 1 and field order groupId, reason, filePaths, ignoredAt, with
  // ignoredAt taken from the clock.
  EXPECT_TRUE(first.starts_with(R"({"version":1,"items":[{"groupId":"g1","reason":"fileName","filePaths":["/a","/b"],"ignoredAt":)"));
  EXPECT_TRUE(first.ends_with("}]}"));
  auto listed = testing::canonical(l.listed());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["groupId"], "g1");
  // A count of seconds for the present time falls far below this bound, so the check requires the
  // stamp in milliseconds.
  EXPECT_GT(listed[0]["ignoredAt"].get<std::uint64_t>(), 1600000000000u);

  // The same id again: the first entry stays and the file is not touched.
  const auto mtime = std::filesystem::last_write_time(l.file());
  // The pause gives a rewrite time to move the modification time; without it, a rewrite in the
  // same clock tick could leave the time equal and the check would pass anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A different reason and no paths still leave the first entry unchanged, so the id alone decides
  // a duplicate.
  ASSERT_TRUE(ignore_duplicate_group(l.rooted.state, "g1", DuplicateReason::FileHash, {}));
  EXPECT_EQ(get_file(l.file()), first);
  EXPECT_EQ(std::filesystem::last_write_time(l.file()), mtime);

  // Removing g1 after adding g2 leaves only g2, showing that removal is by id.
  ASSERT_TRUE(ignore_duplicate_group(l.rooted.state, "g2", DuplicateReason::AcoustId, {"/c"}));
  ASSERT_TRUE(unignore_duplicate_group(l.rooted.state, "g1"));
  listed = testing::canonical(l.listed());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["groupId"], "g2");

  // A version the program did not write is kept; an unknown id rewrites the same entries.
  put_file(l.file(), R"({"version":5,"items":[["g","metadata",[],3]]})");
  ASSERT_TRUE(unignore_duplicate_group(l.rooted.state, "nothing"));
  // The rewrite comes out in object form with the stored version of 5 kept.
  EXPECT_EQ(get_file(l.file()), R"({"version":5,"items":[{"groupId":"g","reason":"metadata","filePaths":[],"ignoredAt":3}]})");
  ASSERT_TRUE(ignore_duplicate_group(l.rooted.state, "h", DuplicateReason::FileHash, {}));
  // A new entry goes after the stored ones and the version still stays at 5.
  EXPECT_TRUE(get_file(l.file()).starts_with(R"({"version":5,"items":[{"groupId":"g",)"));
}

TEST(IgnoredCommands, AFileThatCannotBeUsedIsNeverReplaced) {
  IgnoredLibrary l;
  const std::string bad = R"({"version":1,"items":[{"groupId":"g","reason":"bogus","filePaths":[],"ignoredAt":1}]})";
  put_file(l.file(), bad);
  // Listing treats an unusable file as empty, while the two commands that write refuse to run.
  EXPECT_EQ(l.listed(), "[]");
  EXPECT_TRUE(collect_ignored_group_ids(l.lib.path()).empty());
  auto ignore = ignore_duplicate_group(l.rooted.state, "new", DuplicateReason::FileHash, {});
  ASSERT_FALSE(ignore);
  EXPECT_TRUE(ignore.error().starts_with("parse ignored duplicates failed: unknown variant `bogus`")) << ignore.error();
  // Column 53 is the closing quote of "bogus": counting from the opening brace, the reason value
  // ends at character 53.
  EXPECT_TRUE(ignore.error().ends_with(" at line 1 column 53")) << ignore.error();
  auto unignore = unignore_duplicate_group(l.rooted.state, "g");
  ASSERT_FALSE(unignore);
  EXPECT_EQ(unignore.error(), ignore.error());
  // Neither failing command replaced the bytes on disk.
  EXPECT_EQ(get_file(l.file()), bad);

  // A folder where the file should be: unreadable.
  std::filesystem::remove(l.file());
  std::filesystem::create_directory(l.file());
  EXPECT_EQ(l.listed(), "[]");
  auto folder = ignore_duplicate_group(l.rooted.state, "new", DuplicateReason::FileHash, {});
  // A directory fails at the read, with the system's error text after the prefix.
  EXPECT_EQ(folder.error(), "read ignored duplicates failed: Is a directory (os error 21)");
  EXPECT_EQ(unignore_duplicate_group(l.rooted.state, "g").error(), folder.error());

  // _data is a file: nothing can be created below it.
  std::filesystem::remove(l.file());
  std::filesystem::remove(l.lib.path() / "_data");
  put_file(l.lib.path() / "_data", "");
  auto dir = ignore_duplicate_group(l.rooted.state, "new", DuplicateReason::FileHash, {});
  EXPECT_TRUE(dir.error().starts_with("create dir failed: ")) << dir.error();
  // Ignoring fails when the folder cannot be made, but unignoring still succeeds, as in the
  // no-file case at the top of IgnoreAndUnignore.
  EXPECT_TRUE(unignore_duplicate_group(l.rooted.state, "g"));
}

TEST(IgnoredCommands, NeedTheRoot) {
  // A default state has no library root, and each of the three commands reports that before
  // touching any file.
  main::AppState state;
  EXPECT_EQ(get_ignored_duplicates(state).error(), "library root not set");
  EXPECT_EQ(ignore_duplicate_group(state, "g", DuplicateReason::FileHash, {}).error(), "library root not set");
  EXPECT_EQ(unignore_duplicate_group(state, "g").error(), "library root not set");
  // Once the root's guard is poisoned, reading it reports that instead.
  state.library_root.poison_for_test();
  EXPECT_EQ(get_ignored_duplicates(state).error(), "state poisoned");
}

// The twelve commands by name and mode, and a reason argument in its unit form through the table.
TEST(DuplicateCommands, Registered) {
  main::CommandTable table;
  register_commands(table);
  const std::pair<const char*, main::Mode> expected[] = {
      {"find_all_duplicates_with_progress", main::Mode::Async}, {"find_all_duplicates", main::Mode::Sync},
      {"test_duplicate_detection", main::Mode::Sync},          {"find_duplicate_tracks", main::Mode::Sync},
      {"get_track_versions", main::Mode::Sync},                {"calculate_duplicate_group_similarity", main::Mode::Sync},
      {"get_ignored_duplicates", main::Mode::Sync},            {"ignore_duplicate_group", main::Mode::Sync},
      {"unignore_duplicate_group", main::Mode::Sync},          {"batch_delete_tracks", main::Mode::Sync},
      {"get_duplicate_similarities", main::Mode::Async},        {"release_duplicate_similarities", main::Mode::Sync},
  };
  // Matching the count as well as each name shows that nothing beyond these twelve is registered.
  EXPECT_EQ(table.size(), std::size(expected));
  for (const auto& [name, mode] : expected) {
    const auto* c = table.find(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->mode, mode) << name;
  }

  IgnoredLibrary l;
  host::testing::FakeApp app(&l.rooted.state);
  auto reply = std::make_shared<host::testing::CapturedReply>();
  // The arguments give the reason in its unit-variant object form, as in the reading cases.
  main::dispatch_invoke(table, l.rooted.state, app.handle(),
                        host::Invocation{"ignore_duplicate_group",
                                         R"({"groupId":"g","reason":{"acoustId":null},"filePaths":["/x"]})",
                                         {"main"}, reply});
  auto answer = reply->wait();
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
  // A successful ignore answers with JSON null.
  EXPECT_EQ(answer->json, "null");
  // The file stores the reason as a plain string, not in the object form it arrived in.
  EXPECT_NE(get_file(l.file()).find(R"("reason":"acoustId")"), std::string::npos);
}

}  // namespace
}  // namespace audiary::duplicates
