/*
 * Exercises the cache commands (save_library_cache, load_library_cache, load_library_first_page)
 * as the dispatcher runs them, each on a fresh AppState whose stored library root is taken from
 * the arguments unless a test gives another. Saving takes the page's cache in object or positional
 * array form and writes it as object text; loading reads that file back migrated to version 2,
 * with non-ASCII written as escapes, and leaves the file as it was. The tests check that only the
 * stored root, after canonicalization, is accepted, that rejected arguments and filesystem
 * failures write nothing, and that entries already in the way are left untouched. A global
 * environment sets the C locale first, so that system error texts match the ones the tests
 * compare.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/json/value.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/cache_page.hpp"
#include "support/temp_dir.hpp"

namespace audiary::scan {

using records::compute_track_id;

namespace {

namespace stdfs = std::filesystem;

// Runs once before any test and sets the C locale for the whole process.
class CLocale : public testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
// Registered during static initialization; googletest takes ownership of the environment it is
// given.
const auto* const kCLocale = testing::AddGlobalTestEnvironment(new CLocale);

using TempDir = test_support::TempLibrary;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs one of the cache commands as the dispatcher would, with the given JSON arguments. As in every
// page flow, the `libraryRoot` it names was stored before (when it is a folder), unless the test
// stores another root itself (`stored`).
main::CommandResult run(std::string_view name, const std::string& args_json,
                        std::optional<std::string> stored = std::nullopt) {
  // Built once per process; the three cache commands are looked up in it by name.
  static main::CommandTable table = [] {
    main::CommandTable t;
    register_cache_commands(t);
    return t;
  }();
  const main::Command* command = table.find(name);
  if (command == nullptr) return std::unexpected("not registered");
  EXPECT_EQ(command->mode, main::Mode::Sync);
  // The arguments are parsed here only to find libraryRoot; the command itself receives the raw
  // text.
  auto args = json::parse_value(args_json);
  if (!args) return std::unexpected("bad test arguments: " + args.error().text());
  // With no explicit stored root, a string libraryRoot becomes the stored root, so ordinary flows
  // pass the stored-root check; a missing or non-string root leaves no root stored.
  if (!stored && args->contains("libraryRoot") && (*args)["libraryRoot"].is_string())
    stored = (*args)["libraryRoot"].get<std::string>();
  main::AppState state;
  // The result is discarded, so a root that cannot be stored still lets the command run and give
  // its own error.
  if (stored) (void)main::set_library_root(state, *stored);
  main::Args a(name, args_json);
  main::CommandContext ctx{state, a, host::WindowRef{"main"}, host::AppHandle{}};
  return command->run(ctx);
}

// The root is JSON-encoded but the cache is spliced in raw, so tests can pass any JSON text,
// including wrongly typed values.
std::string save_args(const std::string& root, const std::string& cache) {
  return R"({"libraryRoot":)" + json::Value(root).dump() + R"(,"cache":)" + cache + "}";
}

// The page's cache with an unknown "extra" key and no album; kWritten shows "extra" dropped, album
// written as null and the keys in a fixed order.
const std::string kObjectCache =
    R"({"version":1,"lastScan":123,"tracks":[{"id":"page-1","name":"a.mp3","relPath":"x\\a.mp3","absPath":"/m/x/a.mp3",)"
    R"("size":5,"lastModified":6,"title":"标题","artist":null,"source":"local","extra":[1]}]})";
const std::string kWritten =
    R"({"version":1,"lastScan":123,"tracks":[{"id":"page-1","name":"a.mp3","relPath":"x\\a.mp3","absPath":"/m/x/a.mp3",)"
    R"("size":5,"lastModified":6,"title":"标题","artist":null,"album":null,"source":"local"}]})";

// The reply is "null" and the file must match kWritten byte for byte.
TEST(SaveLibraryCache, WritesThePageFormAndCreatesTheDataFolder) {
  TempDir dir;
  auto r = run("save_library_cache", save_args(dir.text(), kObjectCache));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(get(dir.cache_file()), kWritten);
}

// A library whose folder is gone (an unplugged disk) gets no stray folders at its old place.
TEST(SaveLibraryCache, MissingRootIsAnErrorAndNothingIsCreated) {
  TempDir dir;
  const std::string root = dir.text() + "/unplugged/library";
  // Called directly rather than through a command; the root's parent is missing, and no
  // intermediate folder may be created for it.
  auto s = save_library_cache(root, LibraryCache{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "create cache dir failed: No such file or directory (os error 2)");
  EXPECT_TRUE(stdfs::is_empty(dir.path()));
}

// Only the stored library root is read or written, whatever root the page names; the table holds
// roots that are not the stored one, and the NUL forms that would name it to the system.
TEST(CacheCommands, RequireTheStoredRoot) {
  // The other library gets a "keep" file and the stored one a "sub" folder, so any stray write
  // shows up as an extra entry afterwards.
  TempDir stored, other;
  const std::string empty = R"({"version":1,"lastScan":1,"tracks":[]})";
  std::ofstream(other.path() / "keep") << "x";
  stdfs::create_directory(stored.path() / "sub");
  struct Case {
    const char* what;
    std::string root;                   // as the page names it
    std::optional<std::string> state;   // the stored root; none: not set
    std::string error;
  };
  // The parent of the root canonicalizes to a real folder that is not the stored one, so it fails
  // the root check rather than canonicalization.
  const Case cases[] = {
      {"another folder", other.text(), stored.text(), "path not under library root"},
      {"a folder inside the root", stored.text() + "/sub", stored.text(), "path not under library root"},
      {"the parent of the root", stored.text() + "/..", stored.text(), "path not under library root"},
      {"a missing folder", other.text() + "/gone", stored.text(), "canonicalize failed: No such file or directory (os error 2)"},
      {"NUL after the root", stored.text() + std::string("\0/x", 3), stored.text(), "path not under library root"},
      {"NUL before the root", std::string("/\0", 2) + stored.text(), stored.text(), "path not under library root"},
      {"no root stored", stored.text(), std::string(), "library root not set"},
  };
  // All three commands must fail with the same error for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = run("save_library_cache", save_args(c.root, empty), c.state);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.error);
    auto loaded = run("load_library_cache", R"({"libraryRoot":)" + json::Value(c.root).dump() + "}", c.state);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.error);
    auto first = run("load_library_first_page",
                     R"({"libraryRoot":)" + json::Value(c.root).dump() + R"(,"locale":"zh-CN","count":50})", c.state);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), c.error);
  }
  // After every case, neither library has gained an entry.
  EXPECT_EQ(stored.entries(), std::set<std::string>{"sub"});
  EXPECT_TRUE(stdfs::is_empty(stored.path() / "sub"));
  EXPECT_EQ(other.entries(), std::set<std::string>{"keep"});

  // The stored root spelled another way (a trailing separator, a "." component) is the same folder.
  ASSERT_TRUE(run("save_library_cache", save_args(stored.text() + "/./", empty), stored.text()));
  EXPECT_EQ(get(stored.cache_file()), empty);
}

TEST(SaveLibraryCache, ArrayFormsAreWrittenAsObjects) {
  TempDir dir;
  // Positional form: [version, lastScan, tracks], each track ten fields in the order id, name,
  // relPath, absPath, size, lastModified, title, artist, album, source, which is why the written
  // file equals kWritten.
  auto r = run("save_library_cache",
               save_args(dir.text(), R"([1,123,[["page-1","a.mp3","x\\a.mp3","/m/x/a.mp3",5,6,"标题",null,null,"local"]]])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(get(dir.cache_file()), kWritten);
}

TEST(SaveLibraryCache, ReadsBackThroughLoad) {
  {
    // No tracks: a version-2 cache with the page's version.
    TempDir dir;
    // With no tracks the page's version 9 is kept as given, both on disk and in the load reply.
    ASSERT_TRUE(run("save_library_cache", save_args(dir.text(), R"({"version":9,"lastScan":4,"tracks":[]})")));
    EXPECT_EQ(get(dir.cache_file()), R"({"version":9,"lastScan":4,"tracks":[]})");
    auto r = run("load_library_cache", R"({"libraryRoot":)" + json::Value(dir.text()).dump() + "}");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, R"({"version":9,"lastScan":4,"tracks":[]})");
  }
  {
    // With tracks: migrated, the page's id kept as the content hash, a new id from relPath; the
    // reply writes non-ASCII characters as escapes.
    TempDir dir;
    ASSERT_TRUE(run("save_library_cache", save_args(dir.text(), kObjectCache)));
    auto r = run("load_library_cache", R"({"libraryRoot":)" + json::Value(dir.text()).dump() + "}");
    ASSERT_TRUE(r.has_value()) << r.error();
    // Loading migrates: version 2, the id recomputed from relPath, the page's id moved to
    // fileHash, an empty acoustId, null artist and album left out, and a per-track version of 1.
    EXPECT_EQ(*r, R"({"version":2,"lastScan":123,"tracks":[{"id":")" + compute_track_id("x\\a.mp3") +
                      R"(","name":"a.mp3","relPath":"x\\a.mp3","absPath":"/m/x/a.mp3","size":5,"lastModified":6,)"
                      R"("fileHash":"page-1","acoustId":"","title":"\u6807\u9898","source":"local","version":1}]})");
    // The file on disk stays as the page wrote it.
    EXPECT_EQ(get(dir.cache_file()), kWritten);
  }
}

TEST(SaveLibraryCache, RejectedArgumentsWriteNothing) {
  const std::string prefix = "invalid args `cache` for command `save_library_cache`: ";
  struct Case {
    const char* what;
    std::string cache;
    std::string reason;  // the start of the reason
  };
  // Track arrays of 9, 10 and 11 elements; only 10 is accepted.
  const std::string t9 = R"(["i","n","r","a",1,2,null,null,null])";
  const std::string t10 = R"(["i","n","r","a",1,2,null,null,null,"s"])";
  const std::string t11 = R"(["i","n","r","a",1,2,null,null,null,"s",0])";
  // Each reason is compared by prefix only, so the tail of a message may vary.
  const Case cases[] = {
      {"track without source",
       R"({"version":1,"lastScan":1,"tracks":[{"id":"i","name":"n","relPath":"r","absPath":"a","size":1,"lastModified":2}]})",
       "missing field `source`"},
      {"lastModified 1.5",
       R"({"version":1,"lastScan":1,"tracks":[{"id":"i","name":"n","relPath":"r","absPath":"a","size":1,"lastModified":1.5,"source":"s"}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {"size -1",
       R"({"version":1,"lastScan":1,"tracks":[{"id":"i","name":"n","relPath":"r","absPath":"a","size":-1,"lastModified":2,"source":"s"}]})",
       "invalid value: integer `-1`, expected u64"},
      {"lastScan 1.0", R"({"version":1,"lastScan":1.0,"tracks":[]})", "invalid type: floating point"},
      {"version beyond i32", R"({"version":2147483648,"lastScan":1,"tracks":[]})", "invalid value"},
      {"required text null",
       R"({"version":1,"lastScan":1,"tracks":[{"id":null,"name":"n","relPath":"r","absPath":"a","size":1,"lastModified":2,"source":"s"}]})",
       "invalid type: null"},
      {"tracks not an array", R"({"version":1,"lastScan":1,"tracks":{}})", "invalid type: map"},
      {"cache a string", R"("x")", "invalid type: string \"x\", expected struct LibraryCache"},
      {"track a number", R"({"version":1,"lastScan":1,"tracks":[5]})", "invalid type: integer `5`, expected struct TrackInfo"},
      {"track array of 9", "[1,1,[" + t9 + "]]", "invalid length 9, expected struct TrackInfo with 10 elements"},
      {"track array of 11", "[1,1,[" + t11 + "]]", "invalid length 11, expected fewer elements in array"},
      {"cache array of 2", "[1,1]", "invalid length 2, expected struct LibraryCache with 3 elements"},
      {"cache array of 4", "[1,1,[" + t10 + "],null]", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto r = run("save_library_cache", save_args(dir.text(), c.cache));
    ASSERT_FALSE(r.has_value());
    // A prefix check (rfind at 0), and the temp library must still be empty.
    EXPECT_EQ(r.error().rfind(prefix + c.reason, 0), 0u) << r.error();
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
  }
  TempDir dir;
  // Without a cache key the command fails before writing anything.
  auto missing = run("save_library_cache", R"({"libraryRoot":)" + json::Value(dir.text()).dump() + "}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), prefix + "command save_library_cache missing required key cache");
}

TEST(SaveLibraryCache, Failures) {
  const std::string empty = R"({"version":1,"lastScan":1,"tracks":[]})";
  {
    // A file where the data folder belongs makes folder creation fail, and the file keeps its
    // contents.
    TempDir dir;  // a file where the data folder belongs
    std::ofstream(dir.path() / "_data") << "x";
    auto r = run("save_library_cache", save_args(dir.text(), empty));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("create cache dir failed: ", 0), 0u) << r.error();
    EXPECT_EQ(get(dir.path() / "_data"), "x");
  }
  {
    TempDir dir;  // a folder where the file belongs
    // A folder at the cache file's path makes the write fail, and the folder and its contents
    // stay.
    stdfs::create_directories(dir.cache_file() / "keep");
    auto r = run("save_library_cache", save_args(dir.text(), empty));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("write library cache failed: ", 0), 0u) << r.error();
    EXPECT_TRUE(stdfs::is_directory(dir.cache_file() / "keep"));
  }
  {
    // A root with a NUL would otherwise be cut short by the system and name another folder.
    TempDir dir;
    // A NUL in the root fails with EINVAL before anything is created, rather than naming a shorter
    // path.
    auto s = save_library_cache(dir.text() + std::string("\0/x", 3), LibraryCache{});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "create cache dir failed: Invalid argument (os error 22)");
    EXPECT_TRUE(stdfs::is_empty(dir.path()));
  }
}

TEST(LoadLibraryCacheCommand, Answers) {
  TempDir dir;
  const std::string args = R"({"libraryRoot":)" + json::Value(dir.text()).dump() + "}";
  // No cache file yet gives the JSON text "null", not an error.
  auto none = run("load_library_cache", args);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, "null");

  // A folder at the cache file's path fails the read; it is removed afterwards, which works
  // because it is empty.
  stdfs::create_directories(dir.cache_file());
  auto folder = run("load_library_cache", args);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "read library cache failed: Is a directory (os error 21)");
  stdfs::remove(dir.cache_file());

  // Unparseable content gives a fixed message rather than the parser's detail.
  std::ofstream(dir.cache_file()) << "{";
  auto bad = run("load_library_cache", args);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "无法解析缓存文件格式");

  // A missing libraryRoot is an argument error naming the key.
  auto missing = run("load_library_cache", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `libraryRoot` for command `load_library_cache`: command load_library_cache missing required key "
            "libraryRoot");
}

}  // namespace
}  // namespace audiary::scan
