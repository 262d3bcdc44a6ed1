// library.json follows every command that changes a file: what the next start loads is what a new
// scan finds, and the user's tags still find every track, also after a batch move killed midway.
#include "library_store/library_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "duplicates/commands.hpp"
#include "edit_library.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"
#include "shell_env.hpp"
#include "support/child_process.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

const bool env_ready = (shell_env(false), true);

std::map<std::string, records::TrackV2> by_rel(std::vector<records::TrackV2> tracks) {
  std::map<std::string, records::TrackV2> out;
  for (auto& t : tracks) {
    const std::string rel = t.rel_path;
    EXPECT_TRUE(out.emplace(rel, std::move(t)).second) << "two entries for " << rel;
  }
  return out;
}

std::vector<records::TrackV2> scan_now(const stdfs::path& root) {
  auto o = scan::scan_library(root.native(), nullptr);
  if (!o) throw std::runtime_error(o.error());
  return std::move(o->tracks);
}

// What the page keeps of a track and looks at after a start.
struct Seen {
  std::string id, abs_path;
  std::optional<std::string> title, artist, album;
  std::uint64_t size = 0, last_modified = 0;
  std::string file_hash;
  bool operator==(const Seen&) const = default;
};
std::map<std::string, Seen> seen(const std::map<std::string, records::TrackV2>& tracks,
                                 bool with_ids = true) {
  std::map<std::string, Seen> out;
  for (const auto& [rel, t] : tracks)
    out[rel] = {with_ids ? t.id : "", t.abs_path, t.title, t.artist, t.album, t.size,
                t.last_modified,      t.file_hash};
  return out;
}

TEST(LibraryFileFlow, AfterAnEditADeletionABatchDeletionAndAMoveTheNextStartShowsWhatAScanFinds) {
  EditLibrary lib(true, shell_env(false).scratch);
  for (const char* rel : {"A/one.mp3", "A/three.mp3", "A/four.mp3", "A/stays.mp3"}) lib.clip("mp3", rel);
  lib.clip("flac", "A/two.flac");
  lib.clip("ogg", "A/five.ogg");
  stdfs::create_directories(lib / "B");
  const auto first = by_rel(scan_now(lib.root()));
  ASSERT_EQ(first.size(), 6u);

  // Every track carries a tag named after its file, as the page stores them (by track id).
  LibraryStateV1 tags;
  for (const auto& [rel, t] : first) tags.assignments[t.id] = {"tag " + rel};
  ASSERT_TRUE(write_tag_state(lib.root().native(), tags));

  // Title and name: the track keeps its id, so its tags need not move.
  const auto edited = json::Value::parse(
      lib.call("update_track_metadata",
               {{"absPath", (lib / "A/one.mp3").string()}, {"title", "Edited"}, {"fileName", "renamed"}}));
  ASSERT_EQ(edited["relPath"], "A/renamed.mp3") << edited.dump();
  EXPECT_EQ(edited["id"], first.at("A/one.mp3").id);

  EXPECT_EQ(
      lib.call("delete_track_to_trash", {{"absPath", (lib / "A/two.flac").string()}, {"deleteLyric", false}}),
      "null");

  // A batch deletion where one file cannot go: its entry stays.
  const stdfs::path bin = lib.base() / "bin";
  stdfs::create_directories(bin);
  const auto saved_trash = duplicates::duplicates_testing::move_to_trash;
  duplicates::duplicates_testing::move_to_trash =
      [&](const stdfs::path& p) -> std::expected<void, std::string> {
    if (p.filename() == "stays.mp3") return std::unexpected(std::string("refused"));
    stdfs::rename(p, bin / p.filename());
    return {};
  };
  auto batch = duplicates::batch_delete_tracks(
      lib.state, {{(lib / "A/three.mp3").string(), (lib / "A/stays.mp3").string()},
                  false,
                  lib.root().native(),
                  std::nullopt});
  duplicates::duplicates_testing::move_to_trash = saved_trash;
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().find("stays.mp3: 删除失败 - refused"), std::string::npos) << batch.error();

  const auto moved =
      json::Value::parse(lib.call("move_track_to_directory", {{"absPath", (lib / "A/four.mp3").string()},
                                                              {"targetDir", (lib / "B").string()}}));
  ASSERT_EQ(moved["relPath"], "B/four.mp3") << moved.dump();

  // A new start: nothing of this process's memory, only the files.
  library_store::for_tests::forget_all();
  auto loaded_cache = scan::load_library_cache(lib.root().native());
  ASSERT_TRUE(loaded_cache && *loaded_cache);
  const auto loaded = by_rel(std::move((*loaded_cache)->tracks));
  EXPECT_EQ((std::set<std::string>{"A/five.ogg", "A/renamed.mp3", "A/stays.mp3", "B/four.mp3"}), [&] {
    std::set<std::string> rels;
    for (const auto& [rel, t] : loaded) rels.insert(rel);
    return rels;
  }());
  EXPECT_EQ(loaded.at("A/renamed.mp3").title, "Edited");

  // The user's tags find every track that is still there.
  auto stored = read_tag_state(lib.root().native());
  ASSERT_TRUE(stored && *stored);
  const std::map<std::string, std::string> origin = {{"A/five.ogg", "A/five.ogg"},
                                                     {"A/renamed.mp3", "A/one.mp3"},
                                                     {"A/stays.mp3", "A/stays.mp3"},
                                                     {"B/four.mp3", "A/four.mp3"}};
  for (const auto& [rel, t] : loaded) {
    auto it = (*stored)->assignments.find(t.id);
    ASSERT_NE(it, (*stored)->assignments.end()) << rel;
    EXPECT_EQ(it->second, std::vector<std::string>{"tag " + origin.at(rel)}) << rel;
  }

  // A new scan over the loaded file keeps it as it is; one from nothing finds the same files, texts,
  // sizes and contents (ids differ only for the moved and the renamed track, which keep the ids they
  // were made under).
  const auto rescan = by_rel(scan_now(lib.root()));
  EXPECT_EQ(seen(loaded), seen(rescan));
  stdfs::remove(lib.cache_file());
  library_store::for_tests::forget_all();
  const auto fresh = by_rel(scan_now(lib.root()));
  EXPECT_EQ(seen(loaded, false), seen(fresh, false));
  for (const auto& [rel, t] : loaded) EXPECT_EQ(t.id, first.at(origin.at(rel)).id) << rel;
  for (const auto& [rel, t] : fresh) EXPECT_EQ(t.id, records::compute_track_id(rel)) << rel;
}

