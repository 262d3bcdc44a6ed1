// Window test (label gui): a change that lies only in the library's journal when the program's window
// is closed is in library.json once the program has ended, and no journal is left for the next start.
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
using audiary::window_run::slurp;

// The title library.json gives the track named `name`, or what was found instead.
std::string title_in(const std::string& library_json, const std::string& name) {
  auto v = audiary::json::parse_value(library_json);
  if (!v || !v->is_object() || !(*v)["tracks"].is_array()) return "<library.json does not parse>";
  for (const auto& t : (*v)["tracks"])
    if (t.value("name", std::string()) == name) return t.value("title", std::string("<no title>"));
  return "<no track " + name + ">";
}

TEST(ExitWindow, ClosingTheWindowLeavesLibraryJsonCurrent) {
  audiary::test_support::TempDir dir{"audiary-exit-window"};
  const stdfs::path library = dir / "library";
  copy_clips(library, {"pcm_s16.wav", "mp3_cbr.mp3"});
  const auto run = run_library_check(AUDIARY_EXIT_CHECK, "exit-window", dir / "data", library);
  const std::string& log = run.log;
  ASSERT_EQ(run.rc, 0) << log;
  const Value& f = run.findings;
  ASSERT_TRUE(f.is_object()) << log;
  ASSERT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << log;

  // Before the close the change was in the journal only: the case this test is about.
  EXPECT_EQ(f.value("editedTitle", ""), "Title Before Closing");
  const Value& before = f["beforeClose"];
  EXPECT_EQ(before["journal"], true);
  EXPECT_NE(title_in(before.value("library.json", ""), "mp3_cbr.mp3"), "Title Before Closing");

  // After it, library.json alone holds it.
  EXPECT_EQ(title_in(slurp(library / "_data" / "library.json"), "mp3_cbr.mp3"), "Title Before Closing")
      << log;
  EXPECT_FALSE(stdfs::exists(library / "_data" / "library.journal"));
}

}  // namespace
