// The page's scan command through the dispatcher: root, reply, final write and scan_complete.
#include <sys/stat.h>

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

// Files that failed are listed, not fatal.
TEST(ScanCommand, FailuresAreReported) {
  TempDir dir;
  put_file(dir / "one.mp3", "no audio");
  put_file(dir / "two.flac", "no audio either");
  put_wav(dir / "fine.wav", 3);
  Dispatch d;
  StderrCapture capture;
  auto answer = d.scan(dir.text());
  capture.lines();
  ASSERT_TRUE(answer.ok) << answer.json;
  auto reply = json::parse_value(answer.json).value();
  EXPECT_EQ(reply["tracks"].size(), 3u);

  const auto& failed = reply["failed"];
  ASSERT_EQ(failed.size(), 2u);
  std::vector<std::string> paths;
  for (const auto& f : failed) {
    ASSERT_TRUE(f.is_array());
    ASSERT_EQ(f.size(), 2u);
    paths.push_back(f[0].get<std::string>());
    EXPECT_TRUE(f[1].get<std::string>().starts_with("acoustid: ")) << f.dump();
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{(dir / "one.mp3").native(), (dir / "two.flac").native()}));
  auto complete = d.events("scan_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(json::parse_value(complete[0].payload_json).value()["failed"], 2);
}

// A scan whose result could not be stored answers the write's failure as a failed command does, so
// that the page shows the scan as failed, with the reason. Every checkpoint on the way failed as well;
// scan_complete counts the write with the files that failed, the last record says what was not saved,
// and nothing is written where a link leads.
TEST(ScanCommand, AResultThatWasNotStoredIsNoSuccess) {
  enum class Fault { data_links_inside, data_links_out, data_is_file };
  const struct {
    Fault fault;
    const char* what;
    std::string error;
  } cases[] = {
      {Fault::data_links_inside, "_data is a link to a folder inside the root",
       "write failed: path not under library root"},
      {Fault::data_links_out, "_data is a link to a folder outside",
       "write failed: path not under library root"},
      {Fault::data_is_file, "_data is a file", "write failed: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto lib = dir / "lib";
    put_file(lib / "one.mp3", "no audio");
    put_wav(lib / "fine.wav", 3);
    const auto linked = c.fault == Fault::data_links_out ? dir / "outside" : lib / "inner";
    switch (c.fault) {
      case Fault::data_links_inside:
      case Fault::data_links_out:
        stdfs::create_directories(linked);
        stdfs::create_directory_symlink(linked, lib / "_data");
        break;
      case Fault::data_is_file:
        put_file(lib / "_data", "not a folder");
        break;
    }
    Dispatch d;
    StderrCapture capture;
    auto answer = d.scan(lib.native());
    auto log = capture.lines();
    EXPECT_FALSE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, json::Value(c.error).dump());
    // The checkpoint after the content pass failed too, and the final write is not made twice.
    EXPECT_GE(count_starting(log, "[ERROR] 缓存保存失败: " + c.error), 2u);
    EXPECT_EQ(count_starting(log, "[DEBUG] checkpoint saved"), 0u);

    auto complete = d.events("scan_complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(json::parse_value(complete[0].payload_json).value()["failed"], 2);
    auto records = d.events("scan_detail_progress");
    ASSERT_FALSE(records.empty());
    auto last = json::parse_value(records.back().payload_json).value();
    EXPECT_EQ(last["phase"], "complete");
    EXPECT_EQ(last["message"], "Added 2 tracks, modified 0, removed 0; not saved: " + c.error);

    if (c.fault == Fault::data_links_inside || c.fault == Fault::data_links_out) {
      EXPECT_TRUE(stdfs::is_empty(linked)) << "written through the link";
    }
  }
}

// A library file name that holds no regular file (a folder, a FIFO, a link to a file outside) is read
// as no library, and the scan writes the library anew once that has been moved aside whole: it is
// never followed, emptied or written into.
TEST(ScanCommand, ALibraryFileThatIsNoRegularFileIsSetAsideAndWrittenAnew) {
  enum class Odd { folder, fifo, link_out };
  const struct {
    Odd odd;
    const char* what;
  } cases[] = {{Odd::folder, "a folder"}, {Odd::fifo, "a FIFO"}, {Odd::link_out, "a link to a file outside"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto lib = dir / "lib";
    const auto file = lib / "_data" / "library.json", outside = dir / "outside.json";
    put_wav(lib / "fine.wav", 3);
    put_wav(lib / "also.wav", 4);
    stdfs::create_directories(lib / "_data");
    put_file(outside, "not the library's");
    switch (c.odd) {
      case Odd::folder:
        stdfs::create_directories(file / "inside");
        break;
      case Odd::fifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        break;
      case Odd::link_out:
        stdfs::create_symlink(outside, file);
        break;
    }
    Dispatch d;
    StderrCapture capture;
    auto answer = d.scan(lib.native());
    auto log = capture.lines();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse_value(answer.json).value()["tracks"].size(), 2u);
    EXPECT_EQ(count_starting(log, "[ERROR] 缓存文件不是普通文件，已移至 " + (lib / "_data").native() +
                                      "/library.json.corrupt-"),
              1u);

    ASSERT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file)));
    EXPECT_EQ(read_cache(file).tracks.size(), 2u);
    std::vector<stdfs::path> aside;
    for (const auto& e : stdfs::directory_iterator(lib / "_data"))
      if (e.path().filename().native().starts_with("library.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    const auto kind = stdfs::symlink_status(aside[0]).type();
    EXPECT_EQ(kind, c.odd == Odd::folder ? stdfs::file_type::directory
                    : c.odd == Odd::fifo ? stdfs::file_type::fifo
                                         : stdfs::file_type::symlink);
    if (c.odd == Odd::folder) {
      EXPECT_TRUE(stdfs::is_directory(aside[0] / "inside"));
    }
    EXPECT_EQ(get_file(outside), "not the library's");
  }
}

}  // namespace
}  // namespace audiary::scan::testing
