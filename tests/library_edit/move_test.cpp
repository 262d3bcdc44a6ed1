// move_track_to_directory through the command table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "edit_library.hpp"
#include "library_edit/track_files.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

json::Value move_args(const stdfs::path& from, const std::string& to) {
  return {{"absPath", from.string()}, {"targetDir", to}};
}

// The entry of a file as it lies now: its size and time, the rest the fixture's.
records::TrackV2 entry_as_it_lies(const EditLibrary& l, const std::string& rel) {
  records::TrackV2 t = l.cache_entry(rel);
  struct stat st;
  if (::stat((l / rel).c_str(), &st) == 0) {
    t.size = static_cast<std::uint64_t>(st.st_size);
    t.last_modified = file_time_to_epoch_ms(st.st_mtim);
  }
  return t;
}

TEST(MoveTrackToDirectory, MovesFileAndLyricAndUpdatesTheCacheEntryInPlace) {
  EditLibrary lib;
  lib.clip("mp3", "A/song.mp3");
  lib.write(lib / "A/song.lrc", "la");
  lib.write(lib / "A/song.txt", "text");
  stdfs::create_directories(lib / "B");
  lib.write_cache({lib.cache_entry("X/other.mp3"), entry_as_it_lies(lib, "A/song.mp3")});

  // The page sends the root, a "/" and the folder's relative path.
  const std::string answer = lib.call("move_track_to_directory", move_args(lib / "A/song.mp3", lib.root().string() + "/B"));
  ASSERT_FALSE(answer.starts_with("!")) << answer;
  EXPECT_EQ(listing(lib / "A"), "song.txt");
  EXPECT_EQ(listing(lib / "B"), "song.lrc|song.mp3");

  const stdfs::path moved = lib / "B/song.mp3";
  struct stat st;
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  const auto t = json::Value::parse(answer);
  EXPECT_EQ(
      t,
      json::Value::parse(
          R"({"id":")" + records::compute_track_id("B/song.mp3") +
          R"(","name":"song.mp3","relPath":"B/song.mp3","absPath":")" + moved.string() + R"(","size":)" +
          std::to_string(st.st_size) + R"(,"lastModified":)" +
          std::to_string(file_time_to_epoch_ms(st.st_mtim)) +
          R"(,"fileHash":"hash of A/song.mp3","acoustId":"acoustic A/song.mp3","source":"scanned","version":1})"));

  ASSERT_TRUE(library_store::flush_library_file(lib.root()));
  auto cache = records::library_cache_v2_from_json(slurp(lib.cache_file()));
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->tracks.size(), 2u);
  EXPECT_EQ(cache->tracks[0], lib.cache_entry("X/other.mp3"));
  records::TrackV2 want = entry_as_it_lies(lib, "A/song.mp3");  // id, hash, acoustic id and the rest stay
  want.rel_path = "B/song.mp3";
  want.abs_path = moved.string();
  want.size = static_cast<std::uint64_t>(st.st_size);
  want.last_modified = file_time_to_epoch_ms(st.st_mtim);
  EXPECT_EQ(cache->tracks[1], want);
  EXPECT_EQ(cache->last_scan, 42u);
}

