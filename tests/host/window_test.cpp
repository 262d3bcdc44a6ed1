// Window tests (label gui): the desktop shell and the test host's page in a real WebKit view, each
// run as a child process under the current X display (or under xvfb-run when there is none).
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
using audiary::window_run::kArtifacts;
using audiary::window_run::read_findings;
using audiary::window_run::run_check;
using audiary::window_run::slurp;

// What the page finds the same way over either transport.
void expect_bridge_works(const Value& page) {
  EXPECT_FALSE(page.contains("error")) << page.value("error", "");
  EXPECT_EQ(page["hostFrozen"], true);
  EXPECT_EQ(page["echo"].dump(), R"({"z":1,"a":[true,null,"é"]})");
  EXPECT_EQ(page["failType"], "string");
  EXPECT_EQ(page["fail"], "boom");
  EXPECT_EQ(page["unknown"], "command nope not found");
  EXPECT_EQ(page["workerReply"].dump(), R"({"emitted":true,"refusedBad":true})");
  EXPECT_EQ(page["ticks"], 3000);
  EXPECT_EQ(page["ticksInOrder"], true);
  // The bridge answers in order: every event emitted before the reply arrived before it, so that a
  // subscription ended when its command settles has missed nothing.
  EXPECT_EQ(page["ticksAtReply"], 3000);
  EXPECT_EQ(page["others"].dump(), R"([{"event":"other","payload":{"text":"line)"
                                   "\u2028"
                                   R"(break </script> \"q\"","list":[1,2.5]}}])");
  EXPECT_EQ(page["ipc"].dump(), R"(["ok",{"trackName":"x","duration":2}])");
  EXPECT_EQ(page["ipcError"].dump(), R"(["error","boom"])");
  EXPECT_EQ(page["maximized"], false);
  // Some 20 MB of multi-byte text (streamed in the desktop window), exact; a large error stays
  // the plain error text; a reply sent after the large one is not seen before it.
  EXPECT_EQ(page["largeLength"], 400000);
  EXPECT_EQ(page["largeExact"], true);
  EXPECT_GT(page.value("largeBytes", 0), 16 << 20);
  EXPECT_EQ(page["seqInOrder"], true);
  EXPECT_EQ(page["largeError"], true);
  EXPECT_EQ(page["largeOrder"].size(), 2u);
}

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(kArtifacts); }
  audiary::test_support::TempDir data_dir_{"audiary-host-window"};
};

