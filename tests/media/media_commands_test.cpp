/*
 * Runs the registered media_base_url command against a fake app and checks its three answers: an
 * error before any URL is stored, the stored URL as a quoted JSON string once set, and an error
 * once the URL's lock is poisoned.
 */
#include "media/commands.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"

namespace audiary::media {
namespace {

// Builds a fresh command table on every call, so each run sees only what register_commands adds;
// an unregistered name becomes an error result.
main::CommandResult run_media_base_url(main::AppState& state) {
  main::CommandTable table;
  register_commands(table);
  const main::Command* command = table.find("media_base_url");
  if (command == nullptr) return std::unexpected(std::string("not registered"));
  EXPECT_EQ(command->mode, main::Mode::Sync);
  host::testing::FakeApp app(&state);
  main::Args reader("media_base_url", "{}");
  main::CommandContext ctx{state, reader, host::WindowRef{"main"}, app.handle()};
  return command->run(ctx);
}

TEST(MediaBaseUrl, AnswersTheStoredUrlOrWhyNot) {
  main::AppState state;
  EXPECT_EQ(run_media_base_url(state), std::unexpected(std::string("media server not started")));

  **state.media_url.lock() = "http://127.0.0.1:4321/abc/";
  EXPECT_EQ(run_media_base_url(state), std::string("\"http://127.0.0.1:4321/abc/\""));

  state.media_url.poison_for_test();
  EXPECT_EQ(run_media_base_url(state), std::unexpected(std::string("state poisoned")));
}

}  // namespace
}  // namespace audiary::media