TEST(MoveTrackToDirectory, Cases) {
  struct Case {
    const char* what;
    std::function<void(EditLibrary&)> setup;
    std::function<std::string(const EditLibrary&)> target;
    std::string want;  // "!" and the error, "cache" (hash from the cache) or "fresh" (hash of the file)
    const char* in_a;
    const char* in_b;
    bool cache_rewritten;
  };
  auto in = [](const char* rel) { return [rel](const EditLibrary& l) { return (l / rel).string(); }; };
  const Case cases[] = {
      {"name taken in the destination", [](EditLibrary& l) { l.write(l / "B/song.mp3", "theirs"); }, in("B"),
       "!move file failed: File exists (os error 17)", "song.lrc|song.mp3", "song.mp3", false},
      {"lyric name taken in the destination", [](EditLibrary& l) { l.write(l / "B/song.lrc", "theirs"); }, in("B"),
       "cache", "song.lrc", "song.lrc|song.mp3", true},
      {"outside the root", nullptr, [](const EditLibrary& l) { return l.outside("").string(); },
       "!target directory not under library root", "song.lrc|song.mp3", "", false},
      {"outside through ..", nullptr, [](const EditLibrary& l) { return (l / "B/../../outside").string(); },
       "!target directory not under library root", "song.lrc|song.mp3", "", false},
      {"a file", nullptr, in("A/song.lrc"), "!target path is not a directory", "song.lrc|song.mp3", "", false},
      {"missing", nullptr, in("C"), "!canonicalize target failed: No such file or directory (os error 2)",
       "song.lrc|song.mp3", "", false},
      // The entry already says what the file is where it lies.
      {"its own folder", nullptr, in("A"), "cache", "song.lrc|song.mp3", "", false},
      {"no cache", [](EditLibrary& l) { stdfs::remove_all(l / "_data"); }, in("B"), "fresh", "", "song.lrc|song.mp3",
       false},
      {"not in the cache", [](EditLibrary& l) { l.write_cache({l.cache_entry("X/other.mp3")}); }, in("B"), "fresh", "",
       "song.lrc|song.mp3", false},
      // The file has moved: the page must hear so, even though the cache cannot be updated.
      {"unparsable cache", [](EditLibrary& l) { l.write(l.cache_file(), "{\"version\":"); }, in("B"), "fresh", "",
       "song.lrc|song.mp3", false},
      {"cache is a folder", [](EditLibrary& l) {
         stdfs::remove(l.cache_file());
         stdfs::create_directories(l.cache_file() / "x");
       }, in("B"), "fresh", "", "song.lrc|song.mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditLibrary lib;
    lib.clip("mp3", "A/song.mp3");
    lib.write(lib / "A/song.lrc", "mine");
    stdfs::create_directories(lib / "B");
    lib.write_cache({entry_as_it_lies(lib, "A/song.mp3")});
    if (c.setup) c.setup(lib);
    const std::string cache_before = stdfs::is_regular_file(lib.cache_file()) ? slurp(lib.cache_file()) : "";
    const std::string answer = lib.call("move_track_to_directory", move_args(lib / "A/song.mp3", c.target(lib)));
    if (c.want.starts_with("!")) {
      EXPECT_EQ(answer, c.want);
    } else {
      ASSERT_FALSE(answer.starts_with("!")) << answer;
      const auto t = json::Value::parse(answer);
      const std::string moved = t["absPath"];
      if (c.want == "cache") {
        EXPECT_EQ(t["fileHash"], "hash of A/song.mp3");
        EXPECT_EQ(t["acoustId"], "acoustic A/song.mp3");
      } else {
        EXPECT_EQ(t["fileHash"], *records::compute_file_hash(moved));
        EXPECT_EQ(t["acoustId"], "");
      }
      EXPECT_FALSE(t.contains("duration") || t.contains("format") || t.contains("bitrate"));
      EXPECT_EQ(t["version"], 1);
    }
    EXPECT_EQ(listing(lib / "A"), c.in_a);
    EXPECT_EQ(listing(lib / "B"), c.in_b);
    (void)library_store::flush_library_file(lib.root());
    const std::string cache_after = stdfs::is_regular_file(lib.cache_file()) ? slurp(lib.cache_file()) : "";
    // Nothing is made where there was no cache or no entry.
    if (!c.cache_rewritten) {
      EXPECT_FALSE(stdfs::exists(lib / "_data" / library_store::kLibraryJournalName));
    }
    EXPECT_EQ(cache_after != cache_before, c.cache_rewritten);
    if (stdfs::exists(lib / "B/song.lrc")) {
      EXPECT_EQ(slurp(lib / "B/song.lrc"), c.in_a == std::string("song.lrc") ? "theirs" : "mine");
    }
  }
}

// A file changed outside the program since its entry was made is read again as it moves: an entry
// that took only its new size and time would make every later scan keep the old hash and texts.
TEST(MoveTrackToDirectory, AFileChangedSinceItsEntryIsReadAgain) {
  struct Case {
    const char* what;
    bool same_audio;  // only its time changed: the hash is the entry's, and so is the acoustic data
  };
  for (const Case c : {Case{"touched", true}, Case{"other content", false}}) {
    SCOPED_TRACE(c.what);
    EditLibrary lib;
    lib.clip("mp3", "A/song.mp3");
    stdfs::create_directories(lib / "B");
    records::TrackV2 entry = lib.cache_entry("A/song.mp3");  // size and time 1: not the file's
    const std::string hash = *records::compute_file_hash(lib / "A/song.mp3");
    if (c.same_audio) entry.file_hash = hash;
    lib.write_cache({entry});

    const std::string answer = lib.call("move_track_to_directory", move_args(lib / "A/song.mp3", (lib / "B").string()));
    ASSERT_FALSE(answer.starts_with("!")) << answer;
    const auto t = json::Value::parse(answer);
    EXPECT_EQ(t["fileHash"], hash);
    EXPECT_EQ(t["acoustId"], c.same_audio ? "acoustic A/song.mp3" : "");

    ASSERT_TRUE(library_store::flush_library_file(lib.root()));
    auto cache = records::library_cache_v2_from_json(slurp(lib.cache_file()));
    ASSERT_TRUE(cache);
    ASSERT_EQ(cache->tracks.size(), 1u);
    const records::TrackV2& stored = cache->tracks[0];
    const records::TrackV2 now = entry_as_it_lies(lib, "B/song.mp3");
    EXPECT_EQ(stored.id, entry.id);
    EXPECT_EQ(stored.rel_path, "B/song.mp3");
    EXPECT_EQ(stored.size, now.size);
    EXPECT_EQ(stored.last_modified, now.last_modified);
    EXPECT_EQ(stored.file_hash, hash);
    EXPECT_EQ(stored.acoust_id, c.same_audio ? "acoustic A/song.mp3" : "");
    EXPECT_EQ(stored.fingerprint.has_value(), false);
    EXPECT_EQ(stored.title, scan::read_track_tags(lib / "B/song.mp3").title);
  }
}

// A move left in the journal by a process that ended before its fold, then, in the next process, a
// rename whose tag outgrows its space and so replaces the file before the rename is recorded: the
// journal is replayed before that, while the file is still the one the move's record names.
TEST(MoveTrackToDirectory, AMoveLeftInTheJournalSurvivesAnOutgrowingRenameAfterARestart) {
  EditLibrary lib;
  lib.clip("mp3", "A/song.mp3");
  stdfs::create_directories(lib / "B");
  lib.write_cache({entry_as_it_lies(lib, "A/song.mp3")});
  library_store::for_tests::set_quiet_ms(0);  // no background fold: the move stays in the journal
  const std::string moved = lib.call("move_track_to_directory", move_args(lib / "A/song.mp3", (lib / "B").string()));
  ASSERT_FALSE(moved.starts_with("!")) << moved;
  library_store::for_tests::forget_all();  // as a new process would start

  const std::string title(5000, 'x');
  const std::string renamed = lib.call(
      "update_track_metadata", {{"absPath", (lib / "B/song.mp3").string()}, {"title", title}, {"fileName", "renamed"}});
  library_store::for_tests::set_quiet_ms(-1);
  ASSERT_FALSE(renamed.starts_with("!")) << renamed;
  ASSERT_TRUE(library_store::flush_library_file(lib.root()));
  auto cache = records::library_cache_v2_from_json(slurp(lib.cache_file()));
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->tracks.size(), 1u);
  EXPECT_EQ(cache->tracks[0].rel_path, "B/renamed.mp3");
  EXPECT_EQ(cache->tracks[0].id, records::compute_track_id("A/song.mp3"));
  EXPECT_EQ(cache->tracks[0].title, title);
  EXPECT_EQ(json::Value::parse(renamed)["id"], records::compute_track_id("A/song.mp3"));
}

