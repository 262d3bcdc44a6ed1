// Window test (label gui): a tag the user saw applied to a row is in the library's tag file once the
// program has ended, however soon after the edit the window was closed: by the title bar, by the
// window manager, and with a task of the page's that never lets the close go on (the window still
// closes, after the host's bound).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "host/window_run.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using audiary::json::Value;
using audiary::window_run::copy_clips;
using audiary::window_run::run_library_check;
using audiary::window_run::slurp;

// The tags a tag file gives the track, by name, or what was found instead.
std::vector<std::string> tags_of(const std::string& tag_file, const std::string& track_id) {
  auto v = audiary::json::parse_value(tag_file);
  if (!v || !v->is_object() || !(*v)["tagGroups"].is_array()) return {"<tag file does not parse>"};
  std::vector<std::string> names;
  const Value& ids = (*v)["assignments"][track_id];
  if (!ids.is_array()) return names;
  for (const auto& id : ids)
    for (const auto& g : (*v)["tagGroups"])
      for (const auto& t : g["tags"])
        if (t["id"] == id) names.push_back(t.value("name", std::string()));
  return names;
}

class TagClose : public testing::TestWithParam<const char*> {};

TEST_P(TagClose, AnEditMadeJustBeforeTheEndIsInTheTagFile) {
  const std::string mode = GetParam();
  audiary::test_support::TempDir dir{"audiary-tag-close-" + mode};
  const stdfs::path library = dir / "library";
  copy_clips(library, {"pcm_s16.wav", "mp3_cbr.mp3"});
  const auto run = run_library_check(AUDIARY_TAG_CLOSE_CHECK, "tag-close-" + mode, dir / "data", library, {mode});
  const std::string& log = run.log;
  // The program ended by itself: for "stuck", the host's bound closed the window.
  ASSERT_EQ(run.rc, 0) << log;
  const Value& f = run.findings;
  ASSERT_TRUE(f.is_object()) << "no findings\n" << log;
  ASSERT_FALSE(f.contains("error")) << f.value("error", "") << "\n" << log;
  const std::string track = f.value("trackId", "");
  ASSERT_FALSE(track.empty()) << f.dump();

  // Before the edit the page had written the library's tags back without it: the case this test is
  // about is the edit's own write.
  EXPECT_EQ(tags_of(f.value("tagFileBefore", ""), track), std::vector<std::string>{});
  EXPECT_EQ(tags_of(slurp(library / "_data" / "audiary.tags.v1.json"), track), std::vector<std::string>{"流行"})
      << f.dump(2) << "\n" << log;

  // One close request, and the edit's write before the window's end.
  std::vector<std::string> seq = f["sequence"].get<std::vector<std::string>>();
  auto edit = std::find(seq.begin(), seq.end(), "edit");
  ASSERT_NE(edit, seq.end()) << f["sequence"].dump();
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "close requested"), 1) << f["sequence"].dump();
  EXPECT_EQ(seq.back(), "destroyed") << f["sequence"].dump();
  EXPECT_NE(std::find(edit, seq.end(), "write_tag_state"), seq.end()) << f["sequence"].dump();
  // The window went because the wait was over, not because the page answered.
  EXPECT_EQ(log.find("the page did not answer") != std::string::npos, mode == "stuck") << log;
}

INSTANTIATE_TEST_SUITE_P(Ways, TagClose, testing::Values("titlebar", "wm", "stuck"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
