// The page's scan command through the dispatcher: root, reply, final write and scan_complete.
#include <algorithm>
#include <clocale>

#include "host/testing/fake_app.hpp"
#include "main/commands.hpp"
#include "main/library_root.hpp"
#include "scan_support.hpp"

namespace audiary::scan::testing {
namespace {

using host::testing::CapturedReply;
using host::testing::FakeApp;

class CLocale : public ::testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, "C"); }
};
const auto* const kCLocale = ::testing::AddGlobalTestEnvironment(new CLocale);

TEST(ScanRootName, LastNameOfTheRootAsSent) {
  const struct {
    const char* root;
    const char* name;
  } cases[] = {
      {"/home/u/Music", "Music"}, {"/home/u/Music/", "Music"}, {"/home/u/Music//", "Music"},
      {"/home/u/Music/.", "Music"}, {"/home/u/Music/./", "Music"}, {"Music", "Music"},
      {"/home/u/音乐", "音乐"},     {"/", "Library"},               {"/home/u/Music/..", "Library"},
      {".", "Library"},             {"", "Library"},                {"/home/u/\xff\xfe", "Library"},
      {"/a\\b", "a\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_root_name(c.root), c.name) << c.root;
}

struct Dispatch {
  main::CommandTable table;
  main::AppState state;
  FakeApp app{&state};
  Dispatch() { register_commands(table); }

  CapturedReply::Answer call(const std::string& name, const json::Value& args) {
    auto reply = std::make_shared<CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(), host::Invocation{name, args.dump(), {"main"}, reply});
    auto answer = reply->wait(std::chrono::seconds(120));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(CapturedReply::Answer{false, "<no answer>"});
  }
  CapturedReply::Answer scan(const std::string& root) {
    return call("scan_library_v2_command", json::Value{{"libraryRoot", root}});
  }
  std::vector<host::testing::EmittedEvent> events(std::string_view name) const {
    std::vector<host::testing::EmittedEvent> out;
    for (auto& e : app.events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
};

TEST(ScanCommand, IsRegisteredAsynchronouslyWithTheCacheCommands) {
  main::CommandTable table;
  register_commands(table);
  const auto* scan = table.find("scan_library_v2_command");
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->mode, main::Mode::Async);
  EXPECT_NE(table.find("load_library_cache"), nullptr);
  EXPECT_NE(table.find("save_library_cache"), nullptr);
}

TEST(ScanCommand, ScansStoresAnnouncesAndAnswersTheSortedTracks) {
  TempDir dir;
  const auto lib = dir / "My Music";
  put_wav(lib / "b.wav", 1);
  put_wav(lib / "A" / "a.wav", 2);
  Dispatch d;
  StderrCapture capture;
  auto answer = d.scan(lib.native() + "/");
  capture.lines();
  ASSERT_TRUE(answer.ok) << answer.json;

  auto reply = json::parse_value(answer.json).value();
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"tracks", "rootName", "totalFound", "added", "modified",
                                                        "removed", "failed"}));
  EXPECT_EQ(reply["rootName"], "My Music");
  EXPECT_EQ(reply["totalFound"], 2);
  EXPECT_EQ(reply["added"], 2);
  EXPECT_EQ(reply["modified"], 0);
  EXPECT_EQ(reply["removed"], 0);
  EXPECT_EQ(reply["failed"], json::Value::array());
  ASSERT_EQ(reply["tracks"].size(), 2u);
  EXPECT_EQ(reply["tracks"][0]["relPath"], "A/a.wav");
  EXPECT_EQ(reply["tracks"][1]["relPath"], "b.wav");
  // The root as the page sent it, trailing separator included, is what the paths start with.
  EXPECT_EQ(reply["tracks"][0]["absPath"], lib.native() + "/A/a.wav");

  EXPECT_EQ(main::library_root_copy(d.state).value(), stdfs::canonical(lib));

  // library.json holds the same tracks in the same order, as the page loads it.
  auto loaded = d.call("load_library_cache", json::Value{{"libraryRoot", lib.native()}});
  ASSERT_TRUE(loaded.ok) << loaded.json;
  auto cache = json::parse_value(loaded.json).value();
  EXPECT_EQ(cache["version"], 2);
  EXPECT_FALSE(cache.contains("acoustIndex"));
  EXPECT_EQ(cache["tracks"], reply["tracks"]);

  auto complete = d.events("scan_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload_json, R"({"totalFound":2,"added":2,"modified":0,"removed":0,"failed":0})");
  // Every progress event came before it.
  auto all = d.app.events();
  EXPECT_EQ(all.back().name, "scan_complete");
  EXPECT_EQ(d.events("scan_detail_progress").size(), 8u + 2u + 2u);
}