TEST_F(HostWindow, DesktopShellShowsThePageAndCarriesTheBridge) {
  std::string previous_uuid;
  for (const char* name : {"host-window-1", "host-window-2"}) {
    SCOPED_TRACE(name);
    stdfs::path log = kArtifacts / (std::string(name) + ".log");
    stdfs::remove(kArtifacts / (std::string(name) + ".json"));
    int rc = run_check(AUDIARY_WINDOW_CHECK, {"desktop", kArtifacts.string(), name, data_dir_.text()}, log);
    ASSERT_EQ(rc, 0) << slurp(log);
    Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
    ASSERT_TRUE(f.is_object()) << slurp(log);
    const Value& page = f["page"];
    const Value& native = f["native"];

    EXPECT_EQ(page["desktop"], true);
    EXPECT_EQ(page["href"], "app://localhost/index.html");
    EXPECT_EQ(page["origin"], "app://localhost");
    EXPECT_EQ(page["secure"], true);
    EXPECT_EQ(page["innerWidth"], 1200);
    EXPECT_EQ(page["innerHeight"], 820);
    expect_bridge_works(page);
    // The window keeps the host's order around a streamed reply: the 50 events sent before it, none
    // of those after it, and the reply sent after it only once it has settled.
    EXPECT_EQ(page["largeOrder"].dump(), R"([["large",50],["parked",100,{"parked":true}]])");

    EXPECT_EQ(page["scheme"].dump(), R"({"status":200,"type":"audio/x-check","length":200000,"first":)" +
                                         std::to_string((1000 * 7 + 3) & 0xff) + R"(,"last":)" +
                                         std::to_string((200999 * 7 + 3) & 0xff) + "}");
    EXPECT_EQ(page["schemeMissing"].dump(), R"({"status":404,"body":"no such clip"})");
    EXPECT_EQ(page["popupRefused"], true);
    EXPECT_EQ(f["stillHere"]["href"], "app://localhost/index.html");

    EXPECT_EQ(native["width"], 1200);
    EXPECT_EQ(native["height"], 820);
    EXPECT_EQ(native["decorated"], false);
    EXPECT_EQ(native["title"], "Lumetra");
    EXPECT_EQ(native["rgbaVisual"], true);
#ifdef AUDIARY_EXPECT_WINDOW_ICON
    EXPECT_EQ(native["icon"], "16x16");
#endif
    EXPECT_EQ(native["screenshotWidth"], 1200);
    EXPECT_EQ(native["screenshotHeight"], 820);
    EXPECT_TRUE(stdfs::exists(native.value("screenshot", ""))) << native.dump();
    EXPECT_EQ(native["centrePixel"], "#3b82f6") << "the page is not what the window shows";

    // The folder picker: modal over the main window, select-folder mode, its title, open in the folder
    // it was given; cancel answers null, accept the folder.
    const std::string picker = R"({"title":"Choose Music Library Folder","selectFolder":true,"modal":true,)"
                               R"("overMainWindow":true,"openedInStartFolder":true})";
    EXPECT_EQ(f["dialogs"].dump(), "[" + picker + "," + picker + "]");
    EXPECT_TRUE(page["pickCancel"].is_null()) << page["pickCancel"].dump();
    EXPECT_EQ(page["pickAccept"], data_dir_.text());
    EXPECT_EQ(page["afterPick"].dump(), R"({"order":"after pick"})");
    // A command sent while the picker's nested main loop ran waited for the picker's command to
    // return; a scheme request was served meanwhile.
    std::vector<std::string> seq = f["sequence"].get<std::vector<std::string>>();
    auto at = [&](const std::string& s) { return std::find(seq.begin(), seq.end(), s) - seq.begin(); };
    auto pick_begin = at("pick:begin"), pick_end = at("pick:end"), scheme = at("scheme");
    auto echo_after = std::find(seq.begin() + pick_begin, seq.end(), "echo:begin") - seq.begin();
    EXPECT_LT(pick_begin, scheme);
    EXPECT_LT(scheme, pick_end);
    EXPECT_LT(pick_end, echo_after);
    EXPECT_EQ(f["schemeDuringDialog"], true);
    EXPECT_EQ(
        f["windowControls"].dump(),
        R"(["isMaximized","startDragging","toggleMaximize","minimize","maximize","unmaximize","close"])");
    EXPECT_EQ(f["setupRuns"], 1);
    EXPECT_EQ(f["setupSawWindow"], true);
    // close() from the page: a close request, then the window is destroyed and the run ends.
    std::vector<std::string> events = f["windowEvents"].get<std::vector<std::string>>();
    auto close = std::find(events.begin(), events.end(), "main:CloseRequested");
    auto destroyed = std::find(events.begin(), events.end(), "main:Destroyed");
    EXPECT_NE(close, events.end());
    EXPECT_NE(destroyed, events.end());
    EXPECT_LT(close, destroyed);

    // Local storage lives under the data folder and survives a restart of the program.
    EXPECT_TRUE(stdfs::is_directory(data_dir_ / "webview"));
    if (previous_uuid.empty())
      EXPECT_TRUE(page["stored"].is_null()) << page["stored"].dump();
    else
      EXPECT_EQ(page["stored"], previous_uuid);
    previous_uuid = page.value("uuid", "");
    ASSERT_EQ(previous_uuid.size(), 36u);
  }
}

#ifdef AUDIARY_EXPECT_WINDOW_ICON
// The embedded assets (the real page) as the shipped shell serves them.
TEST_F(HostWindow, ShowsTheEmbeddedPage) {
  const char* name = "host-window-embedded";
  stdfs::path log = kArtifacts / (std::string(name) + ".log");
  stdfs::remove(kArtifacts / (std::string(name) + ".json"));
  int rc = run_check(AUDIARY_WINDOW_CHECK, {"embedded", kArtifacts.string(), name, data_dir_.text()}, log);
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  const Value& page = f["page"];
  EXPECT_FALSE(page.contains("error")) << page.value("error", "");
  EXPECT_EQ(page["href"], "app://localhost/index.html");
  EXPECT_EQ(page["title"], "Lumetra · 个人的本地音乐标签化管理播放器");
  EXPECT_EQ(page["hasRoot"], true);
  EXPECT_EQ(page["inlineModuleScripts"], 1);
  EXPECT_EQ(page["bridge"], "function");
  EXPECT_EQ(f["native"]["width"], 1200);
  EXPECT_EQ(f["native"]["height"], 820);
}

// Under LANG=C.UTF-8 the web view's default collator compares by code point; the list must still
// put "track 2" before "Track 10".
TEST_F(HostWindow, EmbeddedPageSortsNumericallyUnderTheCLocale) {
  const char* name = "host-window-embedded-library";
  stdfs::path log = kArtifacts / (std::string(name) + ".log");
  stdfs::remove(kArtifacts / (std::string(name) + ".json"));
  int rc = run_check(AUDIARY_WINDOW_CHECK, {"embedded-library", kArtifacts.string(), name, data_dir_.text()}, log, "C.UTF-8");
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  const Value& page = f["page"];
  EXPECT_FALSE(page.contains("error")) << page.value("error", "");
  EXPECT_EQ(page["rows"].dump(), R"(["b","track 2","Track 10"])")
      << "language " << page["language"].dump() << ", collator " << page["collator"].dump();
}

