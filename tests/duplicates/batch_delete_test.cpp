// Batch deletion against GIO's real freedesktop trash, in a data folder of the test's own.
#include <gtest/gtest.h>

#include <map>

#include "duplicates/commands.hpp"
#include "duplicates/support.hpp"
#include "library_edit/tag_state.hpp"
#include "platform/platform.hpp"
#include "support/trash_home.hpp"

namespace audiary::duplicates {
namespace {

namespace stdfs = std::filesystem;
using library_edit::Assignments;
using library_edit::LibraryStateV1;
using records::TrackV2;
using testing::get_file;
using testing::put_file;

using test_support::make_build_tree_dir;
// Evaluated during static initialization, so test_support::trash_home() is first called before any
// test runs; the comma expression drops its result and keeps true.
const bool home_ready = (test_support::trash_home(), true);

// True when the path that trash_home() gives for this name exists, so a test can tell that a file
// reached the trash rather than merely vanished.
bool in_trash(const std::string& name) { return stdfs::exists(test_support::trash_home().trashed(name)); }

// Each instance owns a fresh folder in the build tree, a rooted state on that folder and the
// records written so far; tests that need two libraries make two instances.
struct Library {
  stdfs::path root = make_build_tree_dir("dup-trash-lib");
  testing::RootedState rooted{root};
  std::vector<TrackV2> tracks;

