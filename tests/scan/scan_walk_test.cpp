// The walk for audio files and its path rules.
#include <sys/stat.h>

#include <algorithm>

#include "scan/walk.hpp"
#include "scan_support.hpp"

namespace audiary::scan::testing {
namespace {

// Keeps the walk's order; callers sort when order does not matter.
std::vector<std::string> rels(const stdfs::path& root, const WalkResult& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(relative_path(root, f));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Only the text after the last dot of the final path component decides, with ASCII case folded:
// "a.b.opus" counts, "a.mp3.txt" and "a.mp3/x" do not. A name that starts with its only dot, a
// trailing dot, a trailing slash and any extension containing non-ASCII bytes all fail.
TEST(AudioExtension, LastDotOfTheFileNameAsciiCaseIgnored) {
  const struct {
    const char* path;
    bool audio;
  } cases[] = {
      {"/m/a.mp3", true},      {"/m/Song.MP3", true},   {"/m/x.FlAc", true},   {"/m/a.b.opus", true},
      {"/m/a.m4a", true},      {"/m/a.aac", true},      {"/m/a.ogg", true},    {"/m/a.wav", true},
      {"/m/song.aiff", false}, {"/m/mp3", false},       {"/m/.mp3", false},    {"/m/a.mp3.txt", false},
      {"/m/a.", false},        {"/m/a.mp3/x", false},   {"/m/a.mp\xc3\xa9", false},
      {"/m/a.MP\xff", false},  {"/m.mp3/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_audio_extension(c.path), c.audio) << c.path;
}

// Root and file are compared by components, not by text, so "/music" does not match "/musicbox"
// and a file outside the root comes back unchanged. Empty and "." components are ignored, and a
// byte that is not valid UTF-8 below the root becomes a replacement character in the result.
TEST(RelativePath, RemainderAfterTheRootComponentByComponent) {
  const struct {
    const char* root;
    const char* file;
    const char* rel;
  } cases[] = {
      {"/music", "/music/Artist/Album/01.flac", "Artist/Album/01.flac"},
      {"/music/", "/music/Artist/01.flac", "Artist/01.flac"},
      {"/", "/a.mp3", "a.mp3"},
      {"music", "music/a.mp3", "a.mp3"},
      {"/music", "/musicbox/a.mp3", "/musicbox/a.mp3"},  // not under the root: the whole path
      {"/music", "/music/a\\b.mp3", "a\\b.mp3"},        // a backslash is a name character here
      {"/m\xff", "/m\xff/x\xfe.mp3", "x\xef\xbf\xbd.mp3"},
      // Repeated separators and "." components, in the root or below it.
      {"/music//", "/music//a/b.mp3", "a/b.mp3"},
      {"/a//b", "/a//b/x.mp3", "x.mp3"},
      {"/music", "/music//x.mp3", "x.mp3"},
      {"/music", "/music/a//b.mp3", "a/b.mp3"},
      {"/music", "/music/a/", "a"},
      {"a/./b", "a/./b/x.mp3", "x.mp3"},
      {"./m", "./m/x.mp3", "x.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path(c.root, c.file), c.rel) << c.root << " " << c.file;
}

// Exactly ".Trash", or ".Trash-" followed by one or more digits, matched case-sensitively.
TEST(TrashFolderName, DotTrashAndDotTrashDashDigits) {
  for (const char* yes : {".Trash", ".Trash-0", ".Trash-1000"}) EXPECT_TRUE(is_trash_folder_name(yes)) << yes;
  for (const char* no : {".Trash-", ".Trash-abc", ".Trash-1x", ".trash", "Trash", ".Trash0"}) {
    EXPECT_FALSE(is_trash_folder_name(no)) << no;
  }
}

// A missing path answers false rather than failing.
TEST(MountTop, RootIsOneAndAnOrdinaryFolderIsNot) {
  TempDir dir;
  stdfs::create_directories(dir / "sub");
  EXPECT_TRUE(is_mount_top("/"));
  EXPECT_FALSE(is_mount_top(dir / "sub"));
  EXPECT_FALSE(is_mount_top(dir / "missing"));
}

// Only regular audio files are kept: symlinks to files or folders, dangling links, a FIFO and a
// folder named like audio are all dropped. "_data" is skipped only directly under the root, so
// "sub/_data" and "_data2" are still entered.
TEST(Walk, KeepsRegularAudioFilesOnlyAndNeverEntersTheRootDataFolder) {
  TempDir dir;
  for (const char* rel : {"a.mp3", "Song.MP3", "x/y/z/deep.flac", "sub/_data/kept.ogg", "_data2/kept.wav"}) {
    put_file(dir / rel, "x");
  }
  for (const char* rel : {"song.aiff", "mp3", ".mp3", "notes.txt", "_data/library.mp3", "_data/sub/x.wav"}) {
    put_file(dir / rel, "x");
  }
  stdfs::create_directories(dir / "linked");
  put_file(dir / "linked" / "in-linked-folder.mp3", "x");
  stdfs::create_directories(dir / "links");
  stdfs::create_symlink(dir / "a.mp3", dir / "links" / "link.mp3");
  stdfs::create_directory_symlink(dir / "linked", dir / "links" / "folder");
  stdfs::create_symlink(dir / "missing.mp3", dir / "links" / "dangling.mp3");
  // A FIFO would block whoever opens it for reading.
  ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0644), 0);
  stdfs::create_directories(dir / "dir.mp3");

  auto r = walk_audio_files(dir.path(), {});
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(sorted(rels(dir.path(), r)),
            sorted({"a.mp3", "Song.MP3", "x/y/z/deep.flac", "sub/_data/kept.ogg", "_data2/kept.wav",
                    "linked/in-linked-folder.mp3"}));
  // Results are built on the root text as given, not on a resolved path.
  for (const auto& f : r.files) EXPECT_TRUE(f.native().starts_with(dir.text() + "/")) << f;
}

// Depth first, in the order the file system lists each folder: the same order as the standard
// recursive iterator on a tree it can read whole.
TEST(Walk, OrderIsDepthFirstInListingOrder) {
  // The expected list is every regular file, and every file created here has an audio extension,
  // so both lists must match exactly, including order.
  TempDir dir;
  for (int i = 0; i < 30; ++i) {
    put_file(dir / ("f" + std::to_string(i % 4)) / ("g" + std::to_string(i % 3)) / (std::to_string(i) + ".mp3"), "x");
    put_file(dir / ("top" + std::to_string(i) + ".wav"), "x");
  }
  std::vector<stdfs::path> expected;
  for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) expected.push_back(e.path());
  }
  EXPECT_EQ(walk_audio_files(dir.path(), {}).files, expected);
}

TEST(Walk, RootTextIsKeptAsGiven) {
  TempDir dir;
  put_file(dir / "a" / "b.mp3", "x");
  // A trailing slash in the root is not doubled, and "./a/.." is kept verbatim as the prefix.
  EXPECT_EQ(walk_audio_files(dir.text() + "/", {}).files, std::vector<stdfs::path>{dir.text() + "/a/b.mp3"});
  EXPECT_EQ(walk_audio_files(dir.text() + "/./a/..", {}).files,
            std::vector<stdfs::path>{dir.text() + "/./a/../a/b.mp3"});
}

// A folder that disappears between listing and opening is reported; the walk goes on with the rest.
TEST(Walk, FolderRenamedOrRemovedMidWalkIsReportedAndSkipped) {
  // The hook runs after a folder is listed and before it is opened; the whole of b is lost,
  // including b/sub, and only one error is reported.
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "renamed");
    TempDir dir;
    TempDir elsewhere;
    for (const char* rel : {"a/1.mp3", "b/2.mp3", "b/sub/3.mp3", "c/4.mp3", "d/e/5.mp3"}) put_file(dir / rel, "x");
    walk_testing::before_open_folder = [&](const stdfs::path& p) {
      if (p.filename() != "b") return;
      if (remove) {
        stdfs::remove_all(p);
      } else {
        stdfs::rename(p, elsewhere / "b");
      }
    };
    auto r = walk_audio_files(dir.path(), {});
    // Reset before any ASSERT can leave the test early, so the hook cannot leak into later tests.
    walk_testing::before_open_folder = nullptr;
    EXPECT_EQ(sorted(rels(dir.path(), r)), sorted({"a/1.mp3", "c/4.mp3", "d/e/5.mp3"}));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].path, dir / "b");
    EXPECT_EQ(r.errors[0].message, "No such file or directory (os error 2)");
  }
}

