// add_track_to_playlist through the command table.
#include <gtest/gtest.h>

#include "edit_library.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// Builds the command's arguments. absPath is always set, and playlistName only when a name is
// given, so a null name leaves the key out and the command uses its default playlist.
json::Value add_args(const stdfs::path& track, json::Value name = nullptr) {
  json::Value args = {{"absPath", track.string()}};
  if (!name.is_null()) args["playlistName"] = std::move(name);
  return args;
}

TEST(AddTrackToPlaylist, AppendsEachTrackOnceAndKeepsTheLinesThere) {
  EditLibrary lib;
  lib.clip("mp3", "A/one.mp3");
  lib.clip("mp3", "A/two.mp3");
  // The file the command writes when no playlistName is passed.
  const auto def = lib / "_playlists" / "默认播放列表.m3u";
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "A/one.mp3")), "true");
  EXPECT_EQ(slurp(def), "A/one.mp3\n");
  // Adding the same track again still answers true and leaves the file byte for byte as it was.
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "A/one.mp3")), "true");
  EXPECT_EQ(slurp(def), "A/one.mp3\n");
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "A/two.mp3")), "true");
  EXPECT_EQ(slurp(def), "A/one.mp3\nA/two.mp3\n");

  // CR LF line ends: the entry is found; adding rewrites with line feeds, empty lines kept.
  const std::string mixed = "x\r\nA/one.mp3\r\n\r\nlast";
  lib.write(lib / "_playlists/mix.m3u", mixed);
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "A/one.mp3", "mix")), "true");
  // Finding the entry already there leaves the CR LF file untouched, not rewritten.
  EXPECT_EQ(slurp(lib / "_playlists/mix.m3u"), mixed);
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "A/two.mp3", "mix")), "true");
  // The last line had no line end; it gets one before the new entry is appended.
  EXPECT_EQ(slurp(lib / "_playlists/mix.m3u"), "x\nA/one.mp3\n\nlast\nA/two.mp3\n");
}

TEST(AddTrackToPlaylist, NamesStayInsideThePlaylistFolder) {
  struct Case {
    std::string name;
    std::string want;  // the file made in _playlists, or "!" and the error
  };
  // A name becomes the file name plus ".m3u". Tab and newline are kept, the empty name gives
  // ".m3u" and ".." gives "...m3u". Any slash, backslash or drive-style colon is refused.
  const Case cases[] = {
      {"a\tb\nc", "a\tb\nc.m3u"},
      {std::string("a\x01\x7F" "b", 4), "a  b.m3u"},
      {"", ".m3u"},
      {"..", "...m3u"},
      {"../x", "!file name should not contain path separators"},
      {"a/b", "!file name should not contain path separators"},
      {"a\\b", "!file name should not contain path separators"},
      {"C:x", "!file name should not contain path separators"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditLibrary lib;
    lib.clip("mp3", "s.mp3");
    const std::string answer = lib.call("add_track_to_playlist", add_args(lib / "s.mp3", c.name));
    if (c.want.starts_with("!")) {
      EXPECT_EQ(answer, c.want);
      // A refused name makes nothing in the playlist folder.
      EXPECT_EQ(listing(lib / "_playlists"), "");
    } else {
      EXPECT_EQ(answer, "true");
      EXPECT_EQ(listing(lib / "_playlists"), c.want);
      EXPECT_EQ(slurp(lib / "_playlists" / c.want), "s.mp3\n");
    }
    // Nothing is made anywhere else in the library root either.
    EXPECT_EQ(listing(lib.root()), "_playlists|s.mp3");
  }
}

TEST(AddTrackToPlaylist, FailuresTouchNothing) {
  EditLibrary lib;
  lib.clip("mp3", "s.mp3");
  // A playlist whose bytes are not valid UTF-8 is refused and left unchanged.
  lib.write(lib / "_playlists/gbk.m3u", "\xC4\xE3\xBA\xC3\n");
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "s.mp3", "gbk")),
            "!read playlist failed: stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(lib / "_playlists/gbk.m3u"), "\xC4\xE3\xBA\xC3\n");
  // A directory carrying the playlist's file name.
  stdfs::create_directories(lib / "_playlists/dir.m3u");
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "s.mp3", "dir")),
            "!read playlist failed: Is a directory (os error 21)");
  stdfs::create_symlink(lib / "nowhere/x.m3u", lib / "_playlists/dangling.m3u");
  // A link is refused, not followed, wherever it leads (links of every kind: tests/library_edit/link_writes_test.cpp).
  EXPECT_EQ(lib.call("add_track_to_playlist", add_args(lib / "s.mp3", "dangling")),
            "!read playlist failed: path not under library root");
  // None of the three failures added or removed a file.
  EXPECT_EQ(listing(lib / "_playlists"), "dangling.m3u|dir.m3u|gbk.m3u");

  EditLibrary other;
  // The track lies outside the library root, so the command refuses it before making any playlist.
  stdfs::copy_file(lib / "s.mp3", other.outside("s.mp3"));
  EXPECT_EQ(other.call("add_track_to_playlist", add_args(other.outside("s.mp3"))), "!path not under library root");
  EXPECT_EQ(listing(other.root()), "");
  // With no library root set, the command answers with this error.
  EditLibrary none(false);
  none.clip("mp3", "s.mp3");
  EXPECT_EQ(none.call("add_track_to_playlist", add_args(none / "s.mp3")), "!library root not set");
}

}  // namespace
}  // namespace audiary::library_edit
