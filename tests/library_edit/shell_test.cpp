// The file-manager openers, web links and trash deletion against a private session bus, a fake file
// manager on it, a fake default handler and a trash of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "edit_library.hpp"
#include "fake_file_manager.hpp"
#include "shell_env.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// Runs shell_env with a private session bus while the test binary's statics are set up, before any
// test body makes a GLib call; the comma expression only makes that call and gives the constant a
// value.
const bool env_ready = (shell_env(true), true);

// Gives the URI GLib makes for a local path, with characters such as spaces and quotes
// percent-escaped; the text is copied out before the GLib string and the GFile are released.
std::string uri_of(const stdfs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out(uri);
  g_free(uri);
  g_object_unref(f);
  return out;
}

// Maps a URI back to a local path; a URI GLib cannot map yields an empty string, so a comparison
// with a real path fails instead of reading a null pointer.
std::string path_of_uri(const std::string& uri) {
  GFile* f = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(f);
  std::string out(path != nullptr ? path : "");
  g_free(path);
  g_object_unref(f);
  return out;
}

json::Value at(const stdfs::path& p) { return {{"absPath", p.string()}}; }

// The name holds quotes, a comma, an ampersand, a semicolon, a shell command substitution and
// non-ASCII text; each request must carry it inside one URI that decodes back to the exact path.
TEST(Openers, NamesReachTheFileManagerAsOneUri) {
  FakeFileManager fm;
  EditLibrary lib(true, shell_env(true).scratch);
  const stdfs::path song = lib / "a \"b\", c & d; $(touch x) 刘.mp3";
  lib.write(song, "x");
  EXPECT_EQ(lib.call("open_folder", at(song)), "null");
  EXPECT_EQ(lib.call("open_file_properties", at(song)), "null");
  EXPECT_EQ(lib.call("open_folder", at(lib.root())), "null");
  const auto calls = fm.calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[1].method, "ShowItemProperties");
  EXPECT_EQ(calls[2].method, "ShowItems");
  for (const auto& c : calls) {
    ASSERT_EQ(c.uris.size(), 1u);
    EXPECT_EQ(c.startup_id, "");
  }
  EXPECT_EQ(calls[0].uris[0], uri_of(song));
  // Decoding the sent URI must give back the path byte for byte, so nothing was lost or doubled on
  // the way.
  EXPECT_EQ(path_of_uri(calls[0].uris[0]), song.string());
  EXPECT_EQ(calls[1].uris[0], uri_of(song));
  EXPECT_EQ(calls[2].uris[0], uri_of(lib.root()));
  EXPECT_FALSE(stdfs::exists(lib / "x"));
}

TEST(Openers, RefusedPathsAreNeverSent) {
  FakeFileManager fm;
  EditLibrary lib(true, shell_env(true).scratch);
  lib.write(lib / "a.mp3", "x");
  lib.write(lib.outside("o.mp3"), "x");
  // A link inside the root that names a file outside it: both openers must judge where the link
  // leads, not where it sits.
  stdfs::create_symlink(lib.outside("o.mp3"), lib / "escape.mp3");
  struct Case {
    const char* command;
    stdfs::path path;
    std::string want;
  };
  // The answers show the order of checks: control characters come first, including the NUL kept by
  // the explicit length 8 of the a.mp3 string and the C1 character U+0085; a missing file fails
  // canonicalizing for open_folder but is simply not a file for open_file_properties, which also
  // refuses the root folder.
  const Case cases[] = {
      {"open_folder", lib / "a\nb.mp3", "!path contains invalid control characters"},
      {"open_folder", lib.root().string() + std::string("/a.mp3\0x", 8), "!path contains invalid control characters"},
      {"open_folder", lib.outside("o.mp3"), "!path not under library root"},
      {"open_folder", lib / "escape.mp3", "!path not under library root"},
      {"open_folder", lib / "gone.mp3", "!canonicalize failed: No such file or directory (os error 2)"},
      {"open_file_properties", lib / "a\u0085.mp3", "!path contains invalid control characters"},
      {"open_file_properties", lib / "gone.mp3", "!path is not a file"},
      {"open_file_properties", lib.root(), "!path is not a file"},
      {"open_file_properties", lib.outside("o.mp3"), "!path not under library root"},
      {"open_file_properties", lib / "escape.mp3", "!path not under library root"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.call(c.command, at(c.path)), c.want) << c.command << " " << c.path;
  // A call sent after them is the first the file manager sees.
  EXPECT_EQ(lib.call("open_folder", at(lib / "a.mp3")), "null");
  // Exactly one recorded call, and it is this one, so none of the ten refused requests reached the
  // bus.
  const auto calls = fm.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri_of(lib / "a.mp3")});
  // A library with no stored root refuses even a file that exists, before any path check.
  EditLibrary none(false, shell_env(true).scratch);
  none.write(none / "a.mp3", "x");
  EXPECT_EQ(none.call("open_folder", at(none / "a.mp3")), "!library root not set");
}

