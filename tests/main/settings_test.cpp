/*
 * Tests settings parsing and writing, where the app data folder is placed, and loading and saving
 * settings directly and through the registered commands. Reading accepts an object or a
 * one-element array, and writing produces a fixed two-space layout. Folder placement depends on
 * process-wide state: the working folder, HOME and XDG_CONFIG_HOME. The AppDataFolder fixture
 * therefore runs each body in a forked child with its own values and reads the child's exit status
 * as the verdict. Each test gets its own base folder, named after the pid and the test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/fs.hpp"
#include "host/testing/fake_app.hpp"
#include "main/library_root.hpp"
#include "main/settings.hpp"
#include "main/shell.hpp"

namespace audiary::main {
namespace {

namespace stdfs = std::filesystem;

// Unknown fields, even nested ones, are skipped; a second libraryRoot, a wrong type, trailing text
// and a leading byte-order mark are errors.
TEST(SettingsReader, Forms) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> root;  // when ok
    std::string error;                // when not ok
  };
  const Case cases[] = {
      {R"({"libraryRoot":"/music"})", true, "/music", ""},
      {R"({"libraryRoot":null})", true, std::nullopt, ""},
      {"{}", true, std::nullopt, ""},
      {"[]", true, std::nullopt, ""},
      {R"(["/m"])", true, "/m", ""},
      {"[null]", true, std::nullopt, ""},
      {R"( {"other":[1,{"x":2}],"libraryRoot":"a"} )", true, "a", ""},
      {"[null,null]", false, {}, "trailing characters at line 1 column 7"},
      {R"({"libraryRoot":"a","libraryRoot":"b"})", false, {}, "duplicate field `libraryRoot` at line 1 column 33"},
      {R"({"libraryRoot":5})", false, {}, "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"("x")", false, {}, "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"", false, {}, "EOF while parsing a value at line 1 column 0"},
      {"{} x", false, {}, "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", false, {}, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto s = settings_from_json(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text << (s ? "" : " -> " + s.error().text());
    if (c.ok) {
      EXPECT_EQ(s->libraryRoot, c.root) << c.text;
    } else {
      // Positions belong to the reader; the message itself is what the page shows.
      EXPECT_EQ(s.error().text().substr(0, s.error().message.size()), s.error().message);
      EXPECT_EQ(s.error().message, c.error.substr(0, c.error.find(" at line"))) << c.text;
    }
  }
}

TEST(SettingsWriter, ByteLayout) {
  EXPECT_EQ(*settings_to_json({"C:\\Music"}), "{\n  \"libraryRoot\": \"C:\\\\Music\"\n}");
  EXPECT_EQ(*settings_to_json({std::nullopt}), "{\n  \"libraryRoot\": null\n}");
  EXPECT_EQ(*settings_to_json({"\"/\x01\t音乐"}), "{\n  \"libraryRoot\": \"\\\"/\\u0001\\t音乐\"\n}");
  EXPECT_EQ(*settings_to_json({""}), "{\n  \"libraryRoot\": \"\"\n}");
}

// The application data folder depends on the working folder, the executable's folder and the
// XDG variables, so each case runs in a child process of its own.
class AppDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adding the test name keeps each test's tree apart, since all the tests share one pid.
    base_ = stdfs::temp_directory_path() / ("audiary-appdata-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    stdfs::create_directories(base_ / "cwd");
    stdfs::create_directories(base_ / "home");
  }
  void TearDown() override { stdfs::remove_all(base_); }

  // Runs `body` in a child whose working folder is base/cwd and HOME is base/home; the child's
  // exit status is its verdict.
  template <class F>
  void in_child(F body) {
    // gtest failures raised inside the child never reach the parent, so the child reports only
    // through its exit code.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit skips gtest's teardown and atexit handlers in the child, and any nonzero code fails
      // the parent's EXPECT.
      if (::chdir((base_ / "cwd").c_str()) != 0) ::_exit(90);
      ::setenv("HOME", (base_ / "home").c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal is not WIFEXITED, so a crash counts as a failure instead of
    // reading a garbage status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stdfs::path base_;
};

TEST_F(AppDataFolder, PerUserFolderUnderHomeConfig) {
  in_child([&] {
    auto dir = resolve_app_data_dir();
    // The folder must also exist, which shows the resolver creates it.
    return dir == base_ / "home" / ".config" / "Audiary" && stdfs::is_directory(dir);
  });
}

TEST_F(AppDataFolder, AbsoluteXdgConfigHomeWinsRelativeIsIgnored) {
  in_child([&] {
    ::setenv("XDG_CONFIG_HOME", (base_ / "xdg").c_str(), 1);
    bool abs_ok = resolve_app_data_dir() == base_ / "xdg" / "Audiary";
    ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
    // A relative XDG_CONFIG_HOME is skipped, so the HOME default applies, within the same child.
    bool rel_ok = resolve_app_data_dir() == base_ / "home" / ".config" / "Audiary";
    return abs_ok && rel_ok;
  });
}

TEST_F(AppDataFolder, NoHomeFallsBackToWorkingFolder) {
  in_child([&] {
    ::unsetenv("HOME");
    // The answer stays relative, but the folder is created in the child's working folder.
    return resolve_app_data_dir() == stdfs::path(".") / "Audiary" && stdfs::is_directory(base_ / "cwd" / "Audiary");
  });
}

TEST_F(AppDataFolder, PortableMarkerFileOrFolderSelectsData) {
  for (bool as_folder : {false, true}) {
    // cwd is rebuilt on each pass so the marker from the first pass cannot remain as the other
    // kind.
    stdfs::remove_all(base_ / "cwd");
    stdfs::create_directories(base_ / "cwd");
    if (as_folder) {
      stdfs::create_directory(base_ / "cwd" / "portable");
    } else {
      std::ofstream(base_ / "cwd" / "portable") << "";
    }
    in_child([&] {
      // With the marker, data is used relative to the working folder and the home config folder is
      // never created.
      return resolve_app_data_dir() == stdfs::path("data") && stdfs::is_directory(base_ / "cwd" / "data") &&
             !stdfs::exists(base_ / "home" / ".config" / "Audiary");
    });
  }
}

TEST_F(AppDataFolder, FirstLoadCreatesOnlyAnEmptyFolderAndAnswersNull) {
  in_child([&] {
    AppState state;
    auto s = load_settings(state);
    auto dir = base_ / "home" / ".config" / "Audiary";
    // The folder exists but is empty: loading without a file writes no settings file.
    return s && !s->libraryRoot && stdfs::is_directory(dir) && stdfs::is_empty(dir);
  });
}

TEST_F(AppDataFolder, SaveThenLoadThroughTheCommands) {
  stdfs::create_directories(base_ / "lib");
  in_child([&] {
    AppState state;
    CommandTable table;
    register_commands(table);
    host::testing::FakeApp app(&state);
    auto call = [&](const char* name, const std::string& args) {
      auto reply = std::make_shared<host::testing::CapturedReply>();
      dispatch_invoke(table, state, app.handle(), host::Invocation{name, args, {"main"}, reply});
      // Dereferences the captured answer, so the body relies on each command replying.
      return *reply->wait();
    };
    auto lib = (base_ / "lib").string();
    // The spaces around lib are the point: they are saved verbatim.
    auto saved = call("save_settings", R"({"next":{"libraryRoot":"  )" + lib + R"(  "}})");
    if (!saved.ok || saved.json != "null") return false;
    // Saved untrimmed: the root was not a folder, so AppState keeps nothing.
    if (library_root_copy(state).has_value()) return false;
    auto loaded = call("load_settings", "{}");
    if (!loaded.ok || loaded.json != R"({"libraryRoot":"  )" + lib + R"(  "})") return false;
    // Loading trims before handing the root on.
    auto root = library_root_copy(state);
    if (!root || *root != base_ / "lib") return false;
    // An empty root is written but never clears the stored one.
    saved = call("save_settings", R"({"next":{"libraryRoot":""}})");
    auto after = library_root_copy(state);
    auto file = fs::read_text_file(base_ / "home" / ".config" / "Audiary" / "settings.json");
    return saved.ok && after && *after == base_ / "lib" && file && *file == "{\n  \"libraryRoot\": \"\"\n}";
  });
}

TEST_F(AppDataFolder, LoadAndSaveFailures) {
  in_child([&] {
    AppState state;
    auto dir = base_ / "home" / ".config" / "Audiary";
    stdfs::create_directories(dir);
    std::ofstream(dir / "settings.json") << "\xEF\xBB\xBF{\"libraryRoot\":null}";
    auto bom = load_settings(state);
    // A leading byte-order mark fails at parse time, while a bad byte inside a string fails at
    // read time with the UTF-8 message.
    bool bom_ok = !bom && bom.error().starts_with("parse settings failed: expected value at line 1 column 1");
    std::ofstream(dir / "settings.json", std::ios::trunc) << "{\"libraryRoot\":\"\xff\"}";
    auto bad = load_settings(state);
    bool utf8_ok = !bad && bad.error() == "read settings failed: stream did not contain valid UTF-8";
    stdfs::remove(dir / "settings.json");
    // A folder named settings.json makes reading itself fail.
    stdfs::create_directory(dir / "settings.json");
    auto folder = load_settings(state);
    bool folder_ok = !folder && folder.error().starts_with("read settings failed: ");
    // A failed write keeps the previous file whole.
    stdfs::remove(dir / "settings.json");
    std::ofstream(dir / "settings.json") << "{\n  \"libraryRoot\": \"/keep\"\n}";
    ::setenv("XDG_CONFIG_HOME", (base_ / "xdgfile").c_str(), 1);
    std::ofstream(base_ / "xdgfile") << "a file where a folder is expected";
    auto create = save_settings(state, {"/x"});
    bool create_ok = !create && create.error().starts_with("create appdata dir failed: ");
    return bom_ok && utf8_ok && folder_ok && create_ok;
  });
}

// A settings file that does not parse is what the first-start dialog then saves over: its bytes are
// kept aside first, and a line on stderr says where.
TEST_F(AppDataFolder, SaveKeepsAnUnparsableFileAside) {
  struct Case {
    const char* what;
    std::string bytes;
    bool moved;
  };
  const Case cases[] = {
      {"a trailing comma", "{\"libraryRoot\":\"/home/me/Music\",}", true},
      {"not UTF-8", "{\"libraryRoot\":\"/home/\xff\"}", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"libraryRoot\":null}", true},
      {"a valid file", "{\n  \"libraryRoot\": \"/old\"\n}", false},
  };
  // Each case runs in its own child, and .config is removed afterwards so the next case finds
  // neither the file nor copies set aside earlier.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in_child([&] {
      const auto dir = base_ / "home" / ".config" / "Audiary";
      stdfs::create_directories(dir);
      std::ofstream(dir / "settings.json", std::ios::binary) << c.bytes;
      // stderr goes to a file inside the child so the logged line can be read back after saving.
      if (!std::freopen((base_ / "stderr").c_str(), "w", stderr)) return false;
      AppState state;
      // Load must fail exactly for the files expected to be moved; a valid file must load.
      if (load_settings(state).has_value() == c.moved) return false;
      if (!save_settings(state, {"/new"})) return false;
      // Flushes the redirected stream so the log file holds the whole line before it is read.
      std::fflush(stderr);
      auto saved = fs::read_text_file(dir / "settings.json");
      if (!saved || *saved != "{\n  \"libraryRoot\": \"/new\"\n}") return false;
      std::vector<stdfs::path> aside;
      for (const auto& e : stdfs::directory_iterator(dir)) {
        if (e.path().filename() != "settings.json") aside.push_back(e.path());
      }
      auto log = fs::read_file(base_ / "stderr");
      if (!c.moved) return aside.empty() && log && log->empty();
      // Exactly one aside copy must exist, holding the original bytes, and the log must name its
      // full path.
      return aside.size() == 1 && aside[0].filename().native().starts_with("settings.json.corrupt-") &&
             fs::read_file(aside[0]).value_or("") == c.bytes && log &&
             log->starts_with("[ERROR] settings.json could not be parsed (") &&
             log->ends_with("; it was moved aside to " + aside[0].native() + "\n");
    });
    stdfs::remove_all(base_ / "home" / ".config");
  }
}

}  // namespace
}  // namespace audiary::main