// b becomes a directory link to a folder outside the root between listing and opening; its
// contents are never listed and b is reported as an error.
TEST(Walk, FolderSwappedForALinkBeforeItIsOpenedIsNotFollowed) {
  TempDir dir;
  TempDir outside;
  put_file(outside / "secret.mp3", "x");
  put_file(dir / "b" / "1.mp3", "x");
  put_file(dir / "c" / "2.mp3", "x");
  walk_testing::before_open_folder = [&](const stdfs::path& p) {
    if (p.filename() != "b") return;
    stdfs::remove_all(p);
    stdfs::create_directory_symlink(outside.path(), p);
  };
  auto r = walk_audio_files(dir.path(), {});
  walk_testing::before_open_folder = nullptr;
  EXPECT_EQ(rels(dir.path(), r), std::vector<std::string>{"c/2.mp3"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].path, dir / "b");
}

TEST(Walk, RootThatCannotBeOpenedIsReported) {
  TempDir dir;
  put_file(dir / "file", "x");
  // A regular file as the root yields no files and one error carrying the OS's not-a-directory
  // text.
  auto r = walk_audio_files(dir / "file", {});
  EXPECT_TRUE(r.files.empty());
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].path, dir / "file");
  EXPECT_EQ(r.errors[0].message, "Not a directory (os error 20)");
}

// The trash of a mount lives in its top folder; only there are those folders left out.
TEST(Walk, TrashFoldersDirectlyBelowTheRootAreSkippedWhenAsked) {
  // ".Trash-x" is no trash name and "sub/.Trash-0" is not directly below the root, so both stay
  // when skipping.
  TempDir dir;
  for (const char* rel : {".Trash/files/a.mp3", ".Trash-1000/files/b.mp3", ".Trash-x/c.mp3", "sub/.Trash-0/d.mp3",
                          "e.mp3"}) {
    put_file(dir / rel, "x");
  }
  EXPECT_EQ(sorted(rels(dir.path(), walk_audio_files(dir.path(), {.skip_trash = true}))),
            sorted({".Trash-x/c.mp3", "sub/.Trash-0/d.mp3", "e.mp3"}));
  EXPECT_EQ(walk_audio_files(dir.path(), {.skip_trash = false}).files.size(), 5u);
  // A temporary folder is no mount top: the scan's walk keeps such folders there.
  EXPECT_EQ(collect_audio_files(dir.path()).files.size(), 5u);
}

}  // namespace
}  // namespace audiary::scan::testing