TEST(Openers, ASlowFileManagerDoesNotHoldTheCallerUp) {
  // With replies held, the fake records requests without answering; both commands still return
  // null, so neither waits for the D-Bus reply.
  FakeFileManager fm(/*hold_replies=*/true);
  EditLibrary lib(true, shell_env(true).scratch);
  lib.write(lib / "a.mp3", "x");
  EXPECT_EQ(lib.call("open_folder", at(lib / "a.mp3")), "null");
  EXPECT_EQ(lib.call("open_file_properties", at(lib / "a.mp3")), "null");
  // Both commands answered while the file manager still sat on the first request.
  EXPECT_FALSE(fm.answered());
  EXPECT_EQ(fm.calls(2).size(), 2u);
  fm.release();
}

TEST(Openers, WithoutAFileManagerTheFolderOpensOrPropertiesFail) {
  // No fake file manager here, so nothing provides org.freedesktop.FileManager1 on the private
  // bus: open_folder falls back to the default handler with the folder that holds the file, while
  // the properties request has no fallback and answers the bus error.
  EditLibrary lib(true, shell_env(true).scratch);
  lib.write(lib / "Album/a.mp3", "x");
  EXPECT_EQ(lib.call("open_folder", at(lib / "Album/a.mp3")), "null");
  // GLib hands a local folder to the handler as its path.
  EXPECT_EQ(handler_calls(1), std::vector<std::vector<std::string>>{{(lib / "Album").string()}});
  EXPECT_EQ(lib.call("open_file_properties", at(lib / "Album/a.mp3")),
            "!failed to open properties: The name org.freedesktop.FileManager1 was not provided by any .service files");
}

TEST(ExternalLinks, OnlyWebMailAndPhoneLinksReachTheHandlerWhole) {
  EditLibrary lib;
  const std::string tricky = "https://example.com/a?x=1&y=\"2\"; touch " + (lib / "pwned").string();
  const std::pair<std::string, std::string> cases[] = {
      {tricky, "null"},
      {"HTTP://Example.com/", "null"},
      {"mailto:someone@example.com?subject=a&body=b", "null"},
      {"tel:+123", "!Failed to open URL: Operation not supported"},
      {"file:///etc/passwd", "!Failed to open URL: only http, https, mailto and tel links are opened"},
      {"javascript:alert(1)", "!Failed to open URL: only http, https, mailto and tel links are opened"},
      {"ftp://example.com/", "!Failed to open URL: only http, https, mailto and tel links are opened"},
      {"/etc/passwd", "!Failed to open URL: only http, https, mailto and tel links are opened"},
      {"", "!Failed to open URL: only http, https, mailto and tel links are opened"},
      {std::string("https://a.example/\0file:///x", 28), "!Failed to open URL: only http, https, mailto and tel links are opened"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(lib.call("open_external_link", {{"url", url}}), want) << url;
  // One start per link that passed; they may come in any order, so the record is sorted and the
  // expected list is written sorted: upper-case HTTP first, then https, then mailto.
  auto calls = handler_calls(3);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"HTTP://Example.com/"}, {tricky}, {"mailto:someone@example.com?subject=a&body=b"}}));
  EXPECT_FALSE(stdfs::exists(lib / "pwned"));
}

// Where the trash of the test's own keeps a trashed entry, by its original name.
std::string trashed(const std::string& name) {
  // Trashed entries sit under Trash/files by their original name, as in the freedesktop trash
  // layout; a trashed link is shown by its target, since reading it would read the file it points
  // to.
  const stdfs::path p = shell_env(true).home / "Trash" / "files" / name;
  if (stdfs::is_symlink(p)) return "link -> " + stdfs::read_symlink(p).string();
  return stdfs::exists(p) ? slurp(p) : "(not trashed)";
}