// A library whose data folder is a link has every write under it refused: each command that changes
// a track says the change could not be recorded, and makes no rename or move it could not record.
TEST(LibraryFileFlow, WhereNothingCanBeRecordedEveryCommandSaysSo) {
  EditLibrary lib(true, shell_env(false).scratch);
  for (const char* rel : {"A/one.mp3", "A/two.mp3", "A/three.mp3", "A/four.mp3"}) lib.clip("mp3", rel);
  stdfs::create_directories(lib / "B");
  std::vector<records::TrackV2> entries;
  for (const char* rel : {"A/one.mp3", "A/two.mp3", "A/three.mp3", "A/four.mp3"})
    entries.push_back(lib.cache_entry(rel));
  lib.write_cache(entries);
  library_store::for_tests::forget_all();
  stdfs::rename(lib / "_data", lib.outside("data"));
  stdfs::create_directory_symlink(lib.outside("data"), lib / "_data");
  const std::string outside_file = slurp(lib.outside("data") / "library.json");
  const std::string refused = "write journal failed: path not under library root";

  const struct {
    const char* what;
    std::function<std::string()> run;
    std::vector<std::string> still_there;  // files no unrecorded rename or move took away
  } commands[] = {
      {"a retitle and rename",
       [&] {
         return lib.call(
             "update_track_metadata",
             {{"absPath", (lib / "A/one.mp3").string()}, {"title", "Edited"}, {"fileName", "renamed"}});
       },
       {"A/one.mp3"}},
      {"a move",
       [&] {
         return lib.call("move_track_to_directory",
                         {{"absPath", (lib / "A/two.mp3").string()}, {"targetDir", (lib / "B").string()}});
       },
       {"A/two.mp3"}},
      {"a deletion",
       [&] {
         return lib.call("delete_track_to_trash",
                         {{"absPath", (lib / "A/three.mp3").string()}, {"deleteLyric", false}});
       },
       {}},
      {"a batch deletion",
       [&] {
         auto r = duplicates::batch_delete_tracks(
             lib.state, {{(lib / "A/four.mp3").string()}, false, lib.root().native(), std::nullopt});
         return r ? std::string("ok") : "!" + r.error();
       },
       {}},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.what);
    const std::string answer = c.run();
    EXPECT_TRUE(answer.starts_with("!") && answer.find(refused) != std::string::npos) << answer;
    for (const auto& rel : c.still_there) EXPECT_TRUE(stdfs::exists(lib / rel)) << rel;
  }
  EXPECT_FALSE(stdfs::exists(lib / "A/renamed.mp3"));
  EXPECT_FALSE(stdfs::exists(lib / "B/two.mp3"));
  EXPECT_EQ(slurp(lib.outside("data") / "library.json"), outside_file);
}