TEST(MoveTrackToDirectory, RootChecksComeFirst) {
  EditLibrary none(false);
  none.clip("mp3", "a.mp3");
  EXPECT_EQ(none.call("move_track_to_directory", move_args(none / "a.mp3", none.root().string())), "!library root not set");
  EditLibrary lib;
  lib.clip("mp3", "a.mp3");
  stdfs::copy_file(lib / "a.mp3", lib.outside("a.mp3"));
  EXPECT_EQ(lib.call("move_track_to_directory", move_args(lib.outside("a.mp3"), lib.root().string())),
            "!path not under library root");
  EXPECT_EQ(lib.call("move_track_to_directory", move_args(lib / "gone.mp3", lib.root().string())),
            "!canonicalize failed: No such file or directory (os error 2)");
}

// Two folders of this machine on different file systems, if there are any.
std::optional<std::pair<stdfs::path, stdfs::path>> folders_on_two_devices() {
  const stdfs::path candidates[] = {stdfs::temp_directory_path(), AUDIARY_BINARY_DIR, "/dev/shm"};
  for (const auto& a : candidates)
    for (const auto& b : candidates) {
      struct stat sa, sb;
      if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev &&
          ::access(a.c_str(), W_OK) == 0 && ::access(b.c_str(), W_OK) == 0)
        return std::pair{stdfs::canonical(a), stdfs::canonical(b)};
    }
  return std::nullopt;
}

TEST(MoveTrackToDirectory, AnotherFileSystemIsRefusedNotCopied) {
  const auto folders = folders_on_two_devices();
  if (!folders) GTEST_SKIP() << "every writable folder here lies on one file system";
  EditLibrary from(false, folders->first), to(false, folders->second);
  from.clip("mp3", "a.mp3");
  // A root that holds both folders.
  ASSERT_TRUE(main::set_library_root(from.state, "/"));
  EXPECT_EQ(from.call("move_track_to_directory", move_args(from / "a.mp3", to.root().string())),
            "!move file failed: Invalid cross-device link (os error 18)");
  EXPECT_EQ(listing(from.root()), "a.mp3");
  EXPECT_EQ(listing(to.root()), "");
}

}  // namespace
}  // namespace audiary::library_edit