TEST(DeleteTrackToTrash, TakesTheLyricFilesOnRequestAndJudgesTheEntryItself) {
  EditLibrary lib(true, shell_env(true).scratch);
  for (const char* name : {"keep.mp3", "keep.lrc", "keep.txt", "only.flac", "only.lrc", "a.b.mp3", "a.b.lrc",
                           "a.b.txt", "deep/Song.flac", "Song.flac"})
    lib.write(lib / name, name);
  lib.write(lib.outside("o.mp3"), "outside");
  stdfs::create_symlink(lib.outside("o.mp3"), lib / "escape.mp3");
  stdfs::create_directories(lib / "deep/sub");
  stdfs::create_directory_symlink(lib / "deep/sub", lib / "l2");

  auto del = [&](const stdfs::path& p, bool lyric) { return lib.call("delete_track_to_trash", {{"absPath", p.string()}, {"deleteLyric", lyric}}); };
  EXPECT_EQ(del(lib / "keep.mp3", false), "null");
  EXPECT_EQ(listing(lib.root()).find("keep.mp3"), std::string::npos);
  EXPECT_EQ(trashed("keep.mp3"), "keep.mp3");
  EXPECT_EQ(trashed("keep.lrc"), "(not trashed)");

  EXPECT_EQ(del(lib / "only.flac", true), "null");
  EXPECT_EQ(trashed("only.flac"), "only.flac");
  EXPECT_EQ(trashed("only.lrc"), "only.lrc");

  // The stem is a.b, the name up to the last dot, so a.b.lrc and a.b.txt go with the track.
  EXPECT_EQ(del(lib / "a.b.mp3", true), "null");
  EXPECT_EQ(trashed("a.b.lrc"), "a.b.lrc");
  EXPECT_EQ(trashed("a.b.txt"), "a.b.txt");

  // l2/.. is deep/sub/.. = deep: the file that was checked is the one that goes.
  EXPECT_EQ(del(lib / "l2/../Song.flac", false), "null");
  // Read lexically, l2/../Song.flac would be the root's Song.flac; the link is followed instead,
  // so deep/Song.flac is trashed and the root's copy keeps its bytes.
  EXPECT_FALSE(stdfs::exists(lib / "deep/Song.flac"));
  EXPECT_EQ(slurp(lib / "Song.flac"), "Song.flac");

  // A link goes itself; the file it names outside the root stays.
  EXPECT_EQ(del(lib / "escape.mp3", false), "null");
  EXPECT_EQ(trashed("escape.mp3"), "link -> " + lib.outside("o.mp3").string());
  EXPECT_EQ(slurp(lib.outside("o.mp3")), "outside");

  const std::string before = listing(lib.root());
  EXPECT_EQ(del(lib / "gone.mp3", true), "!file does not exist");
  // The explicit length 14 keeps the NUL: cut there the path would name keep.lrc, which exists,
  // yet the answer is that the whole path does not.
  EXPECT_EQ(del(lib.root().string() + std::string("/keep.lrc\0.mp3", 14), true), "!file does not exist");
  EXPECT_EQ(del(lib.outside("o.mp3"), true), "!path not under library root");
  // Folders stay, the root above all; a link to a folder is still an entry of its own.
  EXPECT_EQ(del(lib.root(), true), "!path is not a file");
  EXPECT_EQ(del(lib / "deep", false), "!path is not a file");
  // A path ending in .. is refused as outside the root instead of being taken as deep.
  EXPECT_EQ(del(lib / "deep/sub/..", false), "!path not under library root");
  EXPECT_EQ(listing(lib.root()), before);
  EXPECT_EQ(slurp(lib.outside("o.mp3")), "outside");

  EditLibrary none(false, shell_env(true).scratch);
  none.write(none / "a.mp3", "x");
  EXPECT_EQ(none.call("delete_track_to_trash", {{"absPath", (none / "a.mp3").string()}, {"deleteLyric", false}}),
            "!library root not set");
}

TEST(DeleteTrackToTrash, ALyricFileThatCannotGoLeavesTheTrackGoing) {
  EditLibrary lib(true, shell_env(true).scratch);
  lib.write(lib / "s.mp3", "s");
  lib.write(lib / "s.lrc", "la");
  // An immutable file cannot be renamed, not even by root.
  const std::string lyric = (lib / "s.lrc").string();
  // chattr +i needs a file system that supports the flag and enough privilege; where it fails the
  // test is skipped rather than failed.
  if (std::system(("chattr +i '" + lyric + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "chattr +i not possible here";
  const std::string answer =
      lib.call("delete_track_to_trash", {{"absPath", (lib / "s.mp3").string()}, {"deleteLyric", true}});
  (void)std::system(("chattr -i '" + lyric + "'").c_str());
  EXPECT_EQ(answer, "null");
  EXPECT_FALSE(stdfs::exists(lib / "s.mp3"));
  EXPECT_EQ(slurp(lib / "s.lrc"), "la");
}

}  // namespace
}  // namespace audiary::library_edit
