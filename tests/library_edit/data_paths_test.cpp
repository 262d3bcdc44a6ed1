// Paths read from the library's data folder (a journal record, a command's pending note) are taken
// as the scan finds files: names under the root, no link anywhere on the way, a regular file at the
// end. A path that leads through a link, into the data folder or out of the root never brings what
// lies there into the library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "common/digest.hpp"
#include "edit_library.hpp"
#include "library_edit/pending_change.hpp"
#include "library_edit/tag_write.hpp"
#include "library_records/content_hash.hpp"
#include "library_records/library_cache.hpp"
#include "library_store/journal_format.hpp"
#include "library_store/library_store.hpp"
#include "main/library_root.hpp"
#include "scan/cache_commands.hpp"
#include "scan/tags/read_tags.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

const bool open_step_added = (main::add_library_open_step(&settle_pending_changes), true);

// A library whose track victim.mp3 is listed with the title "real", beside an outside folder that
// holds a track of its own, titled "outside".
struct Planted {
  EditLibrary lib;
  Planted() {
    lib.clip("mp3", "victim.mp3");
    tag(lib / "victim.mp3", "real");
    lib.clip("mp3", "_data/inner.mp3");
    tag(lib / "_data/inner.mp3", "outside");
    const stdfs::path out = lib.outside("victim.mp3");
    stdfs::copy_file(lib / "victim.mp3", out);
    tag(out, "outside");
    stdfs::create_directory_symlink(lib.outside(""), lib / "lnk");
    stdfs::create_symlink(out, lib / "lnk.mp3");
  }
  static void tag(const stdfs::path& p, const std::string& title) {
    auto file = scan::open_tagged_file(p, scan::TagFileAccess::read_write);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_track_tags(std::move(*file), p, TagEdits{title, std::nullopt, std::nullopt}));
  }
  records::TrackV2 entry(const std::string& rel) const {
    records::TrackV2 t = lib.cache_entry(rel);
    t.title = "real";
    return t;
  }
  // "relPath=title" of every listed track after a new start, in list order.
  std::string listed() const {
    library_store::for_tests::forget_all();
    main::AppState fresh;
    if (auto s = main::set_library_root(fresh, lib.root().native()); !s) return "!" + s.error();
    auto cache = scan::load_library_cache(lib.root().native());
    if (!cache || !*cache) return "!no library";
    std::string out;
    for (const auto& t : (*cache)->tracks) out += (out.empty() ? "" : "|") + t.rel_path + "=" + t.title.value_or("?");
    return out;
  }
};

struct Placement {
  const char* what;
  std::function<std::string(const Planted&)> rel;
};

std::vector<Placement> placements() {
  return {
      {"a link as a folder on the way", [](const Planted&) { return std::string("lnk/victim.mp3"); }},
      {"a link as the file", [](const Planted&) { return std::string("lnk.mp3"); }},
      {"the data folder", [](const Planted&) { return std::string("_data/inner.mp3"); }},
      {"up and out of the root", [](const Planted&) { return std::string("../outside/victim.mp3"); }},
      {"absolute", [](const Planted& p) { return p.lib.outside("victim.mp3").native(); }},
  };
}

// A journal record that moves victim.mp3's entry to the placement, bound to the file found there
// when links are followed: the real entry stays, and nothing of the outside file is listed.
TEST(DataPaths, AJournalRecordNamingAPathThatIsNoFileOfTheLibraryIsNotApplied) {
  library_store::for_tests::set_quiet_ms(0);
  for (const auto& p : placements()) {
    Planted l;
    const std::string rel = p.rel(l);
    SCOPED_TRACE(std::string(p.what) + ": " + rel);
    l.lib.write_cache({l.entry("victim.mp3")});
    const std::string file_text = slurp(l.lib.cache_file());
    const stdfs::path named = rel.starts_with("/") ? stdfs::path(rel) : l.lib.root() / rel;
    struct stat st {};
    ASSERT_EQ(::stat(named.c_str(), &st), 0);
    records::TrackV2 moved = l.entry(rel);
    moved.title = "planted";
    auto line = library_store::put_line("victim.mp3", moved, st.st_dev, st.st_ino);
    ASSERT_TRUE(line);
    l.lib.write(l.lib / "_data/library.journal", library_store::header_line(digest::sha256_hex(file_text)) + *line);
    EXPECT_EQ(l.listed(), "victim.mp3=real");
    EXPECT_EQ(l.listed(), "victim.mp3=real") << "after a second start";
  }
  library_store::for_tests::set_quiet_ms(-1);
}

// A move of the entry through a link that later records follow, so that the move is not its entry's
// last change and no inode is looked at: left out all the same, and the records after it find no
// entry there to drop or change.
TEST(DataPaths, ARecordThroughALinkIsLeftOutWhereverItStandsInTheJournal) {
  library_store::for_tests::set_quiet_ms(0);
  for (const char* rel : {"lnk/victim.mp3", "lnk.mp3"}) {
    SCOPED_TRACE(rel);
    Planted l;
    l.lib.write_cache({l.entry("victim.mp3")});
    const std::string file_text = slurp(l.lib.cache_file());
    records::TrackV2 moved = l.entry(rel);
    moved.title = "planted";
    auto put = library_store::put_line("victim.mp3", moved, 1, 1);
    records::TrackV2 retitled = moved;
    retitled.title = "retitled";
    auto again = library_store::put_line(rel, retitled, 1, 1);
    auto drop = library_store::drop_line(rel);
    ASSERT_TRUE(put && again && drop);
    for (const std::string& after : {*again, *drop}) {
      l.lib.write(l.lib / "_data/library.journal",
                  library_store::header_line(digest::sha256_hex(file_text)) + *put + after);
      EXPECT_EQ(l.listed(), "victim.mp3=real") << after;
    }
  }
  library_store::for_tests::set_quiet_ms(-1);
}

// A note of a cut-off tag write naming the placement, whose entry a hostile library.json lists: the
// file there is never read into the entry. Where a link leads there, the entry goes as a scan would
// drop it; a path that is no path under the root is left out of the note.
TEST(DataPaths, ANoteNamingAPathThatIsNoFileOfTheLibraryReadsNothingThere) {
  for (const auto& p : placements()) {
    Planted l;
    const std::string rel = p.rel(l);
    SCOPED_TRACE(std::string(p.what) + ": " + rel);
    l.lib.write_cache({l.entry("victim.mp3"), l.entry(rel)});
    l.lib.write(l.lib / "_data/pending-1-1.json",
                "[[\"" + rel + "\",true,null,null],[\"victim.mp3\",true,null,null]]");
    const bool through_link = rel.starts_with("lnk");
    // victim.mp3 itself is read again: its entry takes what its file holds.
    EXPECT_EQ(l.listed(), through_link ? "victim.mp3=real" : "victim.mp3=real|" + rel + "=real");
    EXPECT_EQ(scan::read_track_tags(l.lib.outside("victim.mp3")).title, "outside");
    EXPECT_FALSE(stdfs::exists(l.lib / "_data/pending-1-1.json"));
  }
}

}  // namespace
}  // namespace audiary::library_edit
