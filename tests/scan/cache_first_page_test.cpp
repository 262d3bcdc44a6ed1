// The first page as the page lists a library when it opens, made by the native side so that the
// page can draw it before the whole library has arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_json.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/first_page.hpp"
#include "support/opening_titles.hpp"
#include "support/temp_dir.hpp"

namespace audiary::scan {

using records::clone_track;
using records::LibraryCacheV2;
using records::track_v2_to_value;
using records::TrackV2;
namespace {

// Builds a scanned track whose id is its relative path and whose absolute path is that path under
// "/lib/"; for example rel_path "n.mp3" gives id "n.mp3" and abs_path "/lib/n.mp3".
TrackV2 track(std::optional<std::string> title, std::string name, std::string rel_path) {
  TrackV2 t;
  t.id = rel_path;
  t.name = std::move(name);
  t.rel_path = std::move(rel_path);
  t.abs_path = "/lib/" + t.rel_path;
  t.title = std::move(title);
  t.source = "scanned";
  return t;
}

// Built once, in the order of the shared opening titles, so that an index into kLibrary and an
// index in kOrder name the same track; a null title becomes nullopt rather than a text.
const std::vector<TrackV2> kLibrary = [] {
  std::vector<TrackV2> out;
  for (const auto& o : test_support::kOpeningTitles)
    out.push_back(track(o.title ? std::optional<std::string>(o.title) : std::nullopt, o.name, o.rel_path));
  return out;
}();
// The expected page order as indexes into kLibrary; each check takes a prefix of it.
const std::vector<std::size_t>& kOrder = test_support::kOpeningOrder;

TEST(FirstPage, TakesTheFirstTracksOfThePagesOrder) {
  // The result must be the first min(count, size) entries of kOrder, so a count of 50 against the
  // 16 tracks expects the whole order rather than an error.
  for (std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{50}}) {
    SCOPED_TRACE(count);
    auto first = first_tracks_by_title(kLibrary, "zh-CN", count);
    ASSERT_TRUE(first.has_value()) << first.error();
    const std::vector<std::size_t> want(kOrder.begin(), kOrder.begin() + std::min(count, kOrder.size()));
    EXPECT_EQ(*first, want);
  }
  // Without data of its own a locale, or a text that is none, takes the root order, which puts
  // Latin before Han.
  for (const char* locale : {"xx-Nowhere", "not a tag", ""}) {
    SCOPED_TRACE(locale);
    // Each of these locale texts must give the same first three indexes, so an unusable locale
    // still yields a result rather than an error.
    auto first = first_tracks_by_title(kLibrary, locale, 3);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, (std::vector<std::size_t>{14, 4, 13}));
  }
  // An empty library gives an empty list, not an error, even when 50 are asked for.
  auto none = first_tracks_by_title({}, "zh-CN", 50);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Runs load_library_first_page synchronously on a fresh AppState whose root is set to `stored`;
// the table is built once and shared by every call in the process.
main::CommandResult run(const std::string& args_json, const std::string& stored) {
  static main::CommandTable table = [] {
    main::CommandTable t;
    register_cache_commands(t);
    return t;
  }();
  const main::Command* command = table.find("load_library_first_page");
  // A missing registration comes back as an error result, so the caller's has_value assertion
  // fails instead of a null command being run.
  if (command == nullptr) return std::unexpected("not registered");
  EXPECT_EQ(command->mode, main::Mode::Sync);
  main::AppState state;
  (void)main::set_library_root(state, stored);
  main::Args a("load_library_first_page", args_json);
  main::CommandContext ctx{state, a, host::WindowRef{"main"}, host::AppHandle{}};
  return command->run(ctx);
}

TEST(LoadLibraryFirstPageCommand, Answers) {
  test_support::TempLibrary dir;
  // The temp path is JSON-encoded, so any quote or backslash in it keeps the hand-built argument
  // text valid.
  const std::string root = json::Value(dir.text()).dump();
  const auto args = [&](const std::string& rest) { return R"({"libraryRoot":)" + root + rest + "}"; };
  // Before any library.json exists the command answers the JSON text "null", not an error.
  auto none = run(args(R"(,"locale":"zh-CN","count":2)"), dir.text());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, "null");

  // A version-2 cache holding every kLibrary track in kLibrary's order; the cache file's parent
  // folder has to exist before the write.
  LibraryCacheV2 cache;
  cache.version = 2;
  cache.last_scan = 1;
  for (const auto& t : kLibrary) cache.tracks.push_back(clone_track(t));
  std::filesystem::create_directories(dir.cache_file().parent_path());
  ASSERT_TRUE(library_store::write_library_json(dir.path(), cache).has_value());
  auto two = run(args(R"(,"locale":"zh-CN","count":2)"), dir.text());
  ASSERT_TRUE(two.has_value()) << two.error();
  // Every character above U+007F as its escape, as the library's own reply.
  EXPECT_NE(two->find(R"("title":"\u7231")"), std::string::npos) << *two;
  auto value = json::parse_value(*two);
  ASSERT_TRUE(value.has_value()) << *two;
  // total counts every cached track, while tracks holds only `count` of them: with count 2 that is
  // 2 tracks out of 16.
  EXPECT_EQ((*value)["total"], 16);
  ASSERT_EQ((*value)["tracks"].size(), 2u);
  EXPECT_EQ((*value)["tracks"][0]["relPath"], "n.mp3");
  // A page track must have exactly the form track_v2_to_value gives the same track.
  EXPECT_EQ((*value)["tracks"][1], track_v2_to_value(kLibrary[6]));

  struct Bad {
    std::string args;
    std::string error;
  };
  // Each count error shares this prefix naming the key and the command; only the reason after it
  // differs.
  const std::string prefix = "invalid args `count` for command `load_library_first_page`: ";
  // Count has to be an integer from 1 to 100, so 0, 101 and 2.5 share one reason; the last case
  // names a root that does not exist and fails at canonicalization.
  const Bad bad[] = {
      {args(R"(,"locale":"zh-CN")"), prefix + "command load_library_first_page missing required key count"},
      {args(R"(,"locale":"zh-CN","count":0)"), prefix + "expected an integer from 1 to 100"},
      {args(R"(,"locale":"zh-CN","count":101)"), prefix + "expected an integer from 1 to 100"},
      {args(R"(,"locale":"zh-CN","count":2.5)"), prefix + "expected an integer from 1 to 100"},
      {args(R"(,"count":2)"),
       "invalid args `locale` for command `load_library_first_page`: command load_library_first_page missing "
       "required "
       "key locale"},
      {R"({"libraryRoot":"/elsewhere","locale":"zh-CN","count":2})",
       "canonicalize failed: No such file or directory (os error 2)"},
  };
  // Every case runs with the temp folder as the stored root, so only the arguments change between
  // cases.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.args);
    auto r = run(b.args, dir.text());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.error);
  }
}

}  // namespace
}  // namespace audiary::scan