TEST(ScanCommand, RootThatIsNoFolderFailsWithTheRootCheckAndTouchesNothing) {
  TempDir dir;
  put_file(dir / "file.mp3", "x");
  for (const std::string& root :
       {(dir / "file.mp3").native(), (dir / "missing").native(), dir.text() + std::string("\0", 1)}) {
    Dispatch d;
    auto answer = d.scan(root);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("library root is not a directory")");
    EXPECT_TRUE(d.app.events().empty());
    EXPECT_FALSE(main::library_root_copy(d.state).has_value());
  }
  EXPECT_FALSE(stdfs::exists(dir / "_data"));
}

// A page loaded again while a scan runs asks whether its library is being scanned: yes from the
// scan's first record to its last, for the stored root only (whatever form the page sent it in), and
// no once the scan has ended, also when it failed.
TEST(ScanCommand, TellsWhetherAScanOfTheStoredRootIsRunning) {
  TempDir dir;
  const auto lib = dir / "lib";
  const auto other = dir / "other";
  put_wav(lib / "a.wav", 1);
  stdfs::create_directories(other);
  main::CommandTable table;
  register_commands(table);
  main::AppState state;
  RecordingApp app;
  auto call = [&](const std::string& name, const json::Value& args) {
    auto reply = std::make_shared<CapturedReply>();
    main::dispatch_invoke(table, state, app.handle(), host::Invocation{name, args.dump(), {"main"}, reply});
    auto a = reply->wait(std::chrono::seconds(120));
    return a ? std::string(a->ok ? "" : "error ") + a->json : std::string("<no answer>");
  };
  auto ask = [&] { return call("is_library_scan_running", json::Value::object()); };

  EXPECT_EQ(ask(), "false") << "no root stored";
  // Asked at the first record of each phase; during the acoustic pass also with another root stored.
  std::vector<std::string> during;
  app.hook = [&](const Event& e) {
    if (e.name != kScanProgressEvent) return;
    const std::string phase = e.payload["phase"].get<std::string>();
    if (!during.empty() && during.back().starts_with(phase + ":")) return;
    std::string seen = phase + ": " + ask();
    if (phase == "acoustid") {
      EXPECT_TRUE(main::set_library_root(state, other.native()));
      seen += ", other root: " + ask();
      EXPECT_TRUE(main::set_library_root(state, lib.native()));
    }
    during.push_back(seen);
  };
  StderrCapture capture;
  EXPECT_TRUE(
      call("scan_library_v2_command", json::Value{{"libraryRoot", lib.native() + "/./"}}).starts_with("{"));
  capture.lines();
  EXPECT_EQ(during, (std::vector<std::string>{"start: true", "listing: true", "fingerprint: true",
                                              "acoustid: true, other root: false", "complete: true"}));
  EXPECT_EQ(ask(), "false") << "after the scan";

  app.hook = nullptr;
  EXPECT_EQ(call("scan_library_v2_command", json::Value{{"libraryRoot", (dir / "missing").native()}}),
            R"(error "library root is not a directory")");
  EXPECT_EQ(ask(), "false") << "after a failed scan";
  state.running_scans.poison_for_test();
  EXPECT_EQ(ask(), R"(error "state poisoned")");
}

// Files that failed are listed, not fatal; a final write that fails is listed with them.
TEST(ScanCommand, FailuresAndAFailedFinalWriteAreReported) {
  for (bool cache_is_folder : {false, true}) {
    SCOPED_TRACE(cache_is_folder ? "library.json is a folder" : "writable");
    TempDir dir;
    put_file(dir / "one.mp3", "no audio");
    put_file(dir / "two.flac", "no audio either");
    put_wav(dir / "fine.wav", 3);
    if (cache_is_folder) stdfs::create_directories(dir.cache_file());
    Dispatch d;
    StderrCapture capture;
    auto answer = d.scan(dir.text());
    auto log = capture.lines();
    ASSERT_TRUE(answer.ok) << answer.json;
    auto reply = json::parse_value(answer.json).value();
    EXPECT_EQ(reply["tracks"].size(), 3u);

    const auto& failed = reply["failed"];
    ASSERT_EQ(failed.size(), cache_is_folder ? 3u : 2u);
    std::vector<std::string> paths;
    for (const auto& f : failed) {
      ASSERT_TRUE(f.is_array());
      ASSERT_EQ(f.size(), 2u);
      paths.push_back(f[0].get<std::string>());
    }
    std::vector<std::string> files(paths.begin(), paths.begin() + 2);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{(dir / "one.mp3").native(), (dir / "two.flac").native()}));
    EXPECT_TRUE(failed[0][1].get<std::string>().starts_with("acoustid: "));
    const std::string write_error = "write failed: Is a directory (os error 21)";
    if (cache_is_folder) {
      EXPECT_EQ(failed[2], (json::Value{dir.cache_file().native(), write_error}));
      // The checkpoint after the content pass and the last one, which is the final write: the command
      // does not write the file a second time.
      EXPECT_EQ(count_starting(log, "[ERROR] 缓存保存失败: " + write_error), 2u);
    }
    auto complete = d.events("scan_complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(json::parse_value(complete[0].payload_json).value()["failed"], failed.size());
  }
}

}  // namespace
}  // namespace audiary::scan::testing