// The first page, made natively for the locale the page asks in, is the whole list's first page in
// the web view's own collation, rows and order. While it is shown, the sidebar's count is loading
// (not 0) and a row's editor finds its track; its rows are drawn once, not again from the rows in
// sight when the whole list takes their place.
TEST_F(HostWindow, FirstPageDrawnAheadIsTheWholeListsFirstPage) {
  const char* name = "host-window-first-page";
  stdfs::path log = kArtifacts / (std::string(name) + ".log");
  stdfs::remove(kArtifacts / (std::string(name) + ".json"));
  int rc = run_check(AUDIARY_WINDOW_CHECK, {"embedded-first-page", kArtifacts.string(), name, data_dir_.text()}, log,
                     "C.UTF-8");
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  const Value& page = f["page"];
  EXPECT_FALSE(page.contains("error")) << page.value("error", "");
  EXPECT_FALSE(page.value("stillOpening", true)) << "the whole library never took the first page's place: "
                                                 << page.dump();
  ASSERT_EQ(page["whole"].size(), 16u) << page.dump();
  EXPECT_EQ(page["opening"], page["whole"]) << page.dump();
  EXPECT_EQ(page["whole"][0], "1999") << page.dump();
  EXPECT_EQ(page["rootCount"], "\u2026") << page.dump();
  EXPECT_EQ(page["editorTitle"], "1999") << page.dump();
  // The row counts the page went through: up to the whole page and never down again.
  const Value& drawn = page["drawn"];
  ASSERT_TRUE(drawn.is_array() && !drawn.empty()) << page.dump();
  for (std::size_t i = 1; i < drawn.size(); ++i)
    EXPECT_GT(drawn[i].get<int>(), drawn[i - 1].get<int>()) << page.dump();
}

// A start whose replies come one at a time, each held until the page has shown what came before it:
// no frame on the way shows the no-match text, a count of 0 or the default tag groups in place of
// the library's own; each shows the rows or that the list is loading; the rows are drawn once; the
// last frame shows the library with its own groups and counts.
TEST_F(HostWindow, OpeningNeverShowsAnEmptyLibrary) {
  const char* name = "host-window-opening";
  stdfs::path log = kArtifacts / (std::string(name) + ".log");
  stdfs::remove(kArtifacts / (std::string(name) + ".json"));
  int rc = run_check(AUDIARY_WINDOW_CHECK, {"embedded-opening", kArtifacts.string(), name, data_dir_.text()}, log,
                     "C.UTF-8");
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  const Value& page = f["page"];
  ASSERT_FALSE(page.contains("error")) << page.value("error", "");
  const Value& frames = page["frames"];
  ASSERT_TRUE(frames.is_array() && frames.size() > 1) << page.dump();
  const std::vector<std::string> defaults = {"情绪", "场景", "风格"};
  const Value* first_drawn = nullptr;
  for (const Value& frame : frames) {
    // Before the page has drawn anything (no sidebar yet) there is nothing to read.
    if (frame["root"].is_null()) continue;
    if (first_drawn == nullptr) first_drawn = &frame;
    SCOPED_TRACE(frame.dump());
    EXPECT_FALSE(frame.value("noMatch", true));
    EXPECT_TRUE(frame.value("loading", false) || frame.value("rows", 0) > 0);
    EXPECT_NE(frame["root"], "0");
    for (const Value& chip : frame["chips"]) EXPECT_FALSE(chip.get<std::string>().ends_with("(0)"));
    for (const Value& group : frame["groups"])
      EXPECT_EQ(std::count(defaults.begin(), defaults.end(), group.get<std::string>()), 0);
  }
  ASSERT_NE(first_drawn, nullptr) << page.dump();
  EXPECT_TRUE(first_drawn->value("loading", false)) << first_drawn->dump();
  const Value& last = frames.back();
  EXPECT_EQ(last["rows"], 16) << last.dump();
  EXPECT_EQ(last["root"], "16") << last.dump();
  EXPECT_EQ(last["chips"].dump(), R"j(["无标签(14)","90年代(2)"])j") << last.dump();
  EXPECT_EQ(last["groups"].dump(), R"(["其他","年代"])") << last.dump();
  const Value& drawn = page["drawn"];
  for (std::size_t i = 1; i < drawn.size(); ++i)
    EXPECT_GT(drawn[i].get<int>(), drawn[i - 1].get<int>()) << page.dump();
  EXPECT_EQ(page["shots"].size(), 9u) << page.dump();
}
#endif

TEST_F(HostWindow, TestHostPageCarriesTheBridgeOverHttp) {
  const char* name = "host-window-http";
  stdfs::path log = kArtifacts / (std::string(name) + ".log");
  stdfs::remove(kArtifacts / (std::string(name) + ".json"));
  int rc = run_check(AUDIARY_WINDOW_CHECK, {"http", kArtifacts.string(), name}, log);
  ASSERT_EQ(rc, 0) << slurp(log);
  Value f = read_findings(kArtifacts / (std::string(name) + ".json"));
  ASSERT_TRUE(f.is_object()) << slurp(log);
  const Value& page = f["page"];
  EXPECT_EQ(page["desktop"], false);
  EXPECT_EQ(page["href"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  expect_bridge_works(page);
}

}  // namespace
