// The trash mover against GIO's real freedesktop trash, in a data folder of the test's own.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/trash_home.hpp"

namespace fs = std::filesystem;

namespace platform = audiary::platform;

namespace {

// The trash's data folder is set before any test runs; the library folder is the test's own.
struct TrashHome {
  // The data folder comes from the shared trash_home helper, while lib is a folder made in the
  // build tree for these tests.
  fs::path data = audiary::test_support::trash_home().data();
  fs::path lib = audiary::test_support::make_build_tree_dir("trash-lib");
  // Only the library folder is removed, and errors are ignored; the trash data folder is left
  // alone here.
  ~TrashHome() {
    std::error_code ec;
    fs::remove_all(lib, ec);
  }
};
// A function-local static creates both folders once, on the first call.
TrashHome& home() {
  static TrashHome h;
  return h;
}
// Calling home() from a namespace-scope initialiser makes the folders exist before any test body
// runs.
const bool home_ready = (home(), true);

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The freedesktop layout keeps the file under Trash/files and a same-named .trashinfo under
// Trash/info. The name with a space and non-ASCII characters must come through unchanged.
TEST(MoveToTrash, FileGoesToTrashWithItsInfo) {
  const fs::path f = home().lib / "Song 你好.mp3";
  write(f, "audio");
  ASSERT_TRUE(platform::move_to_trash(f).has_value());
  EXPECT_FALSE(fs::exists(f));
  const fs::path trashed = home().data / "Trash" / "files" / "Song 你好.mp3";
  EXPECT_EQ(slurp(trashed), "audio");
  const std::string info = slurp(home().data / "Trash" / "info" / "Song 你好.mp3.trashinfo");
  EXPECT_NE(info.find("Path="), std::string::npos);
}

// symlink_status inspects the link itself. The link must leave the library and reappear in
// Trash/files, while the target keeps its text.
TEST(MoveToTrash, LinkIsTrashedNotItsTarget) {
  const fs::path target = home().lib / "target.flac";
  const fs::path link = home().lib / "link.flac";
  write(target, "keep me");
  fs::create_symlink(target, link);
  ASSERT_TRUE(platform::move_to_trash(link).has_value());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home().data / "Trash" / "files" / "link.flac")));
}

TEST(MoveToTrash, MissingFileFailsWithTheSystemText) {
  auto r = platform::move_to_trash(home().lib / "absent.mp3");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
