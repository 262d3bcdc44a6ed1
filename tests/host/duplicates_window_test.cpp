// Window test (label gui): in the program's own window over 4,000 copies of one file, the duplicate
// window shows the group's rows with a summed-up reason, and the duplicate window's ×, Escape and the
// title bar's × each work while a check's result is on its way to the page; the last ends the
// program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json/value.hpp"
#include "host/window_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using audiary::json::Value;
using audiary::window_run::run_library_check;

TEST(DuplicatesWindow, ALargeGroupIsShownAndTheWindowClosesWhileAResultArrives) {
  audiary::test_support::TempDir dir{"audiary-duplicates-window"};
  const auto run = run_library_check(AUDIARY_DUPLICATES_CHECK, "duplicates-window", dir / "data", dir / "library");
  const std::string& log = run.log;
  // The title bar's × ended the program: it did not run into the limit.
  ASSERT_EQ(run.rc, 0) << log;
  const Value& f = run.findings;
  ASSERT_TRUE(f.is_object()) << log;
  ASSERT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << log;

  EXPECT_EQ(f.value("tab", ""), "一定重复 (1) 可能重复 (0) 已忽略 (0)");
  EXPECT_EQ(f.value("files", ""), "4000");
  // Drawn a stretch at a time, not all 4,000 at once.
  EXPECT_LT(f.value("rowsDrawn", 0), 200) << f.dump();
  EXPECT_EQ(f.value("reason", ""), "与\"song.wav\"等 3999 个文件: 文件指纹相同");
  EXPECT_TRUE(stdfs::exists(f.value("screenshot", ""))) << f.dump();
  EXPECT_EQ(f["closedByEscape"], true);
  EXPECT_EQ(f["closedByCross"], true);
  // The card while the check runs, the window closed once it is idle; the card shows the result.
  const std::string escape = f.value("escapeWhileArriving", "");
  EXPECT_TRUE(escape == "closed" || (escape == "card" && f.value("card", "").find("一定重复: 1 组") != std::string::npos))
      << f.dump();
}

}  // namespace
