// The notes of commands that were cut off, as the next open of a library finds them: whole or torn,
// still held by a running command, naming paths outside the library, or planted as a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "edit_library.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_state.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/library_cache.hpp"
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
  const std::string whole = R"([["A/gone.mp3",false,"GONE","KEEP"],["../outside/x.mp3",true,null,null],)"
                            R"(["/outside/x.mp3",true,null,null]])";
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
    scan::LibraryCacheV2 planted;
    for (const auto& t : scanned->tracks) planted.tracks.push_back(scan::clone_track(t));
    planted.tracks.push_back(lib.cache_entry("../outside/x.mp3"));
    std::string cache_text;
    ASSERT_TRUE(scan::write_library_cache_json(planted, cache_text));
    lib.write(lib.cache_file(), cache_text);
    library_store::for_tests::forget_all();
    LibraryStateV1 tags;
    tags.assignments = {{"GONE", {"g"}}, {"KEEP", {"k"}}};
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
      EXPECT_EQ((*stored)->assignments, (Assignments{{"KEEP", {"k", "g"}}}));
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

}  // namespace
}  // namespace audiary::library_edit
