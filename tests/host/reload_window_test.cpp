// Window test (label gui): in the program's own window, a right click shows the web engine's menu
// only in a text field, and a page reloaded in the middle of a scan still refuses an edit until the
// scan has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json/value.hpp"
#include "host/window_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using audiary::json::Value;
using audiary::window_run::copy_clips;
using audiary::window_run::run_library_check;

TEST(ReloadWindow, EngineMenuOnlyInTextFieldsAndAReloadDuringAScanStillRefusesAnEdit) {
  audiary::test_support::TempDir dir{"audiary-reload-window"};
  const stdfs::path library = dir / "library";
  copy_clips(library, {"pcm_s16.wav", "mp3_cbr.mp3", "flac.flac"});
  const auto run = run_library_check(AUDIARY_RELOAD_CHECK, "reload-window", dir / "data", library);
  const std::string& log = run.log;
  ASSERT_EQ(run.rc, 0) << log;
  const Value& f = run.findings;
  ASSERT_TRUE(f.is_object()) << log;
  EXPECT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << log;

  const Value refused = Value{{"toast", "扫描期间无法编辑歌曲信息"}, {"editorOpened", false}};
  EXPECT_EQ(f["before"], refused) << "before the reload";

  // The page keeps the engine's menu out everywhere but in the search field; a row opens its own.
  EXPECT_EQ(f["clicks"].dump(),
            R"([{"name":"row","prevented":true,"rowMenu":true},)"
            R"({"name":"toolbar title","prevented":true},{"name":"sidebar","prevented":true},)"
            R"({"name":"scan card","prevented":true},{"name":"page box","prevented":true},)"
            R"({"name":"search field","prevented":false}])");
  EXPECT_EQ(f["menus"].dump(), R"([{"editable":true}])") << "the engine menus the web view asked to show";

  // Reloaded in the middle of the scan, the page takes the scan up and refuses the edit; once the
  // scan has ended, the edit opens the editor.
  EXPECT_EQ(f["cardAfterReload"], true);
  EXPECT_EQ(f["afterReload"], refused) << "after the reload";
  EXPECT_NE(f.value("scanResult", "").find("Added 3 tracks"), std::string::npos) << f["scanResult"].dump();
  EXPECT_EQ(f["afterScan"], (Value{{"toast", ""}, {"editorOpened", true}}));
}

}  // namespace