  // The error_code overload is used so that a failed cleanup cannot throw from the destructor.
  ~Library() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  // The native string form is the one passed to batch_delete_tracks and the one replies and errors
  // are compared against.
  std::string at(const std::string& rel) const { return (root / rel).native(); }
  // An audio file with its record; the track id is the given one.
  std::string file(const std::string& rel, const std::string& id) {
    // The content names the file, so a later test can check that a link target kept its own bytes
    // ("audio target.mp3").
    put_file(root / rel, "audio " + rel);
    TrackV2 t = testing::track(at(rel));
    t.id = id;
    tracks.push_back(std::move(t));
    // library.json is rewritten with every record so far on each call; clones go in, so tracks
    // keeps its records for the next call.
    testing::write_cache(root / "_data" / "library.json", testing::cache_of([&] {
                           std::vector<TrackV2> copy;
                           for (const auto& x : tracks) copy.push_back(records::clone_track(x));
                           return copy;
                         }()));
    return at(rel);
  }
  // Writes a tag state holding only these assignments; a failed write stops this helper and marks
  // the test failed.
  void tags(Assignments a) {
    LibraryStateV1 s;
    s.assignments = std::move(a);
    ASSERT_TRUE(library_edit::write_tag_state_file(root.native(), s));
  }
  // A read that fails or yields nothing is flagged and answered with empty assignments, so the
  // caller's comparison fails instead of dereferencing.
  Assignments assignments() const {
    auto s = library_edit::read_tag_state_file(root.native());
    EXPECT_TRUE(s && *s);
    return s && *s ? (**s).assignments : Assignments{};
  }
  stdfs::path tag_file() const { return library_edit::tag_state_file(root.native()); }
  // Defaults: lyric files included, no merge map, and this library's own root; library_root lets a
  // test name another library's root.
  main::CommandResult remove(std::vector<std::string> paths, bool lyrics = true,
                             std::optional<std::vector<std::pair<std::string, std::string>>> merge = std::nullopt,
                             std::optional<std::string> library_root = std::nullopt) {
    return batch_delete_tracks(rooted.state, {std::move(paths), lyrics, library_root.value_or(root.native()), std::move(merge)});
  }
};

// Example from the first case: K holds {a,b} and R1 holds {b,c}; merging r1.mp3 into K leaves K
// with {a,b,c} and drops R1's entry.
TEST(BatchDelete, TagMerge) {
  struct Case {
    const char* what;
    Assignments before;
    std::vector<std::pair<std::string, std::string>> merge;  // removed file name -> kept id
    Assignments after;
    std::vector<std::string> removed = {"r1.mp3"};
  };
  const Case cases[] = {
      {"kept a b, removed b c", {{"K", {"a", "b"}}, {"R1", {"b", "c"}}}, {{"r1.mp3", "K"}}, {{"K", {"a", "b", "c"}}}},
      {"two removed files, one kept copy",
       {{"R1", {"x"}}, {"R2", {"y", "x"}}},
       {{"r1.mp3", "K"}, {"r2.mp3", "K"}},
       {{"K", {"x", "y"}}},
       {"r1.mp3", "r2.mp3"}},
      {"a removed file whose id is the kept id keeps its merged entry", {{"R1", {"x"}}}, {{"r1.mp3", "R1"}}, {{"R1", {"x"}}}},
      {"nothing tagged", {{"other", {"t"}}}, {{"r1.mp3", "K"}}, {{"other", {"t"}}}},
      {"a path without a record is skipped", {{"R1", {"x"}}}, {{"unscanned.mp3", "K"}}, {{"R1", {"x"}}}},
      {"a key that is not removed is merged all the same, and keeps its own tags",
       {{"R2", {"z"}}},
       {{"r2.mp3", "K"}},
       {{"K", {"z"}}, {"R2", {"z"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new library per case, so files and tag state left by an earlier case cannot leak into the
    // next.
    Library l;
    const std::string r1 = l.file("r1.mp3", "R1");
    l.file("r2.mp3", "R2");
    l.file("k.flac", "K");
    put_file(l.root / "unscanned.mp3", "x");
    l.tags(c.before);
    std::vector<std::pair<std::string, std::string>> merge;
    for (const auto& [name, kept] : c.merge) merge.emplace_back(l.at(name), kept);
    // unscanned.mp3 has no record, and it heads every removal list alongside the case's own files.
    std::vector<std::string> removed{l.at("unscanned.mp3")};
    for (const auto& name : c.removed) removed.push_back(l.at(name));
    auto r = l.remove(removed, true, merge);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(l.assignments(), c.after);
    // Every case removes r1.mp3, so its file must be gone whatever the merge did.
    EXPECT_FALSE(stdfs::exists(r1));
  }
}

TEST(BatchDelete, TagFileOnlyWhenMergeIsAsked) {
  Library l;
  const std::string a = l.file("a.mp3", "A");
  // An absent, null or empty merge map never opens the tag file, even one that cannot be read.
  stdfs::create_directories(l.tag_file());
  // Covers both an absent map and an engaged empty one built with std::in_place.
  for (auto merge : {std::optional<std::vector<std::pair<std::string, std::string>>>(),
                     std::optional<std::vector<std::pair<std::string, std::string>>>(std::in_place)}) {
    // An empty path list deletes nothing and replies with an empty JSON array.
    EXPECT_EQ(*l.remove({}, true, merge), "[]");
  }
  // Asked for, a tag file that cannot be read stops everything before a file moves.
  auto r = l.remove({a}, true, {{{a, "K"}}});
  EXPECT_EQ(r.error(), "read tag state failed: Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::exists(a));
  stdfs::remove(l.tag_file());
  // Valid JSON that lacks tagGroups fails parsing, and the call stops just as it does on a read
  // error.
  put_file(l.tag_file(), "{\"version\":1}");
  EXPECT_TRUE(l.remove({a}, true, {{{a, "K"}}}).error().starts_with("parse tag state failed: missing field `tagGroups`"));
  EXPECT_TRUE(stdfs::exists(a));
  // No tag file at all: nothing merged and none created.
  stdfs::remove(l.tag_file());
  // The reply lists each trashed path as a JSON array of strings.
  EXPECT_EQ(*l.remove({a}, true, {{{a, "K"}}}), "[\"" + a + "\"]");
  EXPECT_FALSE(stdfs::exists(l.tag_file()));
}

TEST(BatchDelete, LyricFiles) {
  Library l;
  // song.mp3 goes, song.flac stays: the lyric files are the kept copy's as well.
  const std::string mp3 = l.file("album/song.mp3", "S1");
  // song.flac shares the stem song, so the lyric files belong to a copy that stays.
  l.file("album/song.flac", "S2");
  put_file(l.root / "album/song.lrc", "[00:01]la");
  put_file(l.root / "album/song.txt", "la");
  EXPECT_EQ(*l.remove({mp3}), "[\"" + mp3 + "\"]");
  EXPECT_TRUE(stdfs::exists(l.root / "album/song.lrc"));
  EXPECT_TRUE(stdfs::exists(l.root / "album/song.txt"));

  // Both copies going: the lyric files go with the first, listed before it.
  const std::string a = l.file("album/a.b.mp3", "AB");
  put_file(l.root / "album/a.b.lrc", "x");
  put_file(l.root / "album/a.b.txt", "x");
  // Its stem is a.b.wav, not a.b, so it is never taken as a lyric of a.b.
  put_file(l.root / "album/a.b.wav.txt", "not a lyric of a.b");
  const std::string ogg = l.file("album/other.ogg", "O");
  put_file(l.root / "album/other.txt", "kept: no lyrics asked for");
  // With lyrics off, a.b.lrc and other.txt stay; canonical compares the replies as JSON rather
  // than as text.
  auto r = testing::canonical(*l.remove({a, ogg}, false));
  EXPECT_EQ(r, testing::canonical("[\"" + a + "\",\"" + ogg + "\"]"));
  EXPECT_TRUE(stdfs::exists(l.root / "album/a.b.lrc"));
  EXPECT_TRUE(stdfs::exists(l.root / "album/other.txt"));

  // a.b.flac is now the last copy of a.b, so removing it takes a.b.lrc and a.b.txt as well, each
  // tagged " (歌词)".
  const std::string again = l.file("album/a.b.flac", "AB2");
  EXPECT_EQ(testing::canonical(*l.remove({again})),
            testing::canonical("[\"" + l.at("album/a.b.lrc") + " (歌词)\",\"" + l.at("album/a.b.txt") + " (歌词)\",\"" +
                               again + "\"]"));
  EXPECT_TRUE(stdfs::exists(l.root / "album/a.b.wav.txt"));
  EXPECT_TRUE(in_trash("a.b.lrc"));
}

TEST(BatchDelete, FailuresAreListedAndTheRestGoes) {
  Library l;
  const std::string one = l.file("one.mp3", "1"), two = l.file("two.mp3", "2");
  const std::string missing = l.at("gone.mp3");
  auto r = l.remove({one, missing, two});
  // The error is a header line followed by one "path: reason" line per failure; the files that
  // could go are gone.
  EXPECT_EQ(r.error(), "部分文件删除失败:\n" + missing + ": 文件不存在");
  EXPECT_FALSE(stdfs::exists(one));
  EXPECT_FALSE(stdfs::exists(two));

  // A link goes itself; its target stays.
  const std::string target = l.file("target.mp3", "T");
  stdfs::create_symlink(target, l.root / "link.mp3");
  EXPECT_EQ(*l.remove({l.at("link.mp3")}), "[\"" + l.at("link.mp3") + "\"]");
  EXPECT_EQ(get_file(target), "audio target.mp3");
  // The trashed entry is the link itself, checked without following it.
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(test_support::trash_home().trashed("link.mp3"))));
}

TEST(BatchDelete, AFileThatStaysGetsItsTagsBack) {
  Library l;
  const std::string stuck = l.file("stuck.mp3", "S"), goes = l.file("goes.mp3", "G");
  l.file("keep.flac", "K");
  l.tags({{"S", {"s"}}, {"G", {"g"}}, {"K", {"k"}}});
  // The trash hook fails for stuck alone and passes every other path to the platform trash.
  duplicates_testing::move_to_trash = [&](const stdfs::path& p) -> std::expected<void, std::string> {
    if (p.native() == stuck) return std::unexpected("Device busy");
    return platform::move_to_trash(p);
  };
  auto r = l.remove({stuck, goes}, true, {{{stuck, "K"}, {goes, "K"}}});
  // The default hook is restored at once, so later tests use the real trash.
  duplicates_testing::move_to_trash = [](const stdfs::path& p) { return platform::move_to_trash(p); };
  EXPECT_EQ(r.error(), "部分文件删除失败:\n" + stuck + ": 删除失败 - Device busy");
  // K takes the tags of both merged files, yet S keeps its own entry because its file stayed,
  // while G's entry is dropped.
  EXPECT_EQ(l.assignments(), (Assignments{{"K", {"k", "s", "g"}}, {"S", {"s"}}}));
  EXPECT_TRUE(stdfs::exists(stuck));
  EXPECT_FALSE(stdfs::exists(goes));
}

TEST(BatchDelete, OnlyTheStoredLibrary) {
  Library l, other;
  const std::string mine = l.file("mine.mp3", "M");
  const std::string theirs = other.file("theirs.mp3", "T");
  // A root other than the stored one fails the whole call before any file moves.
  EXPECT_EQ(l.remove({mine}, true, std::nullopt, other.root.native()).error(), "path not under library root");
  EXPECT_TRUE(stdfs::exists(mine));
  // A file outside the root, also when named through "..", is left alone.
  const std::string sneaky = l.at("..") + "/" + other.root.filename().native() + "/theirs.mp3";
  auto r = l.remove({theirs, sneaky, mine});
  EXPECT_EQ(r.error(), "部分文件删除失败:\n" + theirs + ": path not under library root\n" + sneaky +
                           ": path not under library root");
  EXPECT_TRUE(stdfs::exists(theirs));
  EXPECT_FALSE(stdfs::exists(mine));
  // Folders stay, the root itself above all.
  const std::string inner = l.file("inner/keep.mp3", "K");
  // Folders are refused one by one with "path is not a file", the root among them.
  auto folders = l.remove({l.root.native(), l.at("inner")});
  EXPECT_EQ(folders.error(), "部分文件删除失败:\n" + l.root.native() + ": path is not a file\n" + l.at("inner") +
                                 ": path is not a file");
  EXPECT_TRUE(stdfs::exists(inner));
  // A default AppState has no library root, so the call fails before looking at any path.
  main::AppState none;
  EXPECT_EQ(batch_delete_tracks(none, {{}, true, l.root.native(), std::nullopt}).error(), "library root not set");
}

}  // namespace
}  // namespace audiary::duplicates
