// generate_acoust_id_command through the command table: replies, error texts, and that it neither
// blocks on a FIFO nor prints anything.
#include "acoustid/command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helpers.hpp"

namespace audiary::acoustid {
namespace {

using namespace testing;

// Renders a result as one string prefixed with "reply" or "error", so a failed comparison shows
// both the kind and the text.
std::string show(const main::CommandResult& r) { return r ? "reply " + *r : "error " + r.error(); }

// Registers the module's commands into a fresh table and runs generate_acoust_id_command the way
// the dispatcher does, from JSON argument text.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override { register_commands(table_); }
  // Looks the command up by name, checks that it runs synchronously, and passes the serialised
  // arguments in an Args plus a context with the test's state and a window named "main".
  main::CommandResult call(const json::Value& args) {
    const main::Command* cmd = table_.find("generate_acoust_id_command");
    EXPECT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->mode, main::Mode::Sync);
    const std::string text = args.dump();
    main::Args a("generate_acoust_id_command", text);
    main::CommandContext ctx{state_, a, host::WindowRef{"main"}, host::AppHandle{}};
    return cmd->run(ctx);
  }
  main::CommandResult call_path(const std::string& path) { return call(json::Value{{"absPath", path}}); }

  main::CommandTable table_;
  main::AppState state_;
};

// A symlink gives the same id and duration as its target, and a file that states no duration
// reports 0.0. A path with an embedded NUL is reported as missing. The FIFO is refused as not a
// regular file, and the call returns without blocking.
TEST_F(CommandTest, Replies) {
  TempDir dir;
  stdfs::create_symlink(fixture("pcm_s16.wav"), dir / "link.wav");
  write_bytes(dir / "short.wav", wav_s16(std::vector<std::int16_t>(1600, 5), 16000));
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const std::string wav = fixture("pcm_s16.wav").string();
  struct Case {
    std::string path;
    main::CommandResult reply;
  };
  const std::vector<Case> cases = {
      {wav, R"({"id":"cdba35baf5aac56c","duration":1.2})"},
      {(dir / "link.wav").string(), R"({"id":"cdba35baf5aac56c","duration":1.2})"},
      {fixture("no_duration.mkv").string(), R"({"id":"9c6c4e363d9a06a6","duration":0.0})"},
      {(dir / "missing.wav").string(), std::unexpected("文件不存在")},
      {wav + std::string("\0.x", 3), std::unexpected("文件不存在")},
      {(dir / "short.wav").string(), std::unexpected("声纹计算失败: audio too short")},
      {(dir / "folder").string(), std::unexpected("声纹计算失败: open file failed: Is a directory (os error 21)")},
      {(dir / "fifo").string(), std::unexpected("声纹计算失败: open file failed: not a regular file")},
      {fixture("video_only.mkv").string(), std::unexpected("声纹计算失败: no audio track found")},
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Every call runs while both streams are captured, so any print by the command would show up in
  // the checks below.
  std::vector<main::CommandResult> replies;
  for (const auto& c : cases) replies.push_back(call_path(c.path));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Replies and errors are compared by kind and text through show.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(show(replies[i]), show(cases[i].reply)) << cases[i].path;
  }
}

// A missing absPath must give exactly the text that Args::missing produces. A wrongly typed value
// gets the dispatcher's invalid-args prefix followed by the reader's own detail.
TEST_F(CommandTest, ArgumentErrorsComeFromTheDispatcherReader) {
  const json::Value none = json::Value::object();
  main::Args a("generate_acoust_id_command", "{}");
  EXPECT_EQ(call(none), std::unexpected(a.missing("absPath")));
  auto wrong = call(json::Value{{"absPath", 5}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().starts_with("invalid args `absPath` for command `generate_acoust_id_command`: "))
      << wrong.error();
}

}  // namespace
}  // namespace audiary::acoustid
