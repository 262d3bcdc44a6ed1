// The notes of commands that were cut off, as the next open of a library finds them: whole or torn,
// still held by a running command, naming paths outside the library, or planted as a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "edit_library.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_state.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/scan.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

const bool open_step_added = (main::add_library_open_step(&settle_pending_changes), true);

struct Case {
  std::string name;
  // The note's text; with `held`, a running command still holds it; with `as_link`, the note's name
  // is a link to a file outside the library that holds the text.
  std::string text;
  bool held = false, as_link = false;
  // Whether the open settles it: the entry of the file that went goes and its tags join the kept
  // track's. Otherwise both stay as they were.
  bool settled = false;
  bool note_stays = false;
};

TEST(PendingChanges, TheNextOpenSettlesWholeNotesNoCommandHoldsAndOnlyTheirPathsUnderTheRoot) {
  // The tags go over from the entry the file that went had, to the kept track.
  const std::string gone_id = records::compute_track_id("A/gone.mp3"),
                    keep_id = records::compute_track_id("A/keep.mp3");
  const std::string whole = R"([["A/gone.mp3",false,")" + gone_id + R"(",")" + keep_id +
                            R"("],["../outside/x.mp3",true,null,null],["/outside/x.mp3",true,null,null]])";
  const std::vector<Case> cases = {
      {"whole", whole, false, false, true, false},
      {"torn while written", whole.substr(0, whole.size() / 2), false, false, false, false},
      {"held by a running command", whole, true, false, false, true},
      {"a link", whole, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditLibrary lib;
    lib.clip("mp3", "A/gone.mp3");
    lib.clip("mp3", "A/keep.mp3");
    auto scanned = scan::scan_library(lib.root().native(), nullptr);
    ASSERT_TRUE(scanned);
    // An entry whose path leads out of the library, as a hostile library.json may hold: a note
    // naming that path must not read the file there into it.
    lib.clip("mp3", "x.mp3");
    ASSERT_TRUE(lib.call("update_track_metadata", {{"absPath", (lib / "x.mp3").string()}, {"title", "planted"}})[0] != '!');
    stdfs::rename(lib / "x.mp3", lib.outside("x.mp3"));
    records::LibraryCacheV2 planted;
    for (const auto& t : scanned->tracks) planted.tracks.push_back(records::clone_track(t));
    planted.tracks.push_back(lib.cache_entry("../outside/x.mp3"));
    std::string cache_text;
    ASSERT_TRUE(records::write_library_cache_json(planted, cache_text));
    lib.write(lib.cache_file(), cache_text);
    library_store::for_tests::forget_all();
    LibraryStateV1 tags;
    tags.assignments = {{gone_id, {"g"}}, {keep_id, {"k"}}};
    ASSERT_TRUE(write_tag_state(lib.root().native(), tags));
    stdfs::remove(lib / "A/gone.mp3");
    // What a cut-off write outside the library left there is not the library's to remove.
    lib.write(lib.outside("x.mp3.audiary.tmp.1"), "x");

    const stdfs::path note = lib / "_data/pending-1-1.json";
    fs::UniqueFd holder;
    if (c.as_link) {
      lib.write(lib.outside("note.json"), c.text);
      stdfs::create_symlink(lib.outside("note.json"), note);
    } else if (c.held) {
      const fs::UniqueFd data(::open((lib / "_data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      auto created = fs::create_held_file(data.get(), note.filename().native(), 0644);
      ASSERT_TRUE(created);
      holder = std::move(*created);
      ASSERT_EQ(::write(holder.get(), c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
    } else {
      lib.write(note, c.text);
    }

    library_store::for_tests::forget_all();
    ASSERT_TRUE(main::set_library_root(lib.state, lib.root().native()));
    auto cache = scan::load_library_cache(lib.root().native());
    ASSERT_TRUE(cache && *cache);
    std::vector<std::string> rels;
    for (const auto& t : (*cache)->tracks) {
      if (t.rel_path == "../outside/x.mp3") {
        EXPECT_EQ(t.title, "cached title");
        continue;
      }
      rels.push_back(t.rel_path);
    }
    std::sort(rels.begin(), rels.end());
    auto stored = read_tag_state(lib.root().native());
    ASSERT_TRUE(stored && *stored);
    if (c.settled) {
      EXPECT_EQ(rels, std::vector<std::string>{"A/keep.mp3"});
      EXPECT_EQ((*stored)->assignments, (Assignments{{keep_id, {"k", "g"}}}));
    } else {
      EXPECT_EQ(rels, (std::vector<std::string>{"A/gone.mp3", "A/keep.mp3"}));
      EXPECT_EQ((*stored)->assignments, tags.assignments);
    }
    EXPECT_EQ(stdfs::is_symlink(note) || stdfs::exists(note), c.note_stays);
    EXPECT_TRUE(stdfs::exists(lib.outside("x.mp3.audiary.tmp.1")));
    if (c.as_link) {
      EXPECT_EQ(slurp(lib.outside("note.json")), c.text);
    }

    if (c.held) {
      // Once its command lets go, the next open settles it.
      holder = fs::UniqueFd();
      library_store::for_tests::forget_all();
      ASSERT_TRUE(main::set_library_root(lib.state, lib.root().native()));
      auto after = scan::load_library_cache(lib.root().native());
      ASSERT_TRUE(after && *after);
      EXPECT_EQ((*after)->tracks.size(), 2u);  // A/keep.mp3 and the planted entry
      EXPECT_FALSE(stdfs::exists(note));
    }
  }
}

// A note hands the user tags of a file that went to another track only from the entry that file
// had: a note naming a path no entry had, or another track's id, takes no track's tags.
TEST(PendingChanges, TagsGoOverOnlyFromTheEntryOfThePathThatWent) {
  struct TagCase {
    const char* what;
    const char* path;
    const char* from;  // the track whose tags the note hands over
    Assignments want;
    std::vector<std::string> listed;
  };
  const std::string gone = records::compute_track_id("A/gone.mp3"),
                    keep = records::compute_track_id("A/keep.mp3"),
                    other = records::compute_track_id("A/other.mp3");
  const TagCase cases[] = {
      {"the path's own entry", "A/gone.mp3", "A/gone.mp3", {{keep, {"k", "g"}}, {other, {"o"}}},
       {"A/keep.mp3", "A/other.mp3"}},
      {"a path no entry had, another track's id", "A/ghost.mp3", "A/other.mp3",
       {{gone, {"g"}}, {keep, {"k"}}, {other, {"o"}}}, {"A/gone.mp3", "A/keep.mp3", "A/other.mp3"}},
      {"a path that went, another track's id", "A/gone.mp3", "A/other.mp3",
       {{gone, {"g"}}, {keep, {"k"}}, {other, {"o"}}}, {"A/keep.mp3", "A/other.mp3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditLibrary lib;
    lib.clip("mp3", "A/keep.mp3");
    lib.clip("mp3", "A/other.mp3");
    lib.write_cache({lib.cache_entry("A/gone.mp3"), lib.cache_entry("A/keep.mp3"), lib.cache_entry("A/other.mp3")});
    LibraryStateV1 tags;
    tags.assignments = {{gone, {"g"}}, {keep, {"k"}}, {other, {"o"}}};
    ASSERT_TRUE(write_tag_state(lib.root().native(), tags));
    lib.write(lib / "_data/pending-1-1.json", std::string("[[\"") + c.path + "\",false,\"" +
                                                  records::compute_track_id(c.from) + "\",\"" + keep +
                                                  "\"]]");
    library_store::for_tests::forget_all();
    ASSERT_TRUE(main::set_library_root(lib.state, lib.root().native()));
    auto cache = scan::load_library_cache(lib.root().native());
    ASSERT_TRUE(cache && *cache);
    std::vector<std::string> rels;
    for (const auto& t : (*cache)->tracks) rels.push_back(t.rel_path);
    EXPECT_EQ(rels, c.listed);
    auto stored = read_tag_state(lib.root().native());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->assignments, c.want);
  }
}

// The notes of many killed commands are settled at one open, together: each file that went loses its
// entry and hands its tags over, each file that is there has its entry read again, and every note
// goes, also one naming a path another note names; a note a command still holds stays.
TEST(PendingChanges, ManyNotesAreSettledTogether) {
  EditLibrary lib;
  constexpr int kTracks = 40;
  std::vector<records::TrackV2> entries;
  LibraryStateV1 tags;
  const std::string keep = records::compute_track_id("keep.mp3");
  lib.clip("mp3", "keep.mp3");
  entries.push_back(lib.cache_entry("keep.mp3"));
  auto rel_of = [](int i) { return "t" + std::to_string(i) + ".mp3"; };
  for (int i = 0; i < kTracks; ++i) {
    entries.push_back(lib.cache_entry(rel_of(i)));
    tags.assignments[records::compute_track_id(rel_of(i))] = {"tag " + std::to_string(i)};
    if (i % 2 == 1) lib.clip("mp3", rel_of(i));  // the odd ones stay, their entries out of date
  }
  lib.write_cache(entries);
  ASSERT_TRUE(write_tag_state(lib.root().native(), tags));
  auto note_of = [&](int i) {
    const std::string id = records::compute_track_id(rel_of(i));
    return i % 2 == 0 ? "[\"" + rel_of(i) + "\",false,\"" + id + "\",\"" + keep + "\"]"
                      : "[\"" + rel_of(i) + "\",true,null,null]";
  };
  for (int i = 0; i < kTracks; ++i)
    lib.write(lib / ("_data/pending-1-" + std::to_string(i) + ".json"), "[" + note_of(i) + "]");
  lib.write(lib / "_data/pending-2-0.json", "[" + note_of(0) + "," + note_of(1) + "]");
  const fs::UniqueFd data(::open((lib / "_data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto held = fs::create_held_file(data.get(), "pending-3-0.json", 0644);
  ASSERT_TRUE(held);
  const std::string held_text = "[[\"keep.mp3\",false,null,null]]";
  ASSERT_EQ(::write(held->get(), held_text.data(), held_text.size()), static_cast<ssize_t>(held_text.size()));

  library_store::for_tests::forget_all();
  ASSERT_TRUE(main::set_library_root(lib.state, lib.root().native()));
  auto cache = scan::load_library_cache(lib.root().native());
  ASSERT_TRUE(cache && *cache);
  std::vector<std::string> listed;
  for (const auto& t : (*cache)->tracks) {
    listed.push_back(t.rel_path);
    if (t.rel_path != "keep.mp3") {
      EXPECT_EQ(t.size, stdfs::file_size(lib / t.rel_path)) << t.rel_path;
    }
  }
  std::vector<std::string> want = {"keep.mp3"};
  std::vector<std::string> kept_tags;
  for (int i = 0; i < kTracks; ++i) {
    if (i % 2 == 1) want.push_back(rel_of(i));
    if (i % 2 == 0) kept_tags.push_back("tag " + std::to_string(i));
  }
  EXPECT_EQ(listed, want);
  auto stored = read_tag_state(lib.root().native());
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->assignments.contains(keep));
  std::vector<std::string> carried = (*stored)->assignments.at(keep);
  std::sort(carried.begin(), carried.end());
  std::sort(kept_tags.begin(), kept_tags.end());
  EXPECT_EQ(carried, kept_tags);
  EXPECT_EQ((*stored)->assignments.size(), 1u + kTracks / 2);
  std::vector<std::string> notes_left;
  for (const auto& e : stdfs::directory_iterator(lib / "_data"))
    if (e.path().filename().native().starts_with("pending-")) notes_left.push_back(e.path().filename().native());
  EXPECT_EQ(notes_left, std::vector<std::string>{"pending-3-0.json"});
}

// A note names at most as many files as one command changes: a change of more is refused before any
// file is touched, and a note of more, which no command wrote, is set aside and never acted on.
TEST(PendingChanges, ANoteOfMoreFilesThanOneChangeTakesIsRefusedAndSetAside) {
  constexpr std::size_t kBound = 100'000;
  EditLibrary lib;
  lib.write_cache({lib.cache_entry("gone.mp3")});
  std::vector<PendingPath> paths(kBound + 1, PendingPath{"gone.mp3", false, std::nullopt, std::nullopt});
  auto refused = PendingChange::note(lib.root(), paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many files for one change: 100001 (at most 100000)");
  paths.pop_back();
  {
    auto taken = PendingChange::note(lib.root(), paths);
    ASSERT_TRUE(taken) << taken.error();
    taken->finish();
  }
  EXPECT_EQ(listing(lib / "_data"), "library.json|library.lock");

  std::string text = "[";
  for (std::size_t i = 0; i <= kBound; ++i) text += std::string(i == 0 ? "" : ",") + R"(["gone.mp3",false,null,null])";
  lib.write(lib / "_data/pending-1-1.json", text + "]");
  library_store::for_tests::forget_all();
  ASSERT_TRUE(main::set_library_root(lib.state, lib.root().native()));
  auto cache = scan::load_library_cache(lib.root().native());
  ASSERT_TRUE(cache && *cache);
  ASSERT_EQ((*cache)->tracks.size(), 1u);
  const std::string names = listing(lib / "_data");
  EXPECT_TRUE(names.starts_with("library.json|library.lock|pending-1-1.json.corrupt-")) << names;
  EXPECT_EQ(std::count(names.begin(), names.end(), '|'), 2) << names;
}

}  // namespace
}  // namespace audiary::library_edit