// ---- a batch move killed at random moments ----


struct MoveLibrary {
  EditLibrary lib{true, shell_env(false).scratch};
  std::vector<std::string> names;
  std::vector<std::string> args;

  explicit MoveLibrary(int n) {
    std::vector<records::TrackV2> entries;
    LibraryStateV1 tags;
    for (int i = 0; i < n; ++i) {
      names.push_back("song " + std::to_string(i) + ".mp3");
      const std::string rel = "A/" + names.back();
      lib.write(lib / rel, "audio of " + rel);
      entries.push_back(lib.cache_entry(rel));
      tags.assignments[entries.back().id] = {"tag " + names.back()};
    }
    stdfs::create_directories(lib / "B");
    lib.write_cache(entries);
    if (!write_tag_state(lib.root().native(), tags)) throw std::runtime_error("tag state");
    args = {MOVE_CHILD_PATH, lib.root().native(), (lib / "B").native()};
    for (int i = 0; i < n; ++i) {
      // A pause lets the background fold run, so kills also meet it.
      if (i == n / 2) args.push_back("--pause");
      args.push_back((lib / "A" / names[i]).native());
    }
  }
};

TEST(BatchMoveKilled, EveryTrackKeepsItsIdAndTagsWhereverTheKillFallsAndNoFileIsHalfWritten) {
  constexpr int kTracks = 40;
  const stdfs::path out = shell_env(false).scratch / "move_child.out";
  std::chrono::steady_clock::duration whole;
  {
    MoveLibrary m(kTracks);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = test_support::spawn_child(m.args, out, "/dev/null");
    ASSERT_GT(pid, 0);
    const int st = test_support::wait_for_child(pid);
    whole = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(listing(m.lib / "A"), "");
  }
  std::mt19937 gen(20261216);
  std::uniform_real_distribution<double> when(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    MoveLibrary m(kTracks);
    pid_t pid = test_support::spawn_child(m.args, out, "/dev/null");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * when(gen)));
    ::kill(pid, SIGKILL);
    test_support::wait_for_child(pid);
    const std::string said = slurp(out);

    // A start after the kill.
    library_store::for_tests::forget_all();
    auto cache = scan::load_library_cache(m.lib.root().native());
    ASSERT_TRUE(cache && *cache) << (cache ? "no cache" : cache.error());
    auto on_disk = records::library_cache_v2_from_json(slurp(m.lib.cache_file()));
    ASSERT_TRUE(on_disk) << "library.json is whole";
    auto tags = read_tag_state(m.lib.root().native());
    ASSERT_TRUE(tags && *tags);
    const auto entries = by_rel(std::move((*cache)->tracks));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kTracks));
    int in_b = 0;
    for (const auto& name : m.names) {
      const bool moved = stdfs::exists(m.lib / "B" / name);
      EXPECT_NE(moved, stdfs::exists(m.lib / "A" / name)) << name;
      if (moved) ++in_b;
      // Every answered move is in the file.
      if (said.find("moved B/" + name + "\n") != std::string::npos) {
        EXPECT_TRUE(moved) << name;
      }
      const std::string rel = (moved ? "B/" : "A/") + name;
      auto e = entries.find(rel);
      ASSERT_NE(e, entries.end()) << rel;
      EXPECT_EQ(e->second.id, records::compute_track_id("A/" + name)) << rel;
      auto t = (*tags)->assignments.find(e->second.id);
      ASSERT_NE(t, (*tags)->assignments.end()) << rel;
      EXPECT_EQ(t->second, std::vector<std::string>{"tag " + name});
    }
    RecordProperty("trial" + std::to_string(trial), std::to_string(in_b) + " moved");
  }
}

}  // namespace
}  // namespace audiary::library_edit
