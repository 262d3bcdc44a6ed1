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
using audiary::window_run::kArtifacts;
using audiary::window_run::read_findings;
using audiary::window_run::run_check;
using audiary::window_run::slurp;

const stdfs::path kClips = stdfs::path(AUDIARY_SOURCE_DIR) / "tests" / "fixtures" / "audio";

TEST(ReloadWindow, EngineMenuOnlyInTextFieldsAndAReloadDuringAScanStillRefusesAnEdit) {
  audiary::test_support::TempDir dir{"audiary-reload-window"};
  const stdfs::path library = dir / "library";
  stdfs::create_directories(library);
  for (const char* f : {"pcm_s16.wav", "mp3_cbr.mp3", "flac.flac"}) stdfs::copy_file(kClips / f, library / f);
  stdfs::create_directories(kArtifacts);

  const std::string name = "reload-window";
  const stdfs::path log = kArtifacts / (name + ".log");
  stdfs::remove(kArtifacts / (name + ".json"));
  int rc = run_check(AUDIARY_RELOAD_CHECK,
                     {kArtifacts.string(), name, (dir / "data").string(), library.string()}, log);
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (name + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  EXPECT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << slurp(log);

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
