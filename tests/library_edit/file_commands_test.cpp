// The small file commands through the command table: each path must lie inside the library root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "edit_library.hpp"

namespace audiary::library_edit {
namespace {

using namespace testing;

// Each case gets a fresh library with the same fixtures, runs one command through the table and
// compares the answer text. It then runs its optional check against the disk.
TEST(FileCommands, Table) {
  using Check = std::function<void(const EditLibrary&)>;
  struct Case {
    const char* command;
    std::function<json::Value(const EditLibrary&)> args;
    std::string want;  // the answer, or "!" and the error
    Check check;
  };
  // path names an entry under the root, and path_out names one in the sibling outside/ folder.
  // write passes absolute paths through unchanged and puts any other path under the root.
  auto path = [](const char* rel) {
    return [rel](const EditLibrary& l) { return json::Value{{"path", (l / rel).string()}}; };
  };
  auto path_out = [](const char* rel) {
    return [rel](const EditLibrary& l) { return json::Value{{"path", l.outside(rel).string()}}; };
  };
  auto write = [](std::string p, const char* content) {
    return [p, content](const EditLibrary& l) {
      return json::Value{{"path", p.starts_with("/") ? p : (l / p).string()}, {"content", content}};
    };
  };
  auto holds = [](const char* rel, std::string content) {
    return [rel, content](const EditLibrary& l) { EXPECT_EQ(slurp(l / rel), content) << rel; };
  };
  // symlink_status is used so that a link left behind counts as present even when its target is
  // gone.
  auto gone = [](const char* rel) {
    return [rel](const EditLibrary& l) { EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(l / rel))) << rel; };
  };
  // The length is given explicitly so the trailing NUL stays in the string. Appended to the root,
  // it yields a path whose bytes contain a NUL.
  const std::string nul_path = std::string("/a.txt\0", 7);
  // The rows show a path that resolves outside the root being refused, whether it is given
  // directly, reached through the out/ folder link or absolute. ensure_dir on a file fails at
  // create, while a path beneath a file fails earlier, at canonicalize. Deleting a missing file
  // answers null. The fifo is refused by type, and the bytes of gbk.lrc are refused as non-UTF-8.
  // read_text_file returns the text with its BOM and CRLF, escaped as a JSON string.
  const Case cases[] = {
      {"ensure_dir", path("new/deeper"), "null", [](const EditLibrary& l) { EXPECT_TRUE(stdfs::is_directory(l / "new/deeper")); }},
      {"ensure_dir", path("sub"), "null", nullptr},
      {"ensure_dir", path("a.txt"), "!create dir failed: Not a directory (os error 20)", nullptr},
      {"ensure_dir", path("a.txt/x"), "!canonicalize failed: Not a directory (os error 20)", nullptr},
      {"ensure_dir", path_out("x"), "!path not under library root",
       [](const EditLibrary& l) { EXPECT_FALSE(stdfs::exists(l.outside("x"))); }},
      {"ensure_dir", path("out/x"), "!path not under library root", nullptr},

      {"delete_file", path("a.txt"), "null", gone("a.txt")},
      {"delete_file", path("missing.txt"), "null", nullptr},
      {"delete_file", path("sub"), "!delete file failed: Is a directory (os error 21)", nullptr},
      {"delete_file", path_out("o.txt"), "!path not under library root",
       [](const EditLibrary& l) { EXPECT_EQ(slurp(l.outside("o.txt")), "outside"); }},
      // A link inside the root goes; the file it names outside stays.
      {"delete_file", path("escape.txt"), "null",
       [](const EditLibrary& l) {
         // The link itself is gone, checked without following it, while its target outside keeps
         // its content.
         EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(l / "escape.txt")));
         EXPECT_EQ(slurp(l.outside("o.txt")), "outside");
       }},
      {"delete_file", path("out/o.txt"), "!path not under library root", nullptr},
      {"delete_file", [&](const EditLibrary& l) { return json::Value{{"path", l.root().string() + nul_path}}; }, "null",
       holds("a.txt", "\xEF\xBB\xBFlyric\r\n")},

      {"file_exists", path("a.txt"), "true", nullptr},
      {"file_exists", path("sub"), "true", nullptr},
      {"file_exists", path("missing"), "false", nullptr},
      {"file_exists", path_out("o.txt"), "false", nullptr},
      {"file_exists", path("escape.txt"), "false", nullptr},
      {"file_exists", [&](const EditLibrary& l) { return json::Value{{"path", l.root().string() + nul_path}}; }, "false",
       nullptr},

      {"read_text_file", path("a.txt"), "\"\xEF\xBB\xBFlyric\\r\\n\"", nullptr},
      {"read_text_file", path("gbk.lrc"), "!read file failed: stream did not contain valid UTF-8", nullptr},
      {"read_text_file", path("sub"), "!read file failed: Is a directory (os error 21)", nullptr},
      {"read_text_file", path("fifo.lrc"), "!read file failed: not a regular file", nullptr},
      {"read_text_file", path_out("o.txt"), "!path not under library root", nullptr},
      {"read_text_file", path("escape.txt"), "!path not under library root", nullptr},
      {"read_text_file", path("missing"), "!canonicalize failed: No such file or directory (os error 2)", nullptr},
      {"read_text_file", [&](const EditLibrary& l) { return json::Value{{"path", l.root().string() + nul_path}}; },
       "!canonicalize failed: Invalid argument (os error 22)", nullptr},

      {"write_text_file", write("new/dir/s.lrc", "[00:01.00]词\n"), "null", holds("new/dir/s.lrc", "[00:01.00]词\n")},
      {"write_text_file", write("a.txt", "replaced"), "null", holds("a.txt", "replaced")},
      {"write_text_file", write("escape.txt", "x"), "!path not under library root",
       [](const EditLibrary& l) { EXPECT_EQ(slurp(l.outside("o.txt")), "outside"); }},
      {"write_text_file", write("out/new.txt", "x"), "!path not under library root",
       [](const EditLibrary& l) { EXPECT_FALSE(stdfs::exists(l.outside("new.txt"))); }},
      {"write_text_file", write("dangling.lrc", "x"), "!canonicalize failed: No such file or directory (os error 2)",
       [](const EditLibrary& l) { EXPECT_FALSE(stdfs::exists(l / "nowhere")); }},
      {"write_text_file", write("sub", "x"), "!write file failed: Is a directory (os error 21)", nullptr},
      {"write_text_file", write("a.txt/x", "x"), "!canonicalize failed: Not a directory (os error 20)", nullptr},
      {"write_text_file", write("/etc/xdg/autostart/x.desktop", "x"), "!path not under library root", nullptr},
      {"write_text_file",
       [&](const EditLibrary& l) { return json::Value{{"path", l.root().string() + nul_path}, {"content", "x"}}; },
       "!canonicalize failed: Invalid argument (os error 22)", holds("a.txt", "\xEF\xBB\xBFlyric\r\n")},
  };
  // The fixtures are rebuilt for every case, because some cases delete or overwrite them. These
  // include a link out of the root, a folder link to outside/, a dangling link into a missing
  // nowhere/ folder, and a fifo.
  for (const auto& c : cases) {
    EditLibrary lib;
    lib.write(lib / "a.txt", "\xEF\xBB\xBFlyric\r\n");
    lib.write(lib / "gbk.lrc", "\xC4\xE3\xBA\xC3");
    lib.write(lib.outside("o.txt"), "outside");
    stdfs::create_directories(lib / "sub");
    stdfs::create_symlink(lib.outside("o.txt"), lib / "escape.txt");
    stdfs::create_directory_symlink(lib.outside(""), lib / "out");
    stdfs::create_symlink(lib / "nowhere/x.lrc", lib / "dangling.lrc");
    ASSERT_EQ(::mkfifo((lib / "fifo.lrc").c_str(), 0644), 0);
    const json::Value args = c.args(lib);
    // The trace names the command and its arguments, so a failing row can be identified.
    SCOPED_TRACE(std::string(c.command) + " " + args.dump());
    EXPECT_EQ(lib.call(c.command, args), c.want);
    if (c.check) c.check(lib);
  }
}

// Without a stored root, file_exists answers false and the other four commands refuse with
// "library root not set". The file itself stays unchanged.
TEST(FileCommands, NoRootNoAccess) {
  EditLibrary lib(false);
  lib.write(lib / "a.txt", "x");
  const json::Value p = {{"path", (lib / "a.txt").string()}};
  EXPECT_EQ(lib.call("file_exists", p), "false");
  for (const char* command : {"ensure_dir", "delete_file", "read_text_file"})
    EXPECT_EQ(lib.call(command, p), "!library root not set") << command;
  EXPECT_EQ(lib.call("write_text_file", {{"path", (lib / "a.txt").string()}, {"content", "y"}}), "!library root not set");
  EXPECT_EQ(slurp(lib / "a.txt"), "x");
}

}  // namespace
}  // namespace audiary::library_edit
